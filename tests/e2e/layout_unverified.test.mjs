import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

// The service offers the layout package without a digest.
let env;
before(async () => {
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
      },
      layout_package: { version: '1.0.0', without_sha256: true },
    },
  });
});
after(async () => {
  await env?.stop();
});

test('a layout package without a digest is installed, and the set-up says it was not verified', async () => {
  const page = await env.newPage();
  await page.addInitScript(() => {
    window.noticeLines = [];
    new MutationObserver(() => {
      for (const line of document.querySelectorAll('.dock-notice')) {
        if (!window.noticeLines.includes(line.textContent)) window.noticeLines.push(line.textContent);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(env.url);
  // python3 and FFmpeg are on the machine: only the service's steps are left.
  await page.getByRole('button', { name: 'AI 剪辑环境 可以使用' }).click();
  const dialog = page.getByRole('dialog', { name: '配置 AI 剪辑环境' });
  const row = dialog.locator('[data-step="layout"]');
  await row.getByText('未安装').waitFor();
  await dialog.getByRole('button', { name: '安装缺失组件' }).click();
  await row.getByText('已完成').waitFor({ timeout: 60000 });

  const manifest = JSON.parse(readFileSync(join(env.dataRoot, 'layout', 'layout-package.json'), 'utf8'));
  assert.equal(manifest.package_version, '1.0.0');
  assert.match(manifest.sha256, /^[0-9a-f]{64}$/);
  await page.waitForFunction(() => window.noticeLines.some((line) => line.includes('已安装但未校验')));
  const lines = await page.evaluate(() => window.noticeLines);
  assert.ok(
    lines.includes('画面版式模板安装完成。 画面版式资源包没有提供 SHA256 校验值，已安装但未校验。'),
    JSON.stringify(lines),
  );
  await page.context().close();
});
