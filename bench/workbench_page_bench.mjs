#!/usr/bin/env node
// The workbench page on a long talk (4,000 lines of 12 words; WORKBENCH_LINES
// changes the number of lines, and a list of them, "1000 2000 4000", measures
// each and prints how each figure grows), in the real page served
// by the client's agent API, under headless Chromium:
// - a word click, from the click to the end of the task it runs in (the
//   page has answered), beside the floor of the same click on an element
//   with an empty handler in the same page: once on words wherever they
//   are (most out of view, as a script clicks), once on words first
//   scrolled into view and left to settle, as a user sees and clicks them;
// - a save, from the click on 保存剪辑 to the answer shown, beside the floor
//   of a plain JSON.stringify of the very body the page sent.
// Each figure is the median of BENCH_RUNS batches (clicks) or runs (saves),
// the two sides taken in turns.
//
//     BUILD_DIR=build node bench/workbench_page_bench.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from '../tests/e2e/harness.mjs';
import { benchPort } from './bench_ports.mjs';
import { makeLongTalkTask } from '../tests/e2e/long_talk.mjs';

const runs = Number(process.env.BENCH_RUNS ?? 5);
const PER_LINE = 12;
const SIZES = (process.env.WORKBENCH_LINES ?? '4000').split(/\s+/).filter(Boolean).map(Number);
const CLICKS = 20;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function report(what, ours, peerName, peer, target) {
  const ratio = (ours / peer).toFixed(2);
  console.log(`${what.padEnd(30)} ours ${(ours / 1000).toFixed(4)} s   ${peerName.padEnd(26)} ${(peer / 1000).toFixed(4)} s   ` +
    `ratio ours/peer ${ratio}   target ${target}   (median of ${runs})`);
}

const makeTask = (work, lines) => makeLongTalkTask(join(work, `long-talk-${lines}`),
  { words: lines * PER_LINE, perLine: PER_LINE, text: (idx) => `词${idx}` });

// The medians of one talk of `lines` lines: its clicks and saves and their floors.
async function measure(env, work, lines) {
  const WORDS = lines * PER_LINE;
  const dir = makeTask(work, lines);
  const opened = await (await fetch(`${env.api}/ai-editing/workbench/open`, {
    method: 'POST', body: JSON.stringify({ task_dir: dir }),
  })).json();
  const page = await env.newPage();
  await page.goto(opened.url);
  await page.locator(`.wb-word[data-idx="${WORDS - 1}"]`).waitFor({ timeout: 60000 });

  // The page's own fetch, kept to hand back the body of the last save.
  await page.evaluate(() => {
    const plain = window.fetch.bind(window);
    window.fetch = (url, init) => {
      if (String(url).includes('/api/state')) window.__lastSaveBody = init?.body;
      return plain(url, init);
    };
    const floor = document.createElement('span');
    floor.id = 'bench-floor';
    floor.addEventListener('click', () => {});
    document.body.appendChild(floor);
  });

  // One batch: CLICKS clicks spread over the talk, each timed to the end of
  // its task (a message after it), and the median of the batch.
  const clickBatch = (selector, inView) => page.evaluate(async ({ selector, inView, clicks, words }) => {
    const afterTask = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = resolve;
      channel.port2.postMessage(0);
    });
    const times = [];
    for (let n = 0; n < clicks; n++) {
      const idx = Math.floor(((n * 7919) % clicks) * (words / clicks));
      const el = document.querySelector(selector === 'word' ? `.wb-word[data-idx="${idx}"]` : '#bench-floor');
      if (inView) {
        el.scrollIntoView({ block: 'center' });
        for (let f = 0; f < 6; f++) await new Promise((r) => requestAnimationFrame(() => r()));
        await afterTask();
      }
      await new Promise((r) => requestAnimationFrame(() => r()));
      const was = el.classList.contains('wb-word-deleted');
      const t0 = performance.now();
      el.click();
      await afterTask();
      times.push(performance.now() - t0);
      if (selector === 'word' && el.classList.contains('wb-word-deleted') === was) throw new Error(`word ${idx} did not toggle`);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  }, { selector, inView, clicks: CLICKS, words: WORDS });

  const clickOurs = [];
  const clickFloor = [];
  const seenOurs = [];
  const seenFloor = [];
  for (let i = 0; i < runs; i++) {
    clickOurs.push(await clickBatch('word', false));
    clickFloor.push(await clickBatch('floor', false));
    seenOurs.push(await clickBatch('word', true));
    seenFloor.push(await clickBatch('floor', true));
  }
  const saveOurs = [];
  const saveFloor = [];
  for (let i = 0; i < runs; i++) {
    // A word click first, so the page shows no earlier answer.
    await page.locator(`.wb-word[data-idx="${i}"]`).click();
    const ms = await page.evaluate(async () => {
      // The answer is a direct child of the page's main element: watched
      // there, so the watching costs the page nothing.
      const main = document.querySelector('main.wb');
      const answered = () => main.querySelector(':scope > .wb-saved, :scope > .wb-save-failed');
      const t0 = performance.now();
      document.querySelector('.wb-save').click();
      await new Promise((resolve) => {
        const watch = new MutationObserver(() => {
          if (answered()) {
            watch.disconnect();
            resolve();
          }
        });
        watch.observe(main, { childList: true });
      });
      if (document.querySelector('.wb-save-failed')) throw new Error(document.querySelector('.wb-save-failed').textContent);
      return performance.now() - t0;
    });
    saveOurs.push(ms);
    saveFloor.push(await page.evaluate(async () => {
      const sent = window.__lastSaveBody;
      const body = JSON.parse(typeof sent === 'string' ? sent : await sent.text());
      const t0 = performance.now();
      JSON.stringify(body);
      return performance.now() - t0;
    }));
  }
  await page.close();
  report(`workbench click ${lines} lines`, median(clickOurs), 'empty click handler', median(clickFloor), '16 ms');
  report(`  on a word in view`, median(seenOurs), 'empty click handler', median(seenFloor), '16 ms');
  report(`workbench save ${lines} lines`, median(saveOurs), 'JSON.stringify of the body', median(saveFloor), '500 ms');
  return { lines, click: median(clickOurs), seen: median(seenOurs), save: median(saveOurs) };
}

const env = await startEnvironment({
  agentApi: true, ports: { web: await benchPort(0), api: await benchPort(1), service: await benchPort(2) },
});
const work = mkdtempSync(join(tmpdir(), 'tarvo-wb-bench-'));
try {
  const figures = [];
  for (const lines of SIZES) figures.push(await measure(env, work, lines));
  if (figures.length > 1) {
    console.log('growth (each figure over the one at the size before; linear is the factor of the lines):');
    for (let i = 1; i < figures.length; i++) {
      const [a, b] = [figures[i - 1], figures[i]];
      console.log(`  ${a.lines} -> ${b.lines} lines: click ${(b.click / a.click).toFixed(2)}x, ` +
        `in view ${(b.seen / a.seen).toFixed(2)}x, ` +
        `save ${(b.save / a.save).toFixed(2)}x, for lines ${(b.lines / a.lines).toFixed(2)}x`);
    }
  }
} finally {
  await env.stop();
  rmSync(work, { recursive: true, force: true });
}
