// A long talk in the workbench (12,000 words in 1,000 lines): the page redraws
// only the rows an edit touches, so these check that every edit still lands
// on the right words and lines when rows are kept between edits, after lines
// above them have moved, and that the save carries exactly what the page shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';
import { WORD_SECONDS, makeLongTalkTask } from './long_talk.mjs';

const WORDS = 12000;
const PER_LINE = 12;

let env;
let work;

before(async () => {
  env = await startEnvironment({ agentApi: true });
  work = mkdtempSync(join(tmpdir(), 'tarvo-wblong-'));
});

after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const at = (n) => +(n * WORD_SECONDS).toFixed(2);

const makeTask = (name) => makeLongTalkTask(join(work, name), { words: WORDS, perLine: PER_LINE });

const readEdit = (dir, name) => JSON.parse(readFileSync(join(dir, 'edit', name), 'utf8'));
const deletedIdx = (page) => page.locator('.wb-word-deleted').evaluateAll((els) => els.map((e) => Number(e.dataset.idx)));

test('word, range and line edits on a 12,000-word talk land on the right words and reach the save', async () => {
  const dir = makeTask('long');
  const opened = await (await fetch(`${env.api}/ai-editing/workbench/open`, {
    method: 'POST', body: JSON.stringify({ task_dir: dir }),
  })).json();
  const page = await env.newPage();
  await page.goto(opened.url);
  await page.locator(`.wb-word[data-idx="${WORDS - 1}"]`).waitFor({ timeout: 60000 });
  const lines = page.locator('.wb-line');
  assert.equal(await lines.count(), WORDS / PER_LINE);

  // A word near the end, a run across two lines (shift-click), a word clicked twice.
  await page.locator('.wb-word[data-idx="11990"]').click();
  await page.locator('.wb-word[data-idx="6010"]').click();
  await page.locator('.wb-word[data-idx="6014"]').click({ modifiers: ['Shift'] });
  await page.locator('.wb-word[data-idx="300"]').click();
  await page.locator('.wb-word[data-idx="300"]').click();
  assert.deepEqual(await deletedIdx(page), [6010, 6011, 6012, 6013, 6014, 11990]);
  // Counted as the save counts them: the run of touching words is one range.
  assert.equal(await page.locator('.wb-note', { hasText: '待删除' }).textContent(), '待删除 2 段');

  // A whole line deleted, then two lines above everything merged: the rows
  // below move up one place and keep their marks on the same words.
  await lines.nth(700).getByRole('button', { name: '删除整句' }).click();
  await lines.nth(2).getByRole('button', { name: '与上一行合并' }).click();
  assert.equal(await lines.count(), WORDS / PER_LINE - 1);
  assert.equal(await lines.nth(1).locator('.wb-word').count(), 2 * PER_LINE);
  assert.match(await lines.nth(699).getAttribute('class'), /wb-line-deleted/);
  assert.equal(await lines.nth(699).locator('.wb-word').first().getAttribute('data-idx'), String(700 * PER_LINE));
  assert.doesNotMatch(await lines.nth(700).getAttribute('class'), /wb-line-deleted/);
  assert.deepEqual(await lines.nth(499).locator('.wb-word-deleted').allTextContents(), ['w6010', 'w6011']);
  assert.deepEqual(await lines.nth(500).locator('.wb-word-deleted').allTextContents(), ['w6012', 'w6013', 'w6014']);
  assert.equal(await lines.nth(498).locator('.wb-word-deleted').count(), 0);

  // A word of a moved line toggles in its new place, and a corrected line keeps its neighbours.
  await lines.nth(499).locator('.wb-word[data-idx="6011"]').click();
  assert.deepEqual(await deletedIdx(page), [6010, 6012, 6013, 6014, 11990]);
  await lines.nth(900).getByRole('button', { name: '改字' }).click();
  await page.getByLabel('字幕文本').fill('改过的一行');
  await page.getByLabel('字幕文本').press('Enter');
  assert.equal(await lines.nth(900).locator('.wb-line-text').textContent(), '改过的一行');
  assert.equal(await lines.nth(901).locator('.wb-line-text').textContent(),
    Array.from({ length: PER_LINE }, (_, k) => `w${902 * PER_LINE + k}`).join(''));

  await page.getByRole('button', { name: '保存剪辑' }).click();
  const status = page.getByRole('status');
  await status.waitFor({ timeout: 30000 });
  const state = readEdit(dir, 'review_state.json');
  assert.deepEqual(state.deleted_word_indices, [6010, 6012, 6013, 6014, 11990]);
  assert.deepEqual(state.deleted_line_ids, ['line_701']);
  assert.equal(state.review_lines.length, WORDS / PER_LINE - 1);
  const cut = readEdit(dir, 'cut_plan.json');
  // The one-word gap the restored word leaves is bridged by the cut's merge rule.
  assert.deepEqual(cut.delete_ranges.map((r) => [r.start, r.end, r.reason]), [
    [at(6010), at(6015), '词级删除'],
    [at(700 * PER_LINE), at(701 * PER_LINE), '整句删除'],
    [at(11990), at(11991), '词级删除'],
  ]);
  const copy = readEdit(dir, 'final_copy.json');
  assert.equal(copy.line_count, WORDS / PER_LINE - 2);
  assert.ok(copy.lines.some((l) => l.text === '改过的一行'));
  assert.match(await status.textContent(), new RegExp(`删除 3 段，.*成稿 ${WORDS / PER_LINE - 2} 行`));
  assert.deepEqual(page.consoleErrors, []);
});

test('rows far out of view are the page\'s rows: the keyboard reaches the last, the pointer hits its words, a selection and find take them', async () => {
  const dir = makeTask('far');
  const opened = await (await fetch(`${env.api}/ai-editing/workbench/open`, {
    method: 'POST', body: JSON.stringify({ task_dir: dir }),
  })).json();
  const page = await env.newPage();
  await page.goto(opened.url);
  await page.locator('.wb-word[data-idx="0"]').waitFor({ timeout: 60000 });
  const frames = (n) => page.evaluate(async (count) => {
    for (let i = 0; i < count; i++) await new Promise((r) => requestAnimationFrame(r));
  }, n);

  // A selection from the first word to a word 600 lines down holds every word between, in order
  // (and the line texts: the last line's whole text stands before its words).
  const selected = await page.evaluate(() => {
    const range = document.createRange();
    range.setStartBefore(document.querySelector('.wb-word[data-idx="0"]'));
    range.setEndAfter(document.querySelector('.wb-word[data-idx="7200"]'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const words = [...getSelection().toString().matchAll(/w(\d+)/g)].map((m) => Number(m[1]));
    getSelection().removeAllRanges();
    return words;
  });
  assert.deepEqual([...new Set(selected)], Array.from({ length: 601 * PER_LINE }, (_, k) => k));

  // The page's End key brings the last row into view, and the pointer at a word there strikes out that word.
  await page.locator('body').press('End');
  // The key scrolls smoothly: wait for the end of the page, then for the rows there to be drawn.
  await page.waitForFunction(() => scrollY + innerHeight >= document.documentElement.scrollHeight - 1);
  await frames(3);
  const last = page.locator(`.wb-word[data-idx="${WORDS - 1}"]`);
  const spot = await last.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    return { x, y, inView: r.top >= 0 && r.bottom <= innerHeight, hit: document.elementFromPoint(x, y) === el };
  });
  assert.deepEqual([spot.inView, spot.hit], [true, true]);
  await page.mouse.click(spot.x, spot.y);
  assert.deepEqual(await deletedIdx(page), [WORDS - 1]);
  assert.equal(await page.locator('.wb-note', { hasText: '待删除' }).textContent(), '待删除 1 段');

  // Find in the page (from the end, round to the start) reaches a line in the middle of the talk.
  assert.equal(await page.evaluate(() => window.find('w6000w6001', false, false, true)), true);
  await frames(5);
  const found = await page.locator('.wb-word[data-idx="6000"]').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  });
  assert.equal(found, true);
  assert.deepEqual(page.consoleErrors, []);
});
