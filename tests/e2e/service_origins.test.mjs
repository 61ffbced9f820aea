// The maker's service is read by the page from the page's own origin, so it
// must answer CORS for exactly the client's pages: the desktop window's
// "tarvo://localhost" and the loopback web host's http://127.0.0.1:<port> or
// http://localhost:<port>. The stand-in service answers as the real one must;
// the page on loopback shows what it lists, and a page of any other origin
// cannot read it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request as httpRequest, createServer } from 'node:http';
import { startEnvironment, freePort } from './harness.mjs';

let env;
let foreign;

before(async () => {
  env = await startEnvironment({ scenario: { routes: {}, online_presets: { count: 3 } } });
});
after(async () => {
  await new Promise((resolve) => (foreign ? foreign.close(resolve) : resolve()));
  await env?.stop();
});

/** The CORS headers the service answers a request of `origin` with (the method's own answer too). */
function corsOf(method, origin) {
  const url = new URL('/api/presets?page=1&page_size=10', env.serviceOrigin);
  const headers = { Origin: origin };
  if (method === 'OPTIONS') {
    headers['Access-Control-Request-Method'] = 'GET';
    headers['Access-Control-Request-Headers'] = 'authorization, content-type';
  }
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers }, (res) => {
      res.resume();
      res.on('end', () =>
        resolve({
          status: res.statusCode,
          allow: res.headers['access-control-allow-origin'] ?? null,
          headers: res.headers['access-control-allow-headers'] ?? null,
          vary: res.headers.vary ?? null,
        }),
      );
    });
    req.on('error', reject);
    req.end();
  });
}

test('the service lets exactly the client pages read it: the window, the loopback web host', async () => {
  const web = new URL(env.url).origin;
  const port = env.port;
  const cases = [
    ['the desktop window', 'tarvo://localhost', true],
    ['the web host as printed', web, true],
    ['the web host by name', `http://localhost:${port}`, true],
    ['the window scheme on another host', 'tarvo://localhost.example.test', false],
    ['the window scheme with a port', 'tarvo://localhost:80', false],
    ['https on loopback', `https://127.0.0.1:${port}`, false],
    ['loopback without a port', 'http://127.0.0.1', false],
    ['another loopback address', `http://127.0.0.2:${port}`, false],
    ['IPv6 loopback', `http://[::1]:${port}`, false],
    ['a site named after loopback', `http://localhost.example.test:${port}`, false],
    ['loopback followed by a site', `http://127.0.0.1:${port}.example.test`, false],
    ['a port with a path', `http://127.0.0.1:${port}/x`, false],
    ['port 0', 'http://127.0.0.1:0', false],
    ['a port past 65535', 'http://127.0.0.1:65536', false],
    ['an opaque origin', 'null', false],
    ['the maker\'s own site', 'https://www.korrindo.example', false],
  ];
  for (const [name, origin, allowed] of cases) {
    for (const method of ['GET', 'OPTIONS']) {
      const answer = await corsOf(method, origin);
      assert.equal(answer.status, method === 'GET' ? 200 : 204, `${name} ${method}`);
      assert.equal(answer.allow, allowed ? origin : null, `${name} ${method}`);
      assert.equal(answer.headers, allowed ? 'Authorization, Content-Type' : null, `${name} ${method}`);
      // Whichever the answer, it depends on the Origin: a cache must not hand it to another.
      assert.equal(answer.vary, 'Origin', `${name} ${method}`);
    }
  }
});

test('the page on loopback shows the service\'s presets; a page of another origin cannot read them', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '在线预设' }).first().click();
  const list = page.getByRole('region', { name: '在线预设列表' });
  for (const name of ['在线预设 01', '在线预设 02', '在线预设 03']) {
    const heading = list.getByRole('listitem', { name }).getByRole('heading', { name });
    await heading.waitFor();
    assert.ok(await heading.isVisible(), name);
  }

  // Another page on this machine, at another loopback address.
  const foreignPort = await freePort();
  foreign = createServer((_, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>other</title><p>other</p>');
  });
  await new Promise((resolve) => foreign.listen(foreignPort, '127.0.0.2', resolve));
  const other = await env.newPage();
  await other.goto(`http://127.0.0.2:${foreignPort}/`);
  const read = (origin) =>
    fetch(`${origin}/api/presets?page=1&page_size=10`).then((r) => r.json()).then((j) => j.presets.length, (e) => String(e));
  assert.match(await other.evaluate(read, env.serviceOrigin), /TypeError/);
  // The same call from the client's own page is answered.
  assert.equal(typeof (await page.evaluate(read, env.serviceOrigin)), 'number');
  await page.context().close();
  await other.context().close();
});
