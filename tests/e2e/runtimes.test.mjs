import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';
import { storedZip } from './stored_zip.mjs';

const tool = (name) => Buffer.from(`#!/bin/sh\necho "${name} version 6.0-e2e Copyright (c) the e2e test"\n`);

let env;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tarvo-runtimes-'));
  const zip = storedZip([
    { name: 'ffmpeg-6.0/bin/ffmpeg', data: tool('ffmpeg'), mode: 0o100755 },
    { name: 'ffmpeg-6.0/bin/ffprobe', data: tool('ffprobe'), mode: 0o100755 },
    // Large enough for the download to report progress on its way.
    { name: 'ffmpeg-6.0/share/padding.bin', data: randomBytes(24 * 1024 * 1024) },
  ]);
  const zipPath = join(work, 'ffmpeg-linux.zip');
  writeFileSync(zipPath, zip);
  // The client must not find the computer's own FFmpeg on PATH.
  const emptyBin = join(work, 'bin');
  mkdirSync(emptyBin);
  env = await startEnvironment({
    clientEnv: { PATH: emptyBin },
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': {
          json: {
            enabled: true,
            download_url: '{{origin}}/packages/ffmpeg-linux.zip',
            sha256: createHash('sha256').update(zip).digest('hex'),
          },
        },
        'GET /packages/ffmpeg-linux.zip': { file: zipPath },
      },
    },
  });
});
after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('FFmpeg is installed from the home screen with its progress shown', async () => {
  const page = await env.newPage();
  // Progress lines come and go quickly; keep every one the dock shows.
  await page.addInitScript(() => {
    window.progressLines = [];
    new MutationObserver(() => {
      const text = document.querySelector('.dock-progress')?.textContent;
      if (text && window.progressLines.at(-1) !== text) window.progressLines.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(env.url);

  const pill = page.getByRole('button', { name: /^AI 剪辑环境/ });
  await page.getByRole('button', { name: 'AI 剪辑环境 有组件未安装' }).waitFor();
  await pill.click();
  const dialog = page.getByRole('dialog', { name: '配置 AI 剪辑环境' });
  const row = (step) => dialog.locator(`[data-step="${step}"]`);
  await row('ffmpeg').getByText('未安装').waitFor();
  await dialog.getByRole('button', { name: '安装缺失组件' }).click();

  // The service has not enabled the AI runtime: that step fails, FFmpeg still installs.
  await row('ffmpeg').getByText('已完成').waitFor({ timeout: 60000 });
  await row('aiRuntime').getByText('后台还没有启用 AI 运行环境下载。').waitFor();
  await row('aiRuntime').getByText('失败').waitFor();
  await dialog.getByRole('button', { name: '重试失败' }).waitFor();

  const lines = await page.evaluate(() => window.progressLines);
  assert.ok(lines.length > 0, 'the dock showed no progress');
  for (const line of lines) assert.match(line, /^下载 FFmpeg 运行组件：/);
  assert.ok(lines.some((line) => /MB/.test(line)), `no download figures in ${JSON.stringify(lines)}`);

  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '设置' }).first().click();
  const card = page.locator('.card', { hasText: '启动 AI 剪辑' });
  await card.getByRole('button', { name: '设置' }).click();
  const settings = page.getByRole('dialog', { name: '启动 AI 剪辑' });
  await settings.locator('[data-row="ffmpeg"]').getByText('已安装').waitFor();
  await settings.locator('[data-row="aiRuntime"]').getByText('未安装').waitFor();
  await page.context().close();
});
