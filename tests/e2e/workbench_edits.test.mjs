// Every kind of edit the workbench offers, in several orders, on a task laid
// out as the video-template skill says; then an agent's split and merge for
// material matching; then the draft. The saved files and the draft must hold
// exactly the kept speech with exactly the kept and corrected text. And a task
// whose recording is only linked into its folder plays like any other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { textOf } from './draft_text.mjs';
import { root, startEnvironment } from './harness.mjs';

let env;
let work;

before(async () => {
  env = await startEnvironment({ agentApi: true });
  work = mkdtempSync(join(tmpdir(), 'tarvo-wbedits-'));
});

after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

function makeVideo(file, seconds) {
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc=s=320x240:d=${seconds}:r=25`, '-f', 'lavfi', '-i',
    `sine=frequency=440:duration=${seconds}`, '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', file]);
}

// Six lines, every word numbered; the times are eighths of a second, so every
// sum below is exact.
const LINES = [
  [['开', 0, 0.5], ['场白', 0.5, 1]],
  [['大家好', 1, 2], ['今', 2, 2.375], ['天', 2.375, 2.75], ['讲', 2.75, 3], ['剪辑', 3, 3.5]],
  [['这是', 4, 4.5], ['第二段', 4.5, 5.5], ['内容', 5.5, 6.5]],
  [['先', 7, 7.5], ['改字', 7.5, 8], ['再', 8, 8.5], ['删除', 8.5, 9]],
  [['最后', 9.5, 10], ['拆分', 10, 10.5], ['这一', 10.5, 11], ['句', 11, 12]],
  [['这句', 12.5, 13], ['不要', 13, 13.5]],
];
const SECONDS = 14;

function segments() {
  let idx = 0;
  return {
    time_unit: 'seconds',
    segments: LINES.map((words) => ({
      start: words[0][1],
      end: words[words.length - 1][2],
      text: words.map(([t]) => t).join(''),
      words: words.map(([text, start, end]) => ({ idx: idx++, text, start, end })),
    })),
  };
}

// The skill's layout: the recording in input/ under a name of its own, named
// by the analysis beside its generation plan.
function makeKitTask(name) {
  const dir = join(work, name);
  for (const sub of ['input', 'speech', 'output']) mkdirSync(join(dir, sub), { recursive: true });
  const video = join(dir, 'input', 'talk.mp4');
  makeVideo(video, SECONDS);
  writeFileSync(join(dir, 'speech', 'segments.json'), JSON.stringify(segments()));
  const template = join(work, `${name}-template`);
  cpSync(join(root, '..', 'shared', 'fixtures', 'draft-folder', 'jy590-win-blank'), template, { recursive: true });
  writeFileSync(join(template, 't.template.json'), '{}');
  const analysis = join(dir, 'output', 'video_template_analysis.json');
  writeFileSync(analysis, JSON.stringify({
    template_slug: 'blank', template_dir: template, template_config_file: join(template, 't.template.json'),
    draft_name: name, source_video: { file_path: video, duration: SECONDS }, generation_plan: {},
  }));
  return { dir, video, analysis };
}

async function api(method, path, body) {
  const response = await fetch(`${env.api}${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: response.status, body: await response.json() };
}

const readEdit = (dir, name) => JSON.parse(readFileSync(join(dir, 'edit', name), 'utf8'));
const spans = (ranges) => ranges.map((r) => [r.start, r.end]);

// The page plays the task's media and has drawn its waveform.
async function assertPlays(page) {
  await page.waitForFunction(() => (document.querySelector('.wb-media video')?.videoWidth ?? 0) === 320, null,
    { timeout: 20000 });
  await page.locator('canvas.wb-canvas[data-peaks="1800"]').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.wb-note', { hasText: '没有可播放的媒体' }).count(), 0);
  assert.equal(await page.getByRole('alert').count(), 0);
}

// Opens line i's correction box, checks what it offers, types `text` (or keeps it) and confirms.
async function correct(page, i, offered, text = offered) {
  await page.locator('.wb-line').nth(i).getByRole('button', { name: '改字' }).click();
  const box = page.getByLabel('字幕文本');
  assert.equal(await box.inputValue(), offered);
  if (text !== offered) await box.fill(text);
  await box.press('Enter');
}

const KEPT_TEXTS_AFTER_AGENT = ['大家好天聊剪辑啊', '这是', '第二段', '先改字删掉', '最后这一句'];
const DELETED_WORDS = ['开', '场白', '今', '讲', '内容', '再', '拆分', '不要'];

test('edits in every order, then an agent\'s split and merge, reach the saved files and the draft', async () => {
  const { dir, video, analysis } = makeKitTask('orders');
  const opened = await api('POST', '/ai-editing/workbench/open', { task_dir: dir });
  assert.equal(opened.status, 200);
  const page = await env.newPage();
  await page.goto(opened.body.url);
  const lines = page.locator('.wb-line');
  await lines.first().waitFor({ timeout: 15000 });
  await assertPlays(page);

  // A correction first, then a word of the line deleted: 删除 became 删掉, 再 goes.
  await correct(page, 3, '先改字再删除', '先改字再删掉');
  await page.locator('.wb-word[data-idx="12"]').click();
  // A word deleted first, then the correction: the box leaves 今 out.
  await page.locator('.wb-word[data-idx="3"]').click();
  await correct(page, 1, '大家好天讲剪辑', '大家好天聊剪辑');
  // A word deleted, then the box confirmed as it is.
  await page.locator('.wb-word[data-idx="9"]').click();
  await correct(page, 2, '这是第二段');
  // A line deleted, the next joined to it, then corrected.
  await lines.nth(0).getByRole('button', { name: '删除整句' }).click();
  await lines.nth(1).getByRole('button', { name: '与上一行合并' }).click();
  await correct(page, 0, '大家好天聊剪辑', '大家好天聊剪辑啊');
  // A split, then a word of the left part deleted.
  await lines.nth(3).getByRole('button', { name: '拆分' }).click();
  await lines.nth(3).locator('.wb-word[data-idx="16"]').click();
  await page.locator('.wb-word[data-idx="15"]').click();
  // A whole line deleted, and a marked range over the pause before the last talk line.
  await lines.nth(5).getByRole('button', { name: '删除整句' }).click();
  await page.getByLabel('删除起点（秒）').fill('9');
  await page.getByLabel('删除终点（秒）').fill('9.5');
  await page.getByRole('button', { name: '删除时间段' }).click();

  // The page still shows the deleted words, struck out, and the deleted line as deleted.
  assert.deepEqual(await page.locator('.wb-word-deleted').allTextContents(), ['开', '场白', '今', '内容', '再', '拆分']);
  assert.deepEqual(await page.locator('.wb-line-deleted .wb-word').allTextContents(), ['这句', '不要']);
  // The two words of the deleted first line touch: one range, as the save counts it.
  assert.equal(await page.locator('.wb-note', { hasText: '待删除' }).textContent(), '待删除 7 段');
  await page.getByRole('button', { name: '保存剪辑' }).click();
  const status = page.getByRole('status');
  await status.waitFor({ timeout: 15000 });
  assert.match(await status.textContent(), /删除 7 段，.*成稿 5 行/);

  const deleted = [[0, 1], [2, 2.375], [5.5, 6.5], [8, 8.5], [9, 9.5], [10, 10.5], [12.5, 13.5]];
  const kept = [[1, 2], [2.375, 5.5], [6.5, 8], [8.5, 9], [9.5, 10], [10.5, 12.5], [13.5, 14]];
  const pageCut = readEdit(dir, 'cut_plan.json');
  assert.deepEqual(spans(pageCut.delete_ranges), deleted);
  assert.deepEqual(pageCut.keep_ranges.map((k) => [k.source_start, k.source_end]), kept);
  assert.deepEqual(readEdit(dir, 'final_copy.json').lines.map((l) => l.text),
    ['大家好天聊剪辑啊', '这是第二段', '先改字删掉', '最后', '这一句']);

  // The agent joins the split line back and splits another before 第二段, for its materials.
  const state = readEdit(dir, 'review_state.json');
  const agent = await api('POST', '/ai-editing/workbench/api/state', {
    task_id: opened.body.task_id,
    line_edit_purpose: 'material_matching',
    line_edit_operations: [
      { type: 'merge_with_previous', word_idx: 16, material_edit_intent: 'single_material_duration',
        planned_material_segments: ['结尾画面'] },
      { type: 'split_before_word_idx', word_idx: 8, material_edit_intent: 'multi_material_layout',
        planned_material_segments: ['讲解画面', '第二段画面'] },
    ],
  });
  assert.equal(agent.status, 200, JSON.stringify(agent.body));

  // Nothing the user deleted comes back: the same ranges are cut, with the same reasons.
  const cut = readEdit(dir, 'cut_plan.json');
  assert.deepEqual(cut.delete_ranges, pageCut.delete_ranges);
  assert.deepEqual(cut.keep_ranges, pageCut.keep_ranges);
  assert.equal(cut.total_keep_duration, 9.125);
  const after = readEdit(dir, 'review_state.json');
  assert.deepEqual(after.deleted_word_indices, state.deleted_word_indices);
  assert.deepEqual(after.word_text_overrides, state.word_text_overrides);
  assert.deepEqual(after.manual_time_ranges, state.manual_time_ranges);
  assert.equal(after.deleted_line_ids.length, 1);

  const copy = readEdit(dir, 'final_copy.json');
  assert.deepEqual(copy.lines.map((l) => [l.text, l.source_start, l.source_end]), [
    ['大家好天聊剪辑啊', 1, 3.5], ['这是', 4, 4.5], ['第二段', 4.5, 5.5], ['先改字删掉', 7, 9], ['最后这一句', 9.5, 12],
  ]);
  assert.equal(copy.text, KEPT_TEXTS_AFTER_AGENT.join('\n'));
  const timeline = readEdit(dir, 'line_timeline.json');
  assert.deepEqual(timeline.lines.map((l) => [l.text, l.target_start, l.target_end]), [
    ['大家好天聊剪辑啊', 0, 2.125], ['这是', 2.625, 3.125], ['第二段', 3.125, 4.125], ['先改字删掉', 4.625, 6.125],
    ['最后这一句', 6.125, 8.125],
  ]);
  for (const line of timeline.lines) {
    for (const word of DELETED_WORDS) assert.ok(!line.text.includes(word), `${line.text} holds ${word}`);
  }

  // The user's page, loaded before the agent's save, saves again: refused
  // with words that ask for a reload, and the agent's split stays.
  await page.getByRole('button', { name: '保存剪辑' }).click();
  const refusal = page.getByRole('alert');
  await refusal.waitFor({ timeout: 15000 });
  assert.match(await refusal.textContent(), /当前页面的内容已过期。请刷新页面重新加载后再修改并保存。/);
  assert.deepEqual(readEdit(dir, 'line_timeline.json'), timeline);
  // Reloaded, the page shows the agent's lines and its save keeps them.
  await page.reload();
  await lines.first().waitFor({ timeout: 15000 });
  await page.getByRole('button', { name: '保存剪辑' }).click();
  await page.getByRole('status').filter({ hasText: '已保存' }).waitFor({ timeout: 15000 });
  assert.deepEqual(readEdit(dir, 'line_timeline.json').lines.map((l) => l.text), KEPT_TEXTS_AFTER_AGENT);
  assert.deepEqual(readEdit(dir, 'cut_plan.json').delete_ranges, pageCut.delete_ranges);

  // The draft: the kept speech in seven clips, and the kept and corrected text as its subtitles.
  const context = await fetch(`http://127.0.0.1:${env.port}/ipc/update_agent_api_context`, {
    method: 'POST', headers: { 'X-Tarvo-Secret': env.secret },
    body: JSON.stringify({ input: { ai_editing_enabled: true, draft_output_dir: join(work, 'drafts'), video_editing_settings: null,
      auth_token: '', api_base_urls: [], ai_preset_index: null } }),
  });
  mkdirSync(join(work, 'drafts'), { recursive: true });
  assert.equal(context.status, 200, await context.text());
  const generated = await api('POST', '/ai-editing/generate', { analysis_file: analysis });
  assert.equal(generated.status, 200, JSON.stringify(generated.body));
  const result = generated.body.result ?? generated.body;
  const draftDir = result.draft.actual_draft_dir;
  const content = ['draft_content.json', 'draft_info.json'].map((n) => join(draftDir, n)).find((f) => existsSync(f));
  const draft = JSON.parse(readFileSync(content, 'utf8'));
  assert.ok(draft.materials.videos.some((v) => v.path === video));
  const us = (s) => Math.round(s * 1e6);
  let at = 0;
  const expectedClips = kept.map(([s, e]) => {
    const clip = [us(s), us(e - s), us(at)];
    at += e - s;
    return clip;
  });
  const clips = draft.tracks.filter((t) => t.type === 'video').flatMap((t) => t.segments)
    .map((s) => [s.source_timerange.start, s.source_timerange.duration, s.target_timerange.start]);
  assert.deepEqual(clips, expectedClips);
  const texts = new Map(draft.materials.texts.map((t) => [t.id, textOf(t)]));
  const subtitles = draft.tracks.filter((t) => t.type === 'text').flatMap((t) => t.segments)
    .map((s) => [texts.get(s.material_id), s.target_timerange.start])
    .sort((a, b) => a[1] - b[1]);
  assert.deepEqual(subtitles.map(([text]) => text), KEPT_TEXTS_AFTER_AGENT);
  assert.deepEqual(subtitles.map(([, start]) => start), timeline.lines.map((l) => us(l.target_start)));
  // The refused save's 409 aside, the page logged no error.
  assert.deepEqual(page.consoleErrors.filter((line) => !/status of 409/.test(line)), []);
});

test('a recording linked into the task folder plays, is analysed and is cut', async () => {
  const recording = join(work, 'recordings', 'long talk.mp4');
  mkdirSync(join(work, 'recordings'), { recursive: true });
  makeVideo(recording, SECONDS);
  const dir = join(work, 'linked');
  for (const sub of ['input', 'speech']) mkdirSync(join(dir, sub), { recursive: true });
  symlinkSync(recording, join(dir, 'input', 'source.mp4'));
  writeFileSync(join(dir, 'speech', 'segments.json'), JSON.stringify(segments()));

  const opened = await api('POST', '/ai-editing/workbench/open', { task_dir: dir });
  const page = await env.newPage();
  const media = [];
  page.on('response', (r) => { if (r.url().includes('/ai-editing/file?')) media.push(r.status()); });
  await page.goto(opened.body.url);
  await page.locator('.wb-line').first().waitFor({ timeout: 15000 });
  await assertPlays(page);
  assert.ok(media.length > 0 && media.every((s) => s === 206 || s === 200), JSON.stringify(media));

  await page.locator('.wb-word[data-idx="3"]').click();
  await page.getByRole('button', { name: '保存剪辑' }).click();
  await page.getByRole('status').waitFor({ timeout: 15000 });
  assert.deepEqual(spans(readEdit(dir, 'cut_plan.json').delete_ranges), [[2, 2.375]]);
  assert.deepEqual(page.consoleErrors, []);
});

test('a task whose media cannot be found says so in words', async () => {
  const dir = join(work, 'silent');
  mkdirSync(join(dir, 'speech'), { recursive: true });
  writeFileSync(join(dir, 'speech', 'segments.json'), JSON.stringify(segments()));
  const opened = await api('POST', '/ai-editing/workbench/open', { task_dir: dir });
  const page = await env.newPage();
  await page.goto(opened.body.url);
  await page.locator('.wb-line').first().waitFor({ timeout: 15000 });
  await page.locator('.wb-note', { hasText: '没有可播放的媒体' }).waitFor();
  const note = page.locator('.wb-wave .wb-note');
  await note.filter({ hasText: '没有找到' }).waitFor({ timeout: 15000 });
  assert.equal(await note.textContent(), '没有找到这个任务的音频或视频文件，无法分析波形。');
});
