// The workbench an agent opens for a task: its lines, its waveform with the
// silences, its media, and the line under the play head.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
let apiPort;
let taskDir;
let work;

before(async () => {
  env = await startEnvironment({ agentApi: true });
  apiPort = env.apiPort;
  work = mkdtempSync(join(tmpdir(), 'tarvo-wb-'));
  taskDir = join(work, 'interview');
  mkdirSync(join(taskDir, 'input'), { recursive: true });
  mkdirSync(join(taskDir, 'speech'), { recursive: true });
  // Tone, a second of silence, tone: 5 s of real MP3.
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i',
    "aevalsrc='if(lt(t,2),0.5*sin(2*PI*440*t),if(lt(t,3),0,0.5*sin(2*PI*440*t)))':s=44100:d=5",
    '-c:a', 'libmp3lame', '-b:a', '64k', join(taskDir, 'input', 'source.mp3')]);
  writeFileSync(join(taskDir, 'speech', 'segments.json'), JSON.stringify({
    segments: [
      { start: 0, end: 2, text: '大家好', words: [{ idx: 0, text: '大家', start: 0, end: 1 }, { idx: 1, text: '好', start: 1, end: 2 }] },
      { start: 2.0, end: 3.2, text: '停顿一下' },
      { start: 3.2, end: 5.0, text: '我们开始吧' },
    ],
  }));
});

after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openTask() {
  const response = await fetch(`http://127.0.0.1:${apiPort}/ai-editing/workbench/open`, {
    method: 'POST',
    body: JSON.stringify({ task_dir: taskDir }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

test('the agent opens a task and the page shows its lines, waveform and media', async () => {
  const opened = await openTask();
  assert.equal(opened.task_id, 'interview');
  assert.equal(opened.url, `http://127.0.0.1:${apiPort}/tarvo/interview`);

  const page = await env.newPage();
  await page.goto(opened.url);
  const lines = page.locator('.wb-line');
  await lines.first().waitFor({ timeout: 15000 });
  assert.deepEqual(await page.locator('.wb-line-text').allTextContents(), ['大家好', '停顿一下', '我们开始吧']);
  assert.deepEqual(await lines.first().locator('.wb-line-time').textContent(), '0:00.0 – 0:02.0');
  assert.deepEqual(await lines.first().locator('.wb-word').allTextContents(), ['大家', '好']);

  // The waveform comes from the real FFmpeg analysis, the silence between the tones included.
  const wave = page.locator('canvas.wb-canvas');
  await wave.waitFor({ timeout: 30000 });
  assert.equal(await wave.getAttribute('data-peaks'), '1800');
  assert.equal(await wave.getAttribute('data-silences'), '1');

  // Playing moves the play head into the first line.
  const audio = page.locator('audio');
  assert.match(await audio.getAttribute('src'), /^\/ai-editing\/file\?path=/);
  await page.evaluate(() => { const a = document.querySelector('audio'); a.muted = true; return a.play(); });
  await page.waitForFunction(() => document.querySelector('audio').currentTime > 0.3, null, { timeout: 15000 });
  await page.evaluate(() => document.querySelector('audio').pause());
  assert.equal(await page.locator('.wb-line-active .wb-line-text').textContent(), '大家好');

  // Seeking by a line's time marks that line, and only that one.
  await lines.nth(2).locator('.wb-line-time').click();
  await page.waitForFunction(() => document.querySelector('.wb-line-active .wb-line-text')?.textContent === '我们开始吧',
    null, { timeout: 10000 });
  assert.equal(await page.locator('.wb-line[aria-current="true"]').count(), 1);
  const t = await page.evaluate(() => document.querySelector('audio').currentTime);
  assert.ok(Math.abs(t - 3.2) < 0.05, `play head at ${t}`);
  assert.deepEqual(page.consoleErrors, []);
});

test('an address without a known task says so', async () => {
  const page = await env.newPage();
  await page.goto(`http://127.0.0.1:${apiPort}/tarvo/no-such-task`);
  await page.getByRole('alert').waitFor({ timeout: 15000 });
  // In words for the user, not the agent's error code.
  assert.equal(await page.getByRole('alert').textContent(), '读取任务失败：没有找到任务 no-such-task，请让 Agent 重新打开工作台。');
});

test('the workbench holds in a 420 px wide view: nothing runs out of it and every row button is whole', async () => {
  const opened = await openTask();
  const page = await env.newPage({ viewport: { width: 420, height: 800 } });
  await page.goto(opened.url);
  await page.locator('.wb-line').first().waitFor({ timeout: 15000 });
  await page.locator('canvas.wb-canvas').waitFor({ timeout: 15000 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  // A button is cut when it leaves the view or its label breaks over lines.
  const cut = await page.locator('button').evaluateAll((buttons) => buttons
    .filter((b) => b.offsetParent !== null)
    .filter((b) => {
      const r = b.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(b);
      // Two pieces of the label one below the other: it broke over lines.
      const broke = [...range.getClientRects()].some((a, _, all) => all.some((b) => b.top >= a.bottom - 1));
      return r.left < 0 || r.right > window.innerWidth + 0.5 || broke;
    })
    .map((b) => b.textContent || b.getAttribute('aria-label')));
  assert.deepEqual({ overflow, cut }, { overflow: 0, cut: [] });
  await page.context().close();
});
