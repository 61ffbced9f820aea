#!/usr/bin/env node
// The client page's first contentful paint in headless Chromium, served by
// `tarvo --web`, beside the floor of a minimal static page (one div of text)
// served over loopback HTTP by a plain server in the same run. Each load is in
// a fresh browser context (nothing cached), the two sides take turns, and
// each figure is the median of BENCH_RUNS loads. Also printed: the script
// bytes the page had loaded by its first paint.
//
//     BUILD_DIR=build node bench/page_paint_bench.mjs
import { createServer } from 'node:http';
import { startEnvironment } from '../tests/e2e/harness.mjs';
import { benchPort } from './bench_ports.mjs';

const runs = Number(process.env.BENCH_RUNS ?? 9);
const TARGET = 2.5;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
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

// Resolves with the first contentful paint (ms from navigation start) and the
// bytes of every script whose response had ended by then.
const readPaint = () => new Promise((resolve) => {
  const done = (fcp) => {
    const scripts = performance.getEntriesByType('resource')
      .filter((e) => /\.m?js(\?|$)/.test(new URL(e.name).pathname) && e.responseEnd <= fcp.startTime);
    resolve({ fcp: fcp.startTime, scriptBytes: scripts.reduce((n, e) => n + e.decodedBodySize, 0), scripts: scripts.length });
  };
  const seen = performance.getEntriesByName('first-contentful-paint')[0];
  if (seen) return done(seen);
  new PerformanceObserver((list, observer) => {
    const entry = list.getEntriesByName('first-contentful-paint')[0];
    if (entry) {
      observer.disconnect();
      done(entry);
    }
  }).observe({ type: 'paint', buffered: true });
});

const env = await startEnvironment({
  ports: { web: await benchPort(1), api: await benchPort(2), service: await benchPort(3) },
});
try {
  const load = async (url) => {
    const context = await env.browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(url, { waitUntil: 'load' });
      return await page.evaluate(readPaint);
    } finally {
      await context.close();
    }
  };
  // One untimed load each: the first start of a renderer is not what is measured.
  await load(env.url);
  await load(floorUrl);

  const ours = [];
  const floor = [];
  for (let i = 0; i < runs; i++) {
    // Alternate which side goes first, so neither always follows the other.
    if (i % 2 === 0) {
      ours.push(await load(env.url));
      floor.push(await load(floorUrl));
    } else {
      floor.push(await load(floorUrl));
      ours.push(await load(env.url));
    }
  }
  const oursFcp = median(ours.map((r) => r.fcp));
  const floorFcp = median(floor.map((r) => r.fcp));
  const bytes = median(ours.map((r) => r.scriptBytes));
  const files = median(ours.map((r) => r.scripts));
  console.log(`${'page first contentful paint'.padEnd(30)} ours ${oursFcp.toFixed(1)} ms   ` +
    `${'minimal static page'.padEnd(22)} ${floorFcp.toFixed(1)} ms   ratio ours/peer ${(oursFcp / floorFcp).toFixed(2)}   ` +
    `target ${TARGET}   (median of ${runs})`);
  console.log(`${'script before first paint'.padEnd(30)} ${(bytes / 1024).toFixed(1)} KiB in ${files} file(s)`);
} finally {
  await env.stop();
  floorServer.close();
}
