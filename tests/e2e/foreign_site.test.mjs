// A page of another site that the user happens to open must learn nothing
// from the agent API: its <img> of a local file fails to load, its frame of
// the workbench stays empty. The API's own pages, the client's own page
// opening the workbench in a tab, and a workbench link the user clicks in
// another site's page, still work.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment, freePort } from './harness.mjs';

let env;
let work;
let picture;
let foreign;
let foreignPort;

// Whether an <img> of `src` loads in the page, measured by the page itself.
function imageLoads(page, src) {
  return page.evaluate((url) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth > 0);
    img.onerror = () => resolve(false);
    img.src = url;
  }), src);
}

before(async () => {
  env = await startEnvironment({ agentApi: true });
  work = mkdtempSync(join(tmpdir(), 'tarvo-foreign-'));
  picture = join(work, 'holiday.png');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=red:s=16x16', '-frames:v', '1', picture]);
  foreignPort = await freePort();
  // The other site: one page that embeds the API's file and frames its workbench.
  foreign = createServer((request, response) => {
    const api = env.api;
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    // A web chat of an agent: the links it shows the user.
    if (request.url.startsWith('/chat')) {
      const workbench = new URL(request.url, 'http://x').searchParams.get('workbench');
      response.end(`<!doctype html><html><body>
        <a id="workbench" href="${workbench}">打开工作台</a>
        <a id="status" href="${api}/status">状态</a>
      </body></html>`);
      return;
    }
    response.end(`<!doctype html><html><body>
      <img id="probe" src="${api}/ai-editing/file?path=${encodeURIComponent(picture)}">
      <iframe id="frame" src="${api}/ai-editing/workbench"></iframe>
    </body></html>`);
  });
  await new Promise((resolve) => foreign.listen(foreignPort, '127.0.0.1', resolve));
});

after(async () => {
  await new Promise((resolve) => (foreign ? foreign.close(resolve) : resolve()));
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the API\'s own page loads the file the foreign page cannot', async () => {
  const page = await env.newPage();
  await page.goto(`${env.api}/health`);
  assert.equal(await imageLoads(page, `${env.api}/ai-editing/file?path=${encodeURIComponent(picture)}`), true);
  await page.context().close();
});

// localhost is another site than 127.0.0.1; another port of 127.0.0.1 is the same site.
for (const host of ['localhost', '127.0.0.1']) {
  test(`a page of http://${host}:<other port> gets neither the file nor a frame of the workbench`, async () => {
    const page = await env.newPage();
    const frameAnswers = [];
    page.on('response', (r) => { if (r.url().startsWith(`${env.api}/ai-editing/workbench`)) frameAnswers.push(r.status()); });
    await page.goto(`http://${host}:${foreignPort}/`);
    await page.waitForLoadState('load');
    const probe = await page.evaluate(() => {
      const img = document.getElementById('probe');
      return { complete: img.complete, width: img.naturalWidth };
    });
    assert.deepEqual(probe, { complete: true, width: 0 });
    // Nor does a script-made image, which would tell which files exist.
    assert.equal(await imageLoads(page, `${env.api}/ai-editing/file?path=${encodeURIComponent(picture)}`), false);

    // The frame holds no page of the API: the browser shows its own error page.
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame);
    assert.ok(!frame.url().startsWith(env.api), frame.url());
    assert.deepEqual(frameAnswers, [403]);
    await page.context().close();
  });
}

test('a workbench link clicked in another site\'s chat opens the workbench; an answer that is no page is refused in words', async () => {
  const task = join(work, 'chat-task');
  mkdirSync(join(task, 'speech'), { recursive: true });
  writeFileSync(join(task, 'speech', 'segments.json'), JSON.stringify({
    segments: [{ start: 0, end: 1, text: '你好', words: [{ idx: 0, text: '你好', start: 0, end: 1 }] }],
  }));
  const opened = await (await fetch(`${env.api}/ai-editing/workbench/open`, {
    method: 'POST', body: JSON.stringify({ task_dir: task }),
  })).json();
  const page = await env.newPage();
  await page.goto(`http://localhost:${foreignPort}/chat?workbench=${encodeURIComponent(opened.url)}`);
  await page.locator('#workbench').click();
  await page.waitForURL(opened.url);
  // The page itself loads its task: its own requests are the API's own.
  await page.locator('.wb-line-text', { hasText: '你好' }).waitFor({ timeout: 15000 });

  await page.goBack();
  const [answer] = await Promise.all([page.waitForResponse(`${env.api}/status`), page.locator('#status').click()]);
  assert.equal(answer.status(), 403);
  assert.equal(answer.headers()['content-type'], 'text/html; charset=utf-8');
  assert.equal(await page.locator('h1').textContent(), '本地 API 拒绝了这个请求');
  assert.match(await page.locator('body').innerText(), /浏览器标明它来自其他网站（Sec-Fetch-Site: cross-site）/);
  await page.context().close();
});

test('the client\'s own page opens the API\'s pages in a tab, as its bridge opens the workbench', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  const [tab] = await Promise.all([
    page.context().waitForEvent('page'),
    page.evaluate((url) => { window.open(url, '_blank', 'noopener'); }, `${env.api}/health`),
  ]);
  await tab.waitForLoadState('load');
  assert.equal(tab.url(), `${env.api}/health`);
  // The tab shows the API's answer itself, not a refusal.
  assert.equal(await tab.evaluate(() => performance.getEntriesByType('navigation')[0].responseStatus), 200);
  assert.equal(JSON.parse(await tab.evaluate(() => document.body.innerText)).ok, true);
  await page.context().close();
});
