import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';
import { reachFault, shot } from './on_screen.mjs';

let env;
before(async () => { env = await startEnvironment(); });
after(async () => { await env?.stop(); });

test('the shell loads under its policy and the rail navigates', async () => {
  const page = await env.newPage();
  const response = await page.goto(env.url);
  assert.match(response.headers()['content-security-policy'], /default-src 'self'/);
  await page.getByRole('button', { name: '设置' }).first().waitFor();
  // The secret leaves the address bar once the page has read it.
  assert.equal(new URL(page.url()).hash, '');
  await page.getByRole('button', { name: '更新' }).first().click();
  await page.getByText('当前版本 v0.2.35，已是最新版本').waitFor();
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.getByText('目录、缓存、更新和安装选项会集中放在这里。').waitFor();
  const cspErrors = page.consoleErrors.filter((e) => /Content Security Policy/i.test(e));
  assert.deepEqual(cspErrors, []);
  await page.context().close();
});

// The scripts the page has fetched, and those it names (boot.js, and the
// entry and what it imports, which boot.js starts after the first paint).
// The live home: the frame index.html draws before the scripts run holds the
// same text, but is hidden from assistive technology (and inert) until the
// first render replaces it.
const homeShown = (page) => page.getByRole('button', { name: /模板和素材生成剪映草稿/ }).waitFor();

const scriptsOf = (page) => page.evaluate(() => ({
  loaded: performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.js')),
  named: [...document.querySelectorAll('script[src], link[rel="modulepreload"]')].map((e) => new URL(e.src || e.href).pathname),
}));

test('the first render needs only the shell; a screen arrives when it opens, also from the address and on back', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await homeShown(page);
  const first = await scriptsOf(page);
  assert.ok(first.named.length >= 2, JSON.stringify(first));
  assert.deepEqual([...first.loaded].sort(), [...first.named].sort());

  await page.getByRole('button', { name: '更新' }).first().click();
  await page.getByText('当前版本 v0.2.35，已是最新版本').waitFor();
  assert.ok((await scriptsOf(page)).loaded.length > first.loaded.length);

  // A sub-page named in the address opens again after a reload, and its back
  // action goes to the screen it belongs to.
  await page.evaluate(() => { window.location.hash = '#cover-templates/all'; });
  await page.getByRole('button', { name: '返回 AI 剪辑设置' }).waitFor();
  await page.reload();
  await page.getByRole('button', { name: '返回 AI 剪辑设置' }).click();
  await page.getByRole('button', { name: 'AI 剪辑' }).first().and(page.locator('[aria-current="page"]')).waitFor();
  assert.equal(new URL(page.url()).hash, '');

  // The browser's back leaves a sub-page for the screen it was opened over.
  await page.getByRole('button', { name: '首页' }).first().click();
  await homeShown(page);
  await page.evaluate(() => { window.location.hash = '#layout-resources/all'; });
  await page.getByRole('button', { name: '返回 AI 剪辑设置' }).waitFor();
  await page.goBack();
  await homeShown(page);
  await page.getByRole('button', { name: '首页' }).first().and(page.locator('[aria-current="page"]')).waitFor();
  assert.deepEqual(page.consoleErrors.filter((e) => /Failed to fetch|import|chunk/i.test(e)), []);
  await page.context().close();
});

test('every screen and sub-page opens, each fetching its own code as it first opens', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await homeShown(page);
  const rail = page.getByRole('navigation', { name: '导航' });
  const labels = (await rail.locator('button.rail-item').evaluateAll((buttons) =>
    buttons.map((b) => b.getAttribute('aria-label')))).filter((label) => label !== '重启剪映');
  assert.equal(labels.length, 10, labels.join());
  const settled = page.locator('main.content > :not(.screen-loading)').first();
  let fetched = (await scriptsOf(page)).loaded.length;
  for (const label of labels.slice(1)) {
    await rail.getByRole('button', { name: label, exact: true }).click();
    await rail.getByRole('button', { name: label, exact: true }).and(page.locator('[aria-current="page"]')).waitFor();
    await settled.waitFor();
    const now = (await scriptsOf(page)).loaded.length;
    assert.ok(now > fetched, `${label} fetched no code of its own`);
    fetched = now;
  }
  for (const hash of ['#draft-template/x', '#cover-templates/all', '#layout-resources/all', '#ai-presets/all']) {
    await page.evaluate((h) => { window.location.hash = h; }, hash);
    await page.locator('main.content button', { hasText: /^\s*返回/ }).first().waitFor();
    await rail.getByRole('button', { name: '首页', exact: true }).click();
    await homeShown(page);
  }
  assert.deepEqual(page.consoleErrors.filter((e) => /Failed to fetch dynamically|Unable to preload|Content Security Policy/i.test(e)), []);
  await page.context().close();
});

// The title bar of the preset screens at the narrow and a wide width, with
// the wide and the narrow rail, light and dark: every control of the bar takes
// a press inside the window, the title stays whole and the search keeps a field
// to type in, whatever room the bar has.
test('the title bar keeps its controls in reach beside the search at every width', async () => {
  for (const [width, wideRail, theme] of [[420, 'false', 'light'], [420, 'true', 'dark'], [1280, 'true', 'light'],
    [1280, 'false', 'dark']]) {
    const page = await env.newPage({ viewport: { width, height: 655 } });
    await page.addInitScript(([wide, dark]) => {
      localStorage.setItem('korrindo.windowWide', wide);
      localStorage.setItem('korrindo.theme', dark);
    }, [wideRail, theme]);
    await page.goto(env.url);
    for (const screen of ['在线预设', '本地预设']) {
      await page.getByRole('navigation', { name: '导航' }).getByRole('button', { name: screen, exact: true }).click();
      const bar = page.locator('.title-bar');
      await bar.locator('input[type="search"]').waitFor();
      const at = `${screen} at ${width} px, ${wideRail === 'true' ? 'wide' : 'narrow'} rail, ${theme}`;
      assert.equal(await page.evaluate(() => document.querySelector('[data-theme]')?.getAttribute('data-theme')), theme, at);
      const controls = bar.locator('.window-actions button');
      assert.deepEqual(await controls.evaluateAll((list) => list.map((b) => b.getAttribute('aria-label'))),
        [wideRail === 'true' ? '恢复窄窗口' : '放大窗口', '置顶'], at);
      const buttons = [...await controls.all(), bar.locator('.title-search button')];
      for (const button of buttons) assert.equal(await reachFault(button), '', at);
      const field = bar.getByRole('searchbox', { name: '搜索' });
      assert.equal(await reachFault(field), '', at);
      assert.ok((await field.evaluate((f) => f.getBoundingClientRect().width)) >= 40, at);
      assert.ok(await bar.locator('.title-bar-title').evaluate((t) => t.scrollWidth <= t.clientWidth), at);
      // The field takes what is typed, and the button beside it follows.
      await field.fill('字幕');
      assert.equal(await bar.getByRole('button', { name: '搜索', exact: true }).count(), 1, at);
      await field.press('Escape');
      await shot(page, `title-bar-${screen}-${width}-${wideRail}-${theme}`, { clip: { x: 0, y: 0, width, height: 48 } });
    }
    await page.context().close();
  }
});

async function openCacheDialog(page) {
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.getByRole('button', { name: '展开' }).click();
  await page.locator('text=缓存与临时文件').first().waitFor();
  await page.getByRole('button', { name: '设置', exact: true }).last().click();
}

async function cleanUp(page) {
  await page.getByRole('button', { name: '准备清理' }).click();
  await page.getByRole('button', { name: '确认清理' }).click();
}

// The page writes agent-context.json once it starts; a test that needs the
// file as it left it waits for that write first.
async function waitForStartWrite() {
  const file = join(env.dataRoot, 'agent-context.json');
  for (let i = 0; i < 100 && !existsSync(file); i++) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(existsSync(file), 'the page never wrote agent-context.json');
}

test('clear_cache answers through the bridge and a rejection shows its text', async () => {
  mkdirSync(join(env.dataRoot, 'updates'), { recursive: true });
  writeFileSync(join(env.dataRoot, 'updates', 'old.exe'), 'x');
  rmSync(join(env.dataRoot, 'agent-context.json'), { force: true });
  const page = await env.newPage();
  await openCacheDialog(page);
  await waitForStartWrite();
  await cleanUp(page);
  // The page wrote agent-context.json as it started, so the clean-up reports it too.
  await page.getByText('已清理：更新安装包、Agent 上下文索引。').waitFor();

  // A file where the updates folder should be makes the clean-up fail.
  writeFileSync(join(env.dataRoot, 'updates'), 'not a folder');
  await cleanUp(page);
  await page.getByText('清理缓存失败：路径中有一项不是文件夹（Not a directory (os error 20)）').waitFor();
  rmSync(join(env.dataRoot, 'updates'));
  await page.context().close();
});

const ipc = (name, args) => fetch(`http://127.0.0.1:${env.port}/ipc/${name}`, {
  method: 'POST', headers: { 'X-Tarvo-Secret': env.secret }, body: JSON.stringify(args),
});

test('a clean-up with the default options leaves agent-context.json in place, written anew', async () => {
  const file = join(env.dataRoot, 'agent-context.json');
  const drafts = join(env.dataRoot, 'drafts-of-the-user');
  assert.equal((await ipc('save_client_setting', { key: 'korrindo.draftOutputDir', value: drafts, onlyIfMissing: false })).status, 200);
  writeFileSync(file, JSON.stringify({ stale: true }));
  const page = await env.newPage();
  await openCacheDialog(page);
  await cleanUp(page);
  await page.getByText(/^已清理：.*Agent 上下文索引。$/).waitFor();
  // Rewritten before the answer is shown.
  assert.ok(existsSync(file), 'agent-context.json is gone after the clean-up');
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(doc.stale, undefined);
  // Written from the page's own values: its drafts folder and editing settings.
  assert.equal(doc.paths.draft_output_dir, drafts);
  assert.equal(doc.video_editing_settings.source_trim.video_head_ms, 500);
  await page.context().close();
});

test('a clean-up without the agent context leaves agent-context.json untouched', async () => {
  const file = join(env.dataRoot, 'agent-context.json');
  mkdirSync(join(env.dataRoot, 'template-tests'), { recursive: true });
  rmSync(file, { force: true });
  const page = await env.newPage();
  await openCacheDialog(page);
  // After the page's start-up write nothing else writes the file until a clean-up or a setting asks.
  await waitForStartWrite();
  writeFileSync(file, JSON.stringify({ stale: true }));
  await page.getByLabel('Agent 上下文索引').uncheck();
  await cleanUp(page);
  await page.getByText('已清理：模板测试临时文件。').waitFor();
  assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), { stale: true });
  await page.context().close();
});

test('a wrong secret or a foreign origin is refused', async () => {
  const base = `http://127.0.0.1:${env.port}`;
  const call = (headers) => fetch(`${base}/ipc/get_cache_dir`, { method: 'POST', headers, body: '{}' });
  assert.equal((await call({ 'X-Tarvo-Secret': env.secret })).status, 200);
  assert.equal((await call({ 'X-Tarvo-Secret': 'wrong' })).status, 403);
  assert.equal((await call({})).status, 403);
  assert.equal((await call({ 'X-Tarvo-Secret': env.secret, Origin: 'http://evil.example' })).status, 403);
  const missing = await fetch(`${base}/ipc/no_such_command`, {
    method: 'POST', headers: { 'X-Tarvo-Secret': env.secret }, body: '{}',
  });
  assert.equal(missing.status, 400);
  assert.equal(await missing.json(), 'Command no_such_command not found');
});
