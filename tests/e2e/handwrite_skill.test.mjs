// The handwrite skill followed as written: its plan fragment (read out of
// SKILL.md, only the paths and the length filled with the task's own) put in
// the analysis of an audio-only task, the preview page at the address the
// skill gives, then the job: the draft plays the handwrite video as one A-roll
// from 0 over the whole talk, though no line has a picture of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { api as apiCall, ipc as ipcCall, jobEnd } from './agent_calls.mjs';
import { root, startEnvironment } from './harness.mjs';

const fixtures = process.env.TARVO_FIXTURES_DIR ?? join(root, '..', 'shared', 'fixtures');
const skillFile = join(root, 'tarvo-agent-kit', 'skills', 'tarvo-handwrite-motion-skill', 'SKILL.md');
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

let env;
let work;
before(async () => {
  env = await startEnvironment({ agentApi: true });
  work = join(dirname(env.dataRoot), 'handwrite-work');
  mkdirSync(work, { recursive: true });
});
after(async () => { await env?.stop(); });

const api = (method, path, body) => apiCall(env, method, path, body);
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);

test('a handwrite task planned as the skill shows it previews and generates one continuous A-roll', async () => {
  const skill = readFileSync(skillFile, 'utf8');
  const blocks = [...skill.matchAll(/^```json\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  assert.equal(blocks.length, 1, 'the skill shows one plan fragment');
  const fragment = JSON.parse(`{${blocks[0]}}`);

  // A video template added through the client's import, and the drafts folder.
  const zip = join(work, '手写模板.zip');
  execFileSync('python3', ['-c', [
    'import sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w") as z:',
    '    z.write(sys.argv[2], "手写模板/preset_draft/draft_content.json")',
  ].join('\n'), zip, join(fixtures, 'real-drafts', 'helloint-subtitles-v0', 'draft_content.json')]);
  const [entry] = await ipcCall(env, 'import_local_templates', { paths: [zip], templateKind: 'video', customDir: null });
  assert.equal(entry.ok, true, entry.message);
  const drafts = join(work, 'drafts');
  mkdirSync(drafts, { recursive: true });
  await ipcCall(env, 'update_agent_api_context', {
    input: { ai_editing_enabled: true, draft_output_dir: drafts, video_editing_settings: null, auth_token: '',
      api_base_urls: [], ai_preset_index: null },
  });
  const context = JSON.parse(readFileSync(join(env.dataRoot, 'agent-context.json'), 'utf8'));
  const [template] = JSON.parse(readFileSync(context.paths.local_video_template_index_file, 'utf8')).templates;

  // The task: the talk as audio, the handwrite video as long as it, a scene for the preview.
  const task = join(work, '手写任务');
  for (const sub of ['input', 'speech', 'output']) mkdirSync(join(task, sub), { recursive: true });
  const seconds = 4;
  const voice = join(task, 'input', 'voice.mp3');
  const handwrite = join(task, 'output', 'handwrite.mp4');
  ffmpeg('-f', 'lavfi', '-i', `sine=frequency=330:duration=${seconds}`, voice);
  ffmpeg('-f', 'lavfi', '-i', `testsrc=s=320x240:d=${seconds}:r=25`, '-pix_fmt', 'yuv420p', handwrite);
  writeFileSync(join(task, 'scene1.png'), PNG);
  writeFileSync(join(task, 'scene1.annotation.json'), JSON.stringify({ duration: 1.5 }));
  const lines = [['先画一个圆', 0, 2], ['再写上标题', 2, 4]];
  writeFileSync(join(task, 'speech', 'segments.json'), JSON.stringify({ time_unit: 'seconds',
    segments: lines.map(([text, start, end], i) => ({ start, end, text, words: [{ idx: i, text, start, end }] })) }));

  // The skill's fragment with the task's paths and length.
  const plan = structuredClone(fragment);
  const length = seconds * 1000;
  plan.timeline_duration_ms = length;
  plan.source_audio.file_path = voice;
  plan.a_roll_plan.file_path = handwrite;
  plan.a_roll_plan.target_end_ms = length;
  assert.deepEqual(Object.keys(plan.a_roll_plan).sort(), Object.keys(fragment.a_roll_plan).sort());
  const analysis = join(task, 'output', 'video_template_analysis.json');
  writeFileSync(analysis, JSON.stringify({
    time_unit: 'seconds', draft_name: '手写讲解', template_slug: template.slug, template_dir: template.template_dir,
    template_config_file: template.template_config_file, source_audio: { file_path: voice, duration: seconds },
    subtitles: lines.map(([text]) => ({ text, lines: [text] })), generation_plan: plan,
  }));

  // Section 2: the preview at the address the skill gives, for the task the workbench opened.
  const opened = await api('POST', '/ai-editing/workbench/open', { task_dir: task });
  assert.equal(opened.status, 200, JSON.stringify(opened.body));
  assert.match(skill, /`GET <local_api\.base_url>\/tarvo\/handwrite-preview\/\?task_id=<task_id>`/);
  const page = await env.newPage();
  await page.goto(`${context.local_api.base_url}/tarvo/handwrite-preview/?task_id=${encodeURIComponent(opened.body.task_id)}`);
  await page.locator('.hw-scene[data-name="scene1"]').waitFor();

  // Then the job, as the video skill submits it.
  const submitted = await api('POST', '/ai-editing/jobs', { mode: 'video_template', analysis_file: analysis });
  assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
  const job = await jobEnd(env, submitted.body.job_id);
  assert.equal(job.status, 'succeeded', JSON.stringify(job));
  const draft = JSON.parse(readFileSync(join(job.result.draft.actual_draft_dir, 'draft_content.json'), 'utf8'));
  const material = draft.materials.videos.find((v) => v.path === handwrite);
  assert.ok(material, `the handwrite video is in the draft: ${JSON.stringify({ videos: draft.materials.videos.map((v) => v.path), warnings: job.result.warnings, plan: job.result.generation_plan_file })}`);
  const segments = draft.tracks.filter((t) => t.type === 'video').flatMap((t) => t.segments)
    .filter((s) => s.material_id === material.id);
  assert.deepEqual(segments.map((s) => [s.target_timerange.start, s.target_timerange.duration]), [[0, length * 1000]]);
  assert.ok(draft.materials.audios.some((a) => a.path === voice), 'the talk plays under it');
  assert.deepEqual(page.consoleErrors, []);
});
