#!/usr/bin/env node
// The material library's screens in the real client page (headless Chromium,
// `tarvo --web`) on a library of SUCAI_PAGE_COUNT (100,000) materials, made
// by the search bench's driver as the agent's skill writes them, beside the
// floor of the very same screens in a second client whose library holds one
// material (made alike), the two sides taken in turns:
// - the click on the rail's 素材库 to the library card with its counters;
// - the click on 进入素材库 to the library's first page of materials;
// - the first keyword filter there (a query the client has not had: "第2",
//   "第3" ...), from the click on 搜索素材 to the found count;
// and the bytes of each status answer the screens asked for on the way.
// SUCAI_PAGE_COUNT may list several counts ("10000 100000"): each is
// measured against the same floor, and how each time grows is printed.
// Each time runs from the click to the screen showing it. Every run starts
// both clients afresh and takes the screens right after the start, then once
// more in the same client; each figure is the median of BENCH_RUNS runs.
//
//     BUILD_DIR=build node bench/sucai_page_bench.mjs
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment, root } from '../tests/e2e/harness.mjs';
import { benchPort } from './bench_ports.mjs';

const runs = Number(process.env.BENCH_RUNS ?? 5);
const COUNTS = String(process.env.SUCAI_PAGE_COUNT ?? 100000).split(/\s+/).filter(Boolean).map(Number);
// The screens never read the vectors: short ones keep the library small.
const DIM = 16;
const TARGET_MS = 300;
const build = join(root, process.env.BUILD_DIR ?? 'build');
const driver = join(build, 'bench', 'sucai_search_driver');
if (!existsSync(driver)) {
  console.error(`sucai_page_bench: build the sucai_search_driver target first (${driver})`);
  process.exit(1);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// A library of `count` materials in a data root of its own.
function side(work, name, count) {
  const localAppData = join(work, name);
  mkdirSync(localAppData, { recursive: true });
  execFileSync(driver, ['prepare', localAppData, String(count), String(DIM)], { stdio: ['ignore', 'ignore', 'inherit'] });
  return { name, localAppData, count, statusBytes: [] };
}

// A port of the range, waited for while a stopped client may still hold it.
async function freedPort(k) {
  for (let i = 0; ; i++) {
    try {
      return await benchPort(k);
    } catch (err) {
      if (i >= 600) throw err;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// The side's client, started afresh with its page on the home screen; the
// ports go round the range.
let sessions = 0;
async function start(side) {
  const pair = 2 * (sessions++ % 8);
  const env = await startEnvironment({
    clientEnv: { LOCALAPPDATA: side.localAppData },
    ports: { web: await freedPort(pair), service: await freedPort(pair + 1) },
  });
  const page = await env.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('response', async (response) => {
    if (!response.url().endsWith('/ipc/get_sucai_db_status')) return;
    side.statusBytes.push((await response.body()).length);
  });
  await page.goto(env.url);
  await page.getByRole('button', { name: '首页', exact: true }).waitFor();
  side.env = env;
  side.page = page;
}

// The client's stop finishes the files its searches handed to the
// background: it is waited for, so that it holds no port and takes no
// machine time from the next start.
async function stop(side) {
  const { env } = side;
  side.env = null;
  await env.stop();
  for (let i = 0; i < 1200; i++) {
    try {
      process.kill(env.clientPid, 0);
    } catch {
      return;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// From a click on `click` (a selector) to `shown` (a function of the
// document that holds once the screen shows it), in milliseconds.
const timeClick = (page, click, shown, arg) => page.evaluate(async ({ click, shown, arg }) => {
  const done = new Function('arg', `return (${shown})(arg);`);
  const target = document.querySelector(click);
  if (!target) throw new Error(`nothing to click at ${click}`);
  await new Promise((r) => requestAnimationFrame(() => r()));
  const t0 = performance.now();
  const end = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`not shown after ${click}`)), 60000);
    const check = () => {
      if (!done(arg)) return false;
      clearTimeout(timer);
      watch.disconnect();
      resolve(performance.now() - t0);
      return true;
    };
    const watch = new MutationObserver(check);
    watch.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  target.click();
  return end;
}, { click, shown: shown.toString(), arg });

const grouped = (n) => new Intl.NumberFormat('zh-CN').format(n);
const cardShown = (text) => [...document.querySelectorAll('.sucai-card')].some((c) => c.textContent.includes(text));
const pageShown = (text) => {
  const line = document.querySelector('.sucai-library .sucai-result-line');
  return Boolean(line && line.textContent.includes(text) && document.querySelector('.sucai-library .sucai-grid-card'));
};
const foundShown = (text) => {
  const line = document.querySelector('.sucai-library .sucai-result-line span');
  return Boolean(line && line.textContent.trim() === text);
};

// One round on one side: the three screens, then back to the list and home.
async function round(side) {
  const { page, count } = side;
  await page.evaluate(() => {
    const railButton = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
    railButton('素材库').setAttribute('data-bench', 'rail-sucai');
    railButton('首页').setAttribute('data-bench', 'rail-home');
  });
  const railMs = await timeClick(page, '[data-bench="rail-sucai"]', cardShown, `${grouped(count)} 个正式素材`);
  await page.locator('.sucai-card[data-library="lib_001"] button', { hasText: '进入素材库' }).evaluate((b) => b.setAttribute('data-bench', 'open'));
  const openMs = await timeClick(page, '[data-bench="open"]', pageShown, `共 ${count} 个素材`);
  const box = page.locator('.sucai-library').getByLabel('搜索素材内容');
  // A query of its own each round (第1, 第2 ... 第9): no client has had it
  // before (each takes two rounds). The summaries read 第<i>段, so it finds
  // the materials whose number begins with that digit.
  side.rounds = (side.rounds ?? 0) + 1;
  const digit = String(((side.rounds - 1) % 9) + 1);
  let found = 0;
  for (let i = 0; i < count; i++) if (String(i).startsWith(digit)) found++;
  side.found = `找到 ${found} 个素材`;
  await box.fill(`第${digit}`);
  await page.locator('.sucai-library').getByRole('button', { name: '搜索素材' }).evaluate((b) => b.setAttribute('data-bench', 'filter'));
  const filterMs = await timeClick(page, '[data-bench="filter"]', foundShown, side.found);
  await page.getByRole('button', { name: '返回素材库' }).click();
  await page.locator('.sucai-card').first().waitFor();
  await page.locator('[data-bench="rail-home"]').click();
  await page.locator('.sucai-screen').waitFor({ state: 'detached' });
  return { railMs, openMs, filterMs };
}

const rows = [
  ['rail click to the library card', 'railMs'],
  ['opening the library card', 'openMs'],
  ['first keyword filter', 'filterMs'],
];

// The screens on a library of `count` materials beside the floor's, printed;
// gives our medians by start (cold, warm) and row.
async function measure(work, count, floor) {
  const ours = side(work, `library-${count}`, count);
  const sides = [ours, floor];
  floor.statusBytes = [];
  try {
    // A round each first, not timed: the files and the browser warm.
    for (const s of sides) {
      await start(s);
      await round(s);
      await stop(s);
    }
    // Each run starts both clients afresh: a round right after the start
    // (cold), then another in the same client (warm).
    const times = { cold: { ours: [], floor: [] }, warm: { ours: [], floor: [] } };
    for (let i = 0; i < runs; i++) {
      for (const [key, s] of [['ours', ours], ['floor', floor]]) {
        await start(s);
        times.cold[key].push(await round(s));
        times.warm[key].push(await round(s));
        await stop(s);
      }
    }
    const medians = { cold: {}, warm: {} };
    for (const when of ['cold', 'warm']) {
      for (const [what, key] of rows) {
        const found = key === 'filterMs' ? `   (last: ${ours.found} / ${floor.found})` : '';
        const o = median(times[when].ours.map((t) => t[key]));
        const f = median(times[when].floor.map((t) => t[key]));
        medians[when][key] = o;
        const label = `${what} ${count}${when === 'cold' ? ' after a start' : ', again'}`;
        console.log(`${label.padEnd(52)} ours ${(o / 1000).toFixed(4)} s   one-material library ` +
          `${(f / 1000).toFixed(4)} s   ratio ours/floor ${(o / f).toFixed(2)}   target ${TARGET_MS / 1000} s   (median of ${runs})${found}`);
      }
    }
    const bytes = (s) => (s.statusBytes.length ? Math.max(...s.statusBytes) : 0);
    console.log(`${`library status answer ${count}`.padEnd(52)} ours ${bytes(ours)} bytes   one-material library ` +
      `${bytes(floor)} bytes   (largest of ${ours.statusBytes.length} answers)   target a few kilobytes`);
    return medians;
  } finally {
    for (const s of sides) if (s.env) await stop(s);
    rmSync(ours.localAppData, { recursive: true, force: true });
  }
}

const work = mkdtempSync(join(tmpdir(), 'tarvo-sucai-page-bench-'));
const floor = side(work, 'floor', 1);
try {
  const figures = [];
  for (const count of COUNTS) figures.push({ count, medians: await measure(work, count, floor) });
  if (figures.length > 1) {
    console.log('growth (each time over the one at the count before; linear is the factor of the counts):');
    for (let i = 1; i < figures.length; i++) {
      const [a, b] = [figures[i - 1], figures[i]];
      const parts = [];
      for (const when of ['cold', 'warm']) {
        for (const [what, key] of rows) {
          parts.push(`${what}${when === 'cold' ? '' : ' again'} ${(b.medians[when][key] / a.medians[when][key]).toFixed(2)}x`);
        }
      }
      console.log(`  ${a.count} -> ${b.count}: ${parts.join(', ')}; for counts ${(b.count / a.count).toFixed(2)}x`);
    }
  }
} finally {
  if (floor.env) await stop(floor);
  rmSync(work, { recursive: true, force: true });
}
