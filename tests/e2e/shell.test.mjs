import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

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

test('clear_cache answers through the bridge and a rejection shows its text', async () => {
  mkdirSync(join(env.dataRoot, 'updates'), { recursive: true });
  writeFileSync(join(env.dataRoot, 'updates', 'old.exe'), 'x');
  const page = await env.newPage();
  await openCacheDialog(page);
  await cleanUp(page);
  await page.getByText('已清理：更新安装包。').waitFor();

  // A file where the updates folder should be makes the clean-up fail.
  writeFileSync(join(env.dataRoot, 'updates'), 'not a folder');
  await cleanUp(page);
  await page.getByText('清理缓存失败：Not a directory (os error 20)').waitFor();
  rmSync(join(env.dataRoot, 'updates'));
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
