import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
        'GET /api/video-templates': { json: { templates: [], category_options: [] } },
      },
    },
  });
});
after(async () => {
  await env?.stop();
});

async function waitFor(check, what) {
  for (let i = 0; i < 100; i++) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`never happened: ${what}`);
}

async function openSettings(page) {
  await page.goto(env.url);
  await page.getByRole('button', { name: 'AI 剪辑' }).first().click();
  await page.getByRole('tab', { name: '剪辑设置' }).click();
}

test('a damaged built-in music copy is named in the dialog, and deleting it brings the shipped one back', async () => {
  const copy = join(env.dataRoot, 'ai-resources', 'bgm', 'packages', 'Tarvo默认音乐V1', 'preset_draft', 'draft_content.json');
  // The start-up listing installs it.
  await waitFor(() => existsSync(copy), 'the built-in music installed at start-up');
  writeFileSync(copy, '{');

  const page = await env.newPage();
  await openSettings(page);
  await page.getByRole('button', { name: /BGM 背景音乐/ }).click();
  const dialog = page.getByRole('dialog', { name: 'BGM 背景音乐' });
  const warnings = dialog.getByRole('list', { name: '资源库提醒' });
  await warnings.getByText(/^内置音乐“Tarvo 默认音乐”无法读取，已跳过：.*Tarvo默认音乐V1（解析 BGM 预设失败：/).waitFor();
  const card = dialog.getByRole('region', { name: 'Tarvo 默认音乐' });
  await card.getByText('无法读取', { exact: true }).waitFor();

  await card.getByRole('button', { name: '删除 Tarvo 默认音乐' }).click();
  await page.getByRole('dialog', { name: '删除无法读取的内置音乐？' }).getByRole('button', { name: '确认删除' }).click();
  await dialog.getByText('已删除资源索引：Tarvo 默认音乐').waitFor();
  await warnings.waitFor({ state: 'detached' });
  // Listed again from the shipped preset: readable, switchable, not deletable.
  await card.getByRole('button', { name: 'Tarvo 默认音乐 已启用' }).waitFor();
  assert.equal(await card.getByRole('button', { name: /^删除/ }).count(), 0);
  assert.equal(typeof JSON.parse(readFileSync(copy, 'utf8')), 'object');
  await page.context().close();
});

test('a damaged packaging index is set aside and the dialog names where it went', async () => {
  const library = join(env.dataRoot, 'ai-resources', 'packaging');
  const index = join(library, 'packaging-resource-index.json');
  await waitFor(() => existsSync(index), 'the packaging index written at start-up');
  writeFileSync(index, '{"packages":[{"package_id":1}]}');

  const page = await env.newPage();
  await openSettings(page);
  await page.getByRole('button', { name: /音效花字包装/ }).click();
  const dialog = page.getByRole('dialog', { name: '音效花字包装' });
  const notice = dialog.getByRole('list', { name: '资源库提醒' }).getByText(/^包装资源索引无法读取，已另存为 /);
  await notice.waitFor();
  const aside = readdirSync(library).filter((name) => name.startsWith('packaging-resource-index.json.broken-'));
  assert.equal(aside.length, 1);
  assert.ok((await notice.textContent()).includes(join(library, aside[0])), await notice.textContent());
  assert.equal(readFileSync(join(library, aside[0]), 'utf8'), '{"packages":[{"package_id":1}]}');
  // The built-in package is listed again from its copy.
  await dialog.getByRole('region', { name: 'Tarvo 默认包装资源' }).waitFor();
  await page.context().close();
});
