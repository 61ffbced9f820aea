// The user's review in the workbench: delete a run of words, merge and split
// lines, correct a line, save, and find the plan on disk that the generator
// assembles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root, startEnvironment } from './harness.mjs';

let env;
let apiPort;
let work;

before(async () => {
  env = await startEnvironment({ agentApi: true });
  apiPort = env.apiPort;
  work = mkdtempSync(join(tmpdir(), 'tarvo-wbsave-'));
});

after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

function makeTask(name) {
  const dir = join(work, name);
  mkdirSync(join(dir, 'input'), { recursive: true });
  mkdirSync(join(dir, 'speech'), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6',
    '-c:a', 'libmp3lame', '-b:a', '64k', join(dir, 'input', 'source.mp3')]);
  writeFileSync(join(dir, 'speech', 'segments.json'), JSON.stringify({
    segments: [
      { start: 0, end: 2, text: '大家好', words: [{ idx: 0, text: '大家', start: 0, end: 1 }, { idx: 1, text: '好', start: 1, end: 2 }] },
      { start: 2, end: 4, text: '嗯那个我们', words: [
        { idx: 2, text: '嗯', start: 2, end: 2.5 }, { idx: 3, text: '那个', start: 2.5, end: 3.2 }, { idx: 4, text: '我们', start: 3.2, end: 4 }] },
      { start: 4, end: 6, text: '开始吧', words: [{ idx: 5, text: '开始', start: 4, end: 5.2 }, { idx: 6, text: '吧', start: 5.2, end: 6 }] },
    ],
  }));
  return dir;
}

async function openTask(dir) {
  const response = await fetch(`http://127.0.0.1:${apiPort}/ai-editing/workbench/open`, {
    method: 'POST',
    body: JSON.stringify({ task_dir: dir }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

const readEdit = (dir, name) => JSON.parse(readFileSync(join(dir, 'edit', name), 'utf8'));

test('deleting a run of words and saving writes the cut plan the page answers for', async () => {
  const dir = makeTask('interview');
  const opened = await openTask(dir);
  const page = await env.newPage();
  await page.goto(opened.url);
  await page.locator('.wb-word').first().waitFor({ timeout: 15000 });

  // Click the first word of the run, shift-click its last.
  await page.locator('.wb-word[data-idx="2"]').click();
  await page.locator('.wb-word[data-idx="3"]').click({ modifiers: ['Shift'] });
  assert.deepEqual(await page.locator('.wb-word-deleted').allTextContents(), ['嗯', '那个']);

  await page.getByRole('button', { name: '保存剪辑' }).click();
  const status = page.getByRole('status');
  await status.waitFor({ timeout: 15000 });
  assert.match(await status.textContent(), /删除 1 段，保留 4\.80 秒，成稿 3 行/);

  const cut = readEdit(dir, 'cut_plan.json');
  assert.deepEqual(cut.delete_ranges, [{ duration: 1.2000000000000002, end: 3.2, reason: '词级删除', start: 2 }]);
  assert.deepEqual(cut.keep_ranges.map((k) => [k.source_start, k.source_end]), [[0, 2], [3.2, 6]]);
  assert.equal(cut.timeline_revision, await status.getAttribute('data-timeline-revision'));
  const copy = readEdit(dir, 'final_copy.json');
  assert.equal(copy.text, '大家好\n我们\n开始吧');
  const timeline = readEdit(dir, 'line_timeline.json');
  assert.deepEqual(timeline.lines.map((l) => [l.text, l.target_start, l.target_end]), [['大家好', 0, 2], ['我们', 2, 2.8], ['开始吧', 2.8, 4.8]]);

  // Restoring one word and saving again moves the cut.
  await page.locator('.wb-word[data-idx="3"]').click();
  await page.getByRole('button', { name: '保存剪辑' }).click();
  await page.getByRole('status').waitFor({ timeout: 15000 });
  assert.deepEqual(readEdit(dir, 'cut_plan.json').delete_ranges.map((r) => [r.start, r.end]), [[2, 2.5]]);

  // After a reload the page shows the saved review.
  await page.reload();
  await page.locator('.wb-word').first().waitFor({ timeout: 15000 });
  assert.deepEqual(await page.locator('.wb-word-deleted').allTextContents(), ['嗯']);
  assert.deepEqual(page.consoleErrors, []);
});

test('merging, splitting, a corrected line and a marked range reach the saved files', async () => {
  const dir = makeTask('merge');
  const opened = await openTask(dir);
  const page = await env.newPage();
  await page.goto(opened.url);
  const lines = page.locator('.wb-line');
  await lines.first().waitFor({ timeout: 15000 });

  await lines.nth(2).getByRole('button', { name: '与上一行合并' }).click();
  assert.deepEqual(await page.locator('.wb-line-text').allTextContents(), ['大家好', '嗯那个我们开始吧']);
  await lines.nth(1).getByRole('button', { name: '拆分' }).click();
  await lines.nth(1).locator('.wb-word[data-idx="4"]').click();
  assert.deepEqual(await page.locator('.wb-line-text').allTextContents(), ['大家好', '嗯那个', '我们开始吧']);

  await lines.nth(0).getByRole('button', { name: '改字' }).click();
  await page.getByLabel('字幕文本').fill('各位好');
  await page.getByLabel('字幕文本').press('Enter');
  await page.getByLabel('删除起点（秒）').fill('2');
  await page.getByLabel('删除终点（秒）').fill('3.2');
  await page.getByRole('button', { name: '删除时间段' }).click();

  await page.getByRole('button', { name: '保存剪辑' }).click();
  await page.getByRole('status').waitFor({ timeout: 15000 });
  const state = readEdit(dir, 'review_state.json');
  assert.equal(state.review_lines_user_edited, true);
  assert.deepEqual(state.review_lines.map((l) => l.line_id), ['line_001', 'line_002', 'line_002_split_4']);
  const copy = readEdit(dir, 'final_copy.json');
  assert.deepEqual(copy.lines.map((l) => l.text), ['各位好', '嗯那个', '我们开始吧']);
  assert.deepEqual(readEdit(dir, 'cut_plan.json').delete_ranges.map((r) => [r.start, r.end, r.reason]), [[2, 3.2, '手动时间段']]);
  const timeline = readEdit(dir, 'line_timeline.json');
  assert.deepEqual(timeline.lines.map((l) => l.line_id), ['line_001', 'line_002_split_4']);
  assert.deepEqual(page.consoleErrors, []);
});

test('the video-template generation lays the saved cut into the draft', async () => {
  const dir = makeTask('generate');
  const video = join(dir, 'input', 'source.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=gray:s=160x90:d=6', '-f', 'lavfi', '-i',
    'sine=frequency=440:duration=6', '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', video]);
  const template = join(work, 'template');
  cpSync(join(root, '..', 'shared', 'fixtures', 'draft-folder', 'jy590-win-blank'), template, { recursive: true });
  writeFileSync(join(template, 't.template.json'), '{}');
  const drafts = join(work, 'drafts');
  mkdirSync(drafts, { recursive: true });
  mkdirSync(join(dir, 'output'), { recursive: true });
  const analysis = join(dir, 'output', 'video_template_analysis.json');
  writeFileSync(analysis, JSON.stringify({
    template_dir: template, template_config_file: join(template, 't.template.json'), draft_name: 'wb_cut',
    source_video: { file_path: video, duration: 6 },
  }));
  const ipc = (name, args) => fetch(`http://127.0.0.1:${env.port}/ipc/${name}`, {
    method: 'POST', headers: { 'X-Tarvo-Secret': env.secret }, body: JSON.stringify(args),
  });
  const context = await ipc('update_agent_api_context', {
    input: { ai_editing_enabled: true, draft_output_dir: drafts, video_editing_settings: null, auth_token: '', api_base_urls: [], ai_preset_index: null },
  });
  assert.equal(context.status, 200, await context.text());

  const opened = await openTask(dir);
  const page = await env.newPage();
  await page.goto(opened.url);
  await page.locator('.wb-word').first().waitFor({ timeout: 15000 });
  await page.locator('.wb-word[data-idx="2"]').click();
  await page.locator('.wb-word[data-idx="3"]').click({ modifiers: ['Shift'] });
  await page.getByRole('button', { name: '保存剪辑' }).click();
  await page.getByRole('status').waitFor({ timeout: 15000 });

  const response = await fetch(`http://127.0.0.1:${apiPort}/ai-editing/generate`, {
    method: 'POST',
    body: JSON.stringify({ analysis_file: analysis }),
  });
  const answer = await response.json();
  assert.equal(response.status, 200, JSON.stringify(answer));
  const plan = JSON.parse(readFileSync(answer.result?.generation_plan_file ?? answer.generation_plan_file, 'utf8'));
  assert.deepEqual(plan.cut_plan.keep_ranges.map((k) => [k.source_start, k.source_end]), [[0, 2], [3.2, 6]]);
  assert.equal(plan.timeline_revision, readEdit(dir, 'line_timeline.json').timeline_revision);
  // The draft keeps 0–2 s and 3.2–6 s of the source: 4.8 s in two clips.
  assert.equal(answer.draft.duration_us, 4800000);
  assert.equal(answer.draft.filled.clips, 2);
  const draftDir = answer.draft.actual_draft_dir;
  const content = ['draft_content.json', 'draft_info.json'].map((n) => join(draftDir, n)).find((f) => existsSync(f));
  const timeline = JSON.parse(readFileSync(content, 'utf8'));
  const clips = timeline.tracks.filter((t) => t.type === 'video').flatMap((t) => t.segments)
    .map((s) => [s.source_timerange.start, s.source_timerange.duration, s.target_timerange.start]);
  assert.deepEqual(clips, [[0, 2000000, 0], [3200000, 2800000, 2000000]]);
  assert.deepEqual(page.consoleErrors, []);
});
