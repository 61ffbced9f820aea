import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
let tools;
before(async () => {
  // A stand-in for the restart script's interpreter: it takes a moment, then
  // reports that the editor is not running.
  tools = mkdtempSync(join(tmpdir(), 'tarvo-e2e-tools-'));
  const script = join(tools, 'powershell');
  writeFileSync(script, '#!/bin/sh\nsleep 1\necho NOT_RUNNING\n');
  chmodSync(script, 0o755);
  env = await startEnvironment({ clientEnv: { PATH: `${tools}:${process.env.PATH}` } });
});
after(async () => {
  await env?.stop();
  if (tools) rmSync(tools, { recursive: true, force: true });
});

test('the rail restarts the editor after a confirmation that cannot be dismissed while it runs', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  const restart = page.getByRole('button', { name: '重启剪映' });
  assert.equal(await restart.getAttribute('title'), '打开/重启剪映');

  await restart.click();
  const dialog = page.getByRole('dialog', { name: '打开/重启剪映' });
  await dialog.getByText('请确认是否立即重启剪映？（如果当前已有打开项目，会自动关闭）').waitFor();
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'detached' });

  await restart.click();
  await dialog.getByRole('button', { name: '确认' }).click();
  await dialog.getByRole('button', { name: '打开/重启中...' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 1);
  await page.getByText('未检测到正在运行的剪映，请手动打开剪映。').waitFor();
  await dialog.waitFor({ state: 'detached' });
  await page.context().close();
});
