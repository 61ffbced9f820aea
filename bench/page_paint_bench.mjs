#!/usr/bin/env node
// The client page's first contentful paint in headless Chromium, served by
// `tarvo --web`, beside the floor of a minimal static page (one div of text)
// served over loopback HTTP by a plain server in the same run. Each load is in
// a fresh browser context (nothing cached) and the two sides take turns; the
// ratio is taken load by load (ours over the floor load beside it) and shown
// as the median and the 90th percentile of the pairs. Also printed: in
// how many loads the home's text was in the first paint (not a frame drawn
// before the text came), and the script bytes loaded by that paint.
//
//     BUILD_DIR=build node bench/page_paint_bench.mjs
import { createServer } from 'node:http';
import { startEnvironment } from '../tests/e2e/harness.mjs';
import { benchPort } from './bench_ports.mjs';

// The 90th percentile of fewer than ten pairs is the largest one, which one
// busy moment of the machine decides: at least 21 pairs unless told
// (PAINT_PAIRS), whatever BENCH_RUNS the other benches take.
const runs = Number(process.env.PAINT_PAIRS ?? Math.max(21, Number(process.env.BENCH_RUNS ?? 0)));
// At the 90th percentile of the per-pair ratios.
const TARGET = 2;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
// The nearest-rank percentile: with 11 pairs the 90th is the second largest.
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length, Math.max(1, Math.ceil((p / 100) * s.length))) - 1];
};

// The floor page goes out with the headers the client's own page gets, so
// only the page itself differs.
const FLOOR_HTML = '<!doctype html><html lang="en"><head><meta charset="UTF-8" /><title>青禾</title></head>' +
  '<body><div>青禾 Tarvo</div></body></html>';
const floorServer = createServer((req, res) => {
  res.writeHead(200, {
    'Content-Type': 'text/html; charset=utf-8',
    'Cache-Control': 'no-cache',
    'Content-Security-Policy': "default-src 'self'",
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(FLOOR_HTML);
});
const floorPort = await benchPort(0);
await new Promise((resolve) => floorServer.listen(floorPort, '127.0.0.1', resolve));
const floorUrl = `http://127.0.0.1:${floorServer.address().port}/`;

// Runs in every page before its own scripts: the home's headings are given
// an element-timing mark as they are inserted (before any frame shows them),
// so the browser reports the frame their text first painted in.
const markHome = () => {
  const mark = (node) => {
    if (!(node instanceof Element)) return;
    for (const heading of node.matches('.home-screen h2') ? [node] : node.querySelectorAll('.home-screen h2')) {
      if (!heading.hasAttribute('elementtiming')) heading.setAttribute('elementtiming', 'home-text');
    }
  };
  new MutationObserver((changes) => {
    for (const change of changes) change.addedNodes.forEach(mark);
  }).observe(document, { childList: true, subtree: true });
};

// Resolves with the first contentful paint (ms from navigation start), when
// the home's text first painted (null: not by now, or not on this page), and
// the bytes of every script whose response had ended by the first paint.
const readPaint = (waitForHome) => new Promise((resolve) => {
  const entries = { fcp: undefined, home: undefined };
  const finish = () => {
    const { fcp, home } = entries;
    const scripts = performance.getEntriesByType('resource')
      .filter((e) => /\.m?js(\?|$)/.test(new URL(e.name).pathname) && e.responseEnd <= fcp.startTime);
    resolve({
      fcp: fcp.startTime,
      home: home ? home.renderTime || home.loadTime : null,
      scriptBytes: scripts.reduce((n, e) => n + e.decodedBodySize, 0),
      scripts: scripts.length,
    });
  };
  const check = () => {
    if (entries.fcp && (entries.home || !waitForHome)) finish();
  };
  new PerformanceObserver((list) => {
    entries.fcp ??= list.getEntriesByName('first-contentful-paint')[0];
    check();
  }).observe({ type: 'paint', buffered: true });
  new PerformanceObserver((list) => {
    entries.home ??= list.getEntries().find((e) => e.identifier === 'home-text');
    check();
  }).observe({ type: 'element', buffered: true });
  // A home that never paints its text is reported as such, not waited for.
  if (waitForHome) setTimeout(() => { waitForHome = false; check(); }, 10000);
});

const env = await startEnvironment({
  ports: { web: await benchPort(1), api: await benchPort(2), service: await benchPort(3) },
});
try {
  const load = async (url, waitForHome) => {
    const context = await env.browser.newContext();
    try {
      const page = await context.newPage();
      await page.addInitScript(markHome);
      await page.goto(url, { waitUntil: 'load' });
      return await page.evaluate(readPaint, waitForHome);
    } finally {
      await context.close();
    }
  };
  // One untimed load each: the first start of a renderer is not what is measured.
  await load(env.url, true);
  await load(floorUrl, false);

  const ours = [];
  const floor = [];
  for (let i = 0; i < runs; i++) {
    // Alternate which side goes first, so neither always follows the other.
    if (i % 2 === 0) {
      ours.push(await load(env.url, true));
      floor.push(await load(floorUrl, false));
    } else {
      floor.push(await load(floorUrl, false));
      ours.push(await load(env.url, true));
    }
  }
  const ratios = ours.map((r, i) => r.fcp / floor[i].fcp);
  const p90 = percentile(ratios, 90);
  // The home's text is in the first paint when it painted in that very frame.
  const withHome = ours.filter((r) => r.home !== null && r.home <= r.fcp).length;
  const bytes = median(ours.map((r) => r.scriptBytes));
  const files = median(ours.map((r) => r.scripts));
  console.log(`${'page first contentful paint'.padEnd(30)} ours ${median(ours.map((r) => r.fcp)).toFixed(1)} ms   ` +
    `${'minimal static page'.padEnd(22)} ${median(floor.map((r) => r.fcp)).toFixed(1)} ms   ` +
    `ratio ours/peer p90 ${p90.toFixed(2)} (median ${median(ratios).toFixed(2)}, ${ratios.filter((r) => r > TARGET).length} ` +
    `of ${runs} over)   target ${TARGET}   (${runs} pairs)`);
  console.log(`${"home's text in first paint".padEnd(30)} ${withHome} of ${runs} loads   target ${runs} of ${runs}` +
    `   (painted at median ${median(ours.map((r) => r.home ?? Infinity)).toFixed(1)} ms)`);
  console.log(`${'script before first paint'.padEnd(30)} ${(bytes / 1024).toFixed(1)} KiB in ${files} file(s)`);
} finally {
  await env.stop();
  floorServer.close();
}
