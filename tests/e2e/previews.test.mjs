// The two preview pages the agent opens: the video-template analysis of a
// template made from a real app-saved draft (edit, save, conflict), and the
// handwrite preview of a task's scenes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root, startEnvironment } from './harness.mjs';

const realDraft = join(root, '..', 'shared', 'fixtures', 'real-drafts', 'helloint-subtitles-v0', 'draft_content.json');
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

let env;
let api;
let work;

before(async () => {
  env = await startEnvironment({ agentApi: true });
  api = env.api;
  work = mkdtempSync(join(tmpdir(), 'tarvo-previews-'));
});

after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The subtitles of the draft's text track, in timeline order.
function subtitlesOfDraft(path) {
  const draft = JSON.parse(readFileSync(path, 'utf8'));
  const texts = new Map(draft.materials.texts.map((t) => [t.id, t.content]));
  const track = draft.tracks.find((t) => t.type === 'text');
  return [...track.segments]
    .sort((a, b) => a.target_timerange.start - b.target_timerange.start)
    .map((s, i) => ({
      index: i + 1,
      text: texts.get(s.material_id),
      lines: [texts.get(s.material_id)],
      style_level: '01',
      start: s.target_timerange.start / 1e6,
      end: (s.target_timerange.start + s.target_timerange.duration) / 1e6,
    }));
}

test('the preview of a real template draft shows its text track, saves, and stops at a conflict', async () => {
  const templateDir = join(work, 'templates', 'helloint');
  mkdirSync(join(templateDir, 'preset_draft'), { recursive: true });
  copyFileSync(realDraft, join(templateDir, 'preset_draft', 'draft_content.json'));
  writeFileSync(join(templateDir, 'cover.png'), PNG);
  const output = join(work, 'task', 'output');
  mkdirSync(output, { recursive: true });
  const analysisFile = join(output, 'video_template_analysis.json');
  const subtitles = subtitlesOfDraft(realDraft);
  assert.equal(subtitles.length, 8);
  writeFileSync(analysisFile, JSON.stringify({
    template_slug: 'helloint',
    template_dir: templateDir,
    title: { lines: ['电视生意'] },
    subtitles,
    favorite_selection: {
      candidates: [
        { preset_id: 'one', name: '单行强调', text_slot_count: 1, slot_max_chars: [40] },
        { preset_id: 'two', name: '双行强调', text_slot_count: 2, slot_max_chars: [10, 10] },
      ],
    },
    generation_plan: { draft_name: 'before' },
  }));

  const page = await env.newPage();
  const prompts = [];
  page.on('dialog', (d) => { prompts.push(d.message()); d.accept(); });
  const saves = [];
  page.on('request', (r) => { if (r.url().endsWith('/ai-editing/video-template/save-analysis')) saves.push(r); });
  const response = await page.goto(`${api}/ai-editing/video-template/preview?analysis_file=${encodeURIComponent(analysisFile)}`);
  assert.equal(response.status(), 200);

  const rows = page.locator('.sub-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 8);
  assert.deepEqual(await page.locator('.sub-row .sub-text').evaluateAll((inputs) => inputs.map((i) => i.value)),
    subtitles.map((s) => s.text));
  assert.equal(await page.locator('#subtitle-count').textContent(), '8 条');
  assert.equal(await page.locator('.sub-index').first().textContent(), '第 1 句');
  assert.equal(await page.locator('#analysis-path').textContent(), analysisFile);
  // The template's cover was found on disk and is loaded through the file route.
  const thumb = page.locator('.thumb img');
  await thumb.waitFor();
  assert.ok((await thumb.getAttribute('src')).startsWith('/ai-editing/file?path='));
  assert.ok(await thumb.evaluate((img) => img.complete && img.naturalWidth === 1));

  // A level-03 subtitle is offered only the one-slot preset.
  await rows.nth(1).locator('select.sub-level').selectOption('03');
  const presetButton = page.locator('.sub-row').nth(1).locator('.preset-button');
  assert.equal(await presetButton.textContent(), '设置 · 1段 14字');
  await presetButton.click();
  assert.deepEqual(await page.locator('.card .name').allTextContents(), ['单行强调']);
  await page.mouse.click(5, 5);

  await rows.first().locator('.sub-text').fill('everybody said TV was over');
  assert.equal(await page.locator('#badge').textContent(), '未保存');
  await page.locator('#save-button').click();
  await page.locator('#badge', { hasText: '已保存' }).waitFor();
  const saved = JSON.parse(readFileSync(analysisFile, 'utf8'));
  assert.equal(saved.subtitles[0].text, 'everybody said TV was over');
  assert.deepEqual(saved.subtitles[0].line_chars, [26]);
  assert.equal(saved.subtitles[1].preset_match.preset.preset_id, 'one');
  assert.equal(saved.generation_plan.subtitles.length, 8);
  const plan = JSON.parse(readFileSync(join(output, 'subtitle_plan.json'), 'utf8'));
  assert.equal(plan.subtitles[0].text, 'everybody said TV was over');

  // The agent rewrites the analysis meanwhile: the next save is refused and the page stops saving.
  writeFileSync(analysisFile, JSON.stringify({ ...saved, touched_by: 'agent' }));
  await rows.nth(2).locator('.sub-text').fill('how could it be');
  await page.locator('#save-button').click();
  await page.locator('#badge', { hasText: '项目已被其他操作更新' }).waitFor();
  // However long the conflict message, the heading keeps its title on one line.
  const heading = await page.locator('header h1').evaluate((h) => ({ height: h.clientHeight, width: h.scrollWidth }));
  const lineHeight = await page.locator('header h1').evaluate((h) => parseFloat(getComputedStyle(h).fontSize) * 2);
  assert.ok(heading.height < lineHeight, `the title wraps: ${JSON.stringify(heading)}`);
  assert.equal(prompts.length, 1);
  assert.ok(prompts[0].startsWith('项目已更新，已停止保存。'));
  assert.equal(await page.locator('#save-button').textContent(), '重试保存');
  const sent = saves.length;
  await page.locator('#save-button').click();
  await page.locator('#generate-button').click();
  await page.locator('#badge', { hasText: '保存失败，已停止生成' }).waitFor();
  assert.equal(saves.length, sent, 'nothing is sent after a conflict');
  assert.equal(JSON.parse(readFileSync(analysisFile, 'utf8')).touched_by, 'agent');
  // The refused save is the one failed load the console reports.
  assert.deepEqual(page.consoleErrors, ['Failed to load resource: the server responded with a status of 409 (Conflict)']);
});

test('the preview page of a missing analysis is the error page', async () => {
  const response = await fetch(`${api}/ai-editing/video-template/preview?analysis_file=${encodeURIComponent(join(work, 'none.json'))}`);
  assert.equal(response.status, 400);
  const html = await response.text();
  assert.match(html, /无法打开预览/);
  assert.match(html, /读取分析文件失败：/);
});

test('the handwrite preview lists the scenes of a task and plays the chosen one', async () => {
  const task = join(work, 'handwrite');
  mkdirSync(task, { recursive: true });
  for (const name of ['scene2', 'scene10']) {
    writeFileSync(join(task, `${name}.png`), PNG);
    writeFileSync(join(task, `${name}.annotation.json`), JSON.stringify({ duration: 1.5 }));
  }
  writeFileSync(join(task, 'draft.png'), PNG); // no annotation: not a scene
  const opened = await fetch(`${api}/ai-editing/workbench/open`, { method: 'POST', body: JSON.stringify({ task_dir: task }) });
  assert.equal(opened.status, 200);
  const { task_id: taskId } = await opened.json();

  const page = await env.newPage();
  await page.goto(`${api}/tarvo/handwrite-preview/?task_id=${encodeURIComponent(taskId)}`);
  const scenes = page.locator('.hw-scene');
  await scenes.first().waitFor();
  assert.deepEqual(await scenes.evaluateAll((b) => b.map((x) => x.dataset.name)), ['scene10', 'scene2']);

  await scenes.nth(1).click();
  await page.locator('#stage[data-playing="scene2"]').waitFor();
  const image = page.locator('#stage img');
  assert.ok(await image.evaluate((img) => img.complete && img.naturalWidth === 1));
  assert.equal(await page.locator('#duration').inputValue(), '1.5');

  await page.locator('#duration').fill('2.5');
  await page.locator('#save').click();
  await page.locator('#status', { hasText: '已保存' }).waitFor();
  assert.deepEqual(JSON.parse(readFileSync(join(task, 'scene2.annotation.json'), 'utf8')),
    { direction: 'left-to-right', duration: 2.5 });
  assert.deepEqual(page.consoleErrors, []);
});
