// What the README and the agent kit tell a newcomer and an agent, held
// against the real client: the benches and data-root files the README names,
// the skills the context file lists beside the kit's folders, and what the
// skills say of an audio-only task without pictures, of a clip spread over the
// whole timeline and of a handwrite video shorter than the talk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { api as apiCall, ipc as ipcCall, jobEnd } from './agent_calls.mjs';
import { root, startEnvironment } from './harness.mjs';

const fixtures = process.env.TARVO_FIXTURES_DIR ?? join(root, '..', 'shared', 'fixtures');
const kit = join(root, 'tarvo-agent-kit');
const readme = readFileSync(join(root, 'README.md'), 'utf8');
const skillText = (name) => readFileSync(join(kit, 'skills', name, 'SKILL.md'), 'utf8');

let env;
let work;
before(async () => {
  env = await startEnvironment({ agentApi: true });
  work = join(dirname(env.dataRoot), 'claims-work');
  mkdirSync(work, { recursive: true });
});
after(async () => { await env?.stop(); });

const ipc = (name, args) => ipcCall(env, name, args);
const api = (method, path, body) => apiCall(env, method, path, body);
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
const context = () => JSON.parse(readFileSync(join(env.dataRoot, 'agent-context.json'), 'utf8'));

/** A quoted text of a skill with "…" for what varies, as a pattern. */
function quoted(text) {
  return new RegExp(`^${text.split('…').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*')}`);
}

test('every bench the README names is one bench/run knows', () => {
  const known = readFileSync(join(root, 'bench', 'run'), 'utf8').match(/^names=\(([^)]*)\)/m)[1].split(/\s+/);
  const named = [...readme.matchAll(/`bench\/run ([a-z-]+)`/g)].map((m) => m[1]);
  assert.ok(named.length > 10, named.join(' '));
  assert.deepEqual(named.filter((name) => !known.includes(name)), []);
});

test('the README names the material database where the client keeps it, and the context lists each kit skill', async () => {
  const document = context();
  assert.ok(readme.includes(`\`${relative(env.dataRoot, document.sucai.db_path)}\` of the data root`),
    document.sucai.db_path);

  // Each folder of the kit's skills is listed with its own folder and version, and named in the README.
  const folders = readdirSync(join(kit, 'skills')).filter((name) => existsSync(join(kit, 'skills', name, 'SKILL.md')));
  assert.ok(folders.length >= 5, folders.join(' '));
  for (const name of folders) {
    const listed = document.skills[name];
    assert.ok(listed, `${name} is listed`);
    assert.equal(listed.install_dir.endsWith(join('tarvo-agent-kit', 'skills', name)), true, listed.install_dir);
    assert.equal(listed.version, skillText(name).match(/version: "([^"]+)"/)[1]);
  }
  // Every listed skill with a folder has its SKILL.md there; the rest are extensions not installed.
  for (const [name, listed] of Object.entries(document.skills)) {
    if (listed.install_dir) assert.ok(existsSync(join(listed.install_dir, 'SKILL.md')), name);
    else assert.equal(listed.installed, false, name);
  }
  // The tools found are in the context; the Python core's folder only in /status.
  assert.deepEqual(Object.keys(document.tools).filter((k) => k.endsWith('_path')).sort(),
    ['ffmpeg_path', 'ffprobe_path', 'python_path']);
  const status = await api('GET', '/status');
  assert.equal(existsSync(join(status.body.python_core.resolved_dir, 'tarvo_draft_engine')), true);
  assert.ok(readme.includes('`tools`: FFmpeg, ffprobe, the Python interpreter'));
  assert.ok(readme.includes('`tarvo-sucai-skill`'));
  assert.ok(readme.includes('`skills.tarvo-video-template-skill.install_dir`'));
});

test('an audio-only task, a clip spread over the timeline and a short handwrite video answer as the skills say', async () => {
  const zip = join(work, 'tpl.zip');
  execFileSync('python3', ['-c', [
    'import sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w") as z:',
    '    z.write(sys.argv[2], "模板/preset_draft/draft_content.json")',
  ].join('\n'), zip, join(fixtures, 'real-drafts', 'helloint-subtitles-v0', 'draft_content.json')]);
  const [entry] = await ipc('import_local_templates', { paths: [zip], templateKind: 'video', customDir: null });
  assert.equal(entry.ok, true, entry.message);
  const drafts = join(work, 'drafts');
  mkdirSync(drafts, { recursive: true });
  await ipc('update_agent_api_context', {
    input: { ai_editing_enabled: true, draft_output_dir: drafts, video_editing_settings: null, auth_token: '',
      api_base_urls: [], ai_preset_index: null },
  });

  const task = join(work, 'task');
  for (const dir of ['input', 'speech', 'output']) mkdirSync(join(task, dir), { recursive: true });
  const voice = join(task, 'input', 'voice.mp3');
  ffmpeg('-f', 'lavfi', '-i', 'sine=f=300:d=6', voice);
  const clip = join(work, 'clip.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=320x240:d=2:r=25', '-pix_fmt', 'yuv420p', clip);
  const words = [['大家', 0.2, 0.8], ['好', 0.8, 1.2], ['今天', 1.4, 2.5], ['我们', 3.0, 3.6], ['讲', 3.6, 4.2], ['剪辑', 4.4, 5.5]]
    .map(([text, start, end], idx) => ({ idx, text, start, end }));
  writeFileSync(join(task, 'speech', 'segments.json'), JSON.stringify({ time_unit: 'seconds', segments: [
    { start: 0.2, end: 2.5, text: '大家好今天', words: words.slice(0, 3) },
    { start: 3.0, end: 5.5, text: '我们讲剪辑', words: words.slice(3) },
  ] }));
  const analysisFile = join(task, 'output', 'video_template_analysis.json');
  const run = async (name, extra) => {
    writeFileSync(analysisFile, JSON.stringify({
      time_unit: 'seconds', template_slug: entry.template.slug, template_dir: entry.template.template_dir,
      template_config_file: entry.template.template_config_file, draft_name: name,
      source_audio: { file_path: voice, duration: 6 },
      subtitles: [{ text: '大家好今天', lines: ['大家好今天'] }, { text: '我们讲剪辑', lines: ['我们讲剪辑'] }], ...extra,
    }));
    const submitted = await api('POST', context().local_api.jobs_url.replace(env.api, ''),
      { mode: 'video_template', analysis_file: analysisFile, task_dir: task });
    assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
    return jobEnd(env, submitted.body.job_id);
  };

  const video = skillText('tarvo-video-template-skill');
  const [withoutItems, oneMissing] = [...video.matchAll(/“(纯音频\/TTS 任务[^”]+)”/g)].map((m) => m[1]);
  const none = await run('无画面', {});
  assert.equal(none.status, 'failed');
  assert.equal(none.error, withoutItems);
  const missing = await run('缺一句', { material_plan: { items: [
    { file_path: clip, target_start_ms: 200, target_end_ms: 2500, line_id: 'line_001' }] } });
  assert.equal(missing.status, 'failed');
  assert.match(missing.error, quoted(oneMissing));

  // Two clips of one line before any workbench save share the line's span evenly, one after the other.
  assert.match(video, /还没保存时，\n\s*这几个素材平分它们的时间段/);
  const other = join(work, 'other.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=320x240:d=2:r=25', '-pix_fmt', 'yuv420p', other);
  const shared = await run('同句两段', { material_plan: { items: [
    { file_path: clip, target_start_ms: 200, target_end_ms: 2600, line_id: 'line_001', segment_count: 2, segment_index: 1,
      source_word_start_idx: 0 },
    { file_path: other, target_start_ms: 200, target_end_ms: 2600, line_id: 'line_001', segment_count: 2, segment_index: 2,
      source_word_start_idx: 2 },
    { file_path: clip, target_start_ms: 3000, target_end_ms: 5500, line_id: 'line_002' }] } });
  assert.equal(shared.status, 'succeeded', JSON.stringify(shared));
  const sharedDraft = JSON.parse(readFileSync(join(shared.result.draft.actual_draft_dir, 'draft_content.json'), 'utf8'));
  const otherIds = new Set(sharedDraft.materials.videos.filter((v) => v.path === other).map((v) => v.id));
  const [second] = sharedDraft.tracks.flatMap((t) => t.segments).filter((s) => otherIds.has(s.material_id));
  assert.deepEqual(second.target_timerange, { start: 1400000, duration: 1200000 });

  // Spread over the whole timeline, a clip shorter than its span plays to its own end, unslowed.
  assert.match(video, /比它那段时间短的视频不会被放慢或重复/);
  const full = await run('全铺', { material_plan: { scope: 'full', items: [
    { file_path: clip, target_start_ms: 0, target_end_ms: 6000 }] } });
  assert.equal(full.status, 'succeeded', JSON.stringify(full));
  const draft = JSON.parse(readFileSync(join(full.result.draft.actual_draft_dir, 'draft_content.json'), 'utf8'));
  const clipIds = new Set(draft.materials.videos.filter((v) => v.path === clip).map((v) => v.id));
  const clipSegments = draft.tracks.flatMap((t) => t.segments).filter((s) => clipIds.has(s.material_id));
  assert.deepEqual(clipSegments.map((s) => [s.target_timerange.duration, s.speed]), [[2000000, 1]]);

  const handwrite = skillText('tarvo-handwrite-motion-skill');
  const warning = handwrite.match(/“(手写视频[^”]+)”/)[1];
  const short = await run('短手写', { generation_plan: { timeline_duration_ms: 6000, a_roll_plan: {
    kind: 'handwrite', track_role: 'handwrite_a_roll', clock: 'master_audio', continuous_clock: true,
    file_path: clip, target_start_ms: 0, target_end_ms: 6000 } } });
  assert.equal(short.status, 'succeeded', JSON.stringify(short));
  assert.equal(short.result.warnings.filter((w) => quoted(warning).test(w)).length, 1, JSON.stringify(short.result));
});
