// The hot-template skill's own request examples, read out of SKILL.md, sent
// to the real routes for a template added through the client's import
// command: what the skill shows an agent is what the client accepts. Only the
// placeholders are filled in (the template's paths, a real clip); when the
// skill's example drifts from the route, this fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { api as apiCall, ipc as ipcCall, jobEnd } from './agent_calls.mjs';
import { root, startEnvironment } from './harness.mjs';

const fixtures = process.env.TARVO_FIXTURES_DIR ?? join(root, '..', 'shared', 'fixtures');
const skillFile = join(root, 'tarvo-agent-kit', 'skills', 'tarvo-hot-template-skill', 'SKILL.md');

let env;
let work;
before(async () => {
  env = await startEnvironment({ agentApi: true });
  work = join(dirname(env.dataRoot), 'skill-work');
  mkdirSync(work, { recursive: true });
});
after(async () => { await env?.stop(); });

const ipc = (name, args) => ipcCall(env, name, args);
const api = (method, path, body) => apiCall(env, method, path, body);

/** The skill's fenced examples of `POST <path>`: the JSON body after the request line. */
function examplesOf(markdown, path) {
  return [...markdown.matchAll(/```\n([\s\S]*?)```/g)].map((m) => m[1])
    .filter((block) => block.startsWith(`POST ${path}\n`))
    .map((block) => JSON.parse(block.slice(block.indexOf('\n') + 1)));
}

/** The example with its placeholders filled: "…" by the template's value, optional "<…>" keys left out, paths by a real file. */
function filled(value, template, clip, key = '') {
  if (Array.isArray(value)) return value.map((v) => filled(v, template, clip));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value)
      .filter(([, v]) => !(typeof v === 'string' && v.startsWith('<可选')))
      .map(([k, v]) => [k, filled(v, template, clip, k)]));
  }
  if (value === '…') return template[key === 'template_slug' ? 'slug' : key];
  if (key === 'file_path') return clip;
  return value;
}

test('the hot-template skill\'s example requests are accepted by the real route and the job queue', async () => {
  const examples = examplesOf(readFileSync(skillFile, 'utf8'), '/hot-template/generate');
  assert.equal(examples.length, 1, 'the skill shows one generation request');
  const [example] = examples;
  assert.ok(example.generation_plan.text_replacements.length > 0 && example.generation_plan.media_replacements.length > 0);

  // A real app-saved draft with a title of its own: a text slot and a clip slot.
  const draft = JSON.parse(readFileSync(join(fixtures, 'real-drafts', 'helloint-subtitles-v0', 'draft_content.json'), 'utf8'));
  const track = structuredClone(draft.tracks.find((t) => t.type === 'text'));
  draft.materials.texts.push({ ...structuredClone(draft.materials.texts[0]), id: 'title-1', type: 'text', content: '模板标题' });
  track.segments = [{ ...track.segments[0], id: 'title-segment', material_id: 'title-1', target_timerange: { start: 0, duration: 3000000 } }];
  draft.tracks.push({ ...track, id: 'title-track' });
  const file = join(work, 'draft.json');
  writeFileSync(file, JSON.stringify(draft));
  const zip = join(work, '同款.zip');
  execFileSync('python3', ['-c', [
    'import sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w") as z:',
    '    z.write(sys.argv[2], "同款/preset_draft/draft_content.json")',
  ].join('\n'), zip, file]);
  const [entry] = await ipc('import_local_templates', { paths: [zip], templateKind: 'hot', customDir: null });
  assert.equal(entry.ok, true, entry.message);

  const drafts = join(work, 'drafts');
  mkdirSync(drafts, { recursive: true });
  await ipc('update_agent_api_context', {
    input: { ai_editing_enabled: true, draft_output_dir: drafts, video_editing_settings: null, auth_token: '',
      api_base_urls: [], ai_preset_index: null },
  });
  const clip = join(work, 'clip.mp4');
  execFileSync('ffmpeg', ['-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=320x240:d=4:r=25', '-pix_fmt', 'yuv420p', clip]);

  const [text] = example.generation_plan.text_replacements;
  const holdsText = (dir) => JSON.parse(readFileSync(join(dir, 'draft_content.json'), 'utf8'))
    .materials.texts.some((m) => m.content.includes(text.text));

  const body = filled(example, entry.template, clip);
  const answer = await api('POST', '/hot-template/generate', body);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  assert.equal(answer.body.ok, true, JSON.stringify(answer.body));
  assert.ok(holdsText(answer.body.draft.draft_dir), 'the example\'s text is in the draft');

  // Queued, as the skill says: the same body with the mode.
  const submitted = await api('POST', '/ai-editing/jobs', { ...body, mode: 'hot_template',
    generation_plan: { ...body.generation_plan, draft_name: `${body.generation_plan.draft_name}-queued` } });
  assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
  const job = await jobEnd(env, submitted.body.job_id);
  assert.equal(job.status, 'succeeded', JSON.stringify(job));
  assert.ok(holdsText(job.result.draft.draft_dir));
});
