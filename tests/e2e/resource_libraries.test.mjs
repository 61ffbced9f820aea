import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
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
let work;
after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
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

// A combination preset as JianyingPro names it: the folder by its id, the
// name the user gave it in the manifest. Its draft carries one piece of
// music, one sound effect and one sticker.
const namedDraft = {
  canvas_config: { width: 1080, height: 1920 },
  materials: {
    audios: [
      { id: 'a1', type: 'music', name: '雨夜吉他', music_id: 'm-7301', resource_id: 'r-7301', duration: 60000000 },
      { id: 'a2', type: 'sound', name: '雨滴', resource_id: 's-7301', duration: 500000 },
    ],
    stickers: [{ id: 'k1', name: '雨伞', resource_id: 'k-7301', duration: 3000000 }],
  },
  tracks: [
    { id: 't1', type: 'audio', segments: [{ id: 's1', material_id: 'a1', target_timerange: { start: 0, duration: 3000000 } },
      { id: 's2', material_id: 'a2', target_timerange: { start: 0, duration: 500000 } }] },
    { id: 't2', type: 'sticker', segments: [{ id: 's3', material_id: 'k1', target_timerange: { start: 0, duration: 3000000 } }] },
  ],
};

test('a preset imported into JianyingPro is offered and listed by the name the user gave it, not by its folder', async () => {
  work = mkdtempSync(join(tmpdir(), 'tarvo-named-preset-'));
  const zip = join(work, '夜雨氛围.zip');
  const script = [
    'import json, sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:',
    '    z.writestr("7301/7301.json", json.dumps({"id": "jy-7301", "name": "夜雨氛围"}, ensure_ascii=False))',
    '    z.writestr("7301/preset_draft/draft_content.json", sys.argv[2])',
  ].join('\n');
  execFileSync('python3', ['-c', script, zip, JSON.stringify(namedDraft)]);
  // JianyingPro is installed: its default preset folder is there, still empty.
  mkdirSync(join(dirname(env.dataRoot), 'JianyingPro', 'User Data', 'Presets', 'Combination', 'Presets'), { recursive: true });

  const page = await env.newPage();
  await page.goto(env.url);
  // Into JianyingPro's folder through 本地预设's own import.
  await page.getByRole('button', { name: '本地预设' }).first().click();
  await page.getByRole('button', { name: '导入预设' }).click();
  const prompt = page.locator('.path-prompt');
  await prompt.getByLabel('路径').fill(zip);
  await prompt.getByRole('button', { name: '确定' }).click();
  await page.getByRole('region', { name: '剪映预设' }).getByRole('listitem', { name: '夜雨氛围' }).waitFor({ timeout: 30000 });

  await page.getByRole('button', { name: 'AI 剪辑' }).first().click();
  await page.getByRole('tab', { name: '剪辑设置' }).click();
  await page.getByRole('button', { name: /BGM 背景音乐/ }).click();
  const music = page.getByRole('dialog', { name: 'BGM 背景音乐' });
  const musicChoice = music.getByRole('combobox', { name: '剪映个人组合预设' });
  await musicChoice.locator('option', { hasText: '夜雨氛围' }).waitFor({ state: 'attached' });
  assert.deepEqual(await musicChoice.locator('option').allTextContents(), ['选择剪映个人组合预设…', '夜雨氛围']);
  await musicChoice.selectOption({ label: '夜雨氛围' });
  await music.getByRole('button', { name: '加载解析' }).click();
  await music.getByText('剪映 BGM 资源已解析并写入索引；暂未接入实际剪辑使用。').waitFor();
  const musicCard = music.getByRole('region', { name: '夜雨氛围' });
  await musicCard.getByText('用户自定义 · 1 首').waitFor();
  await musicCard.getByText('雨夜吉他').waitFor();
  assert.equal(await music.getByText('7301', { exact: true }).count(), 0);
  await music.getByRole('button', { name: '关闭 BGM 背景音乐' }).click();

  await page.getByRole('button', { name: /音效花字包装/ }).click();
  const packaging = page.getByRole('dialog', { name: '音效花字包装' });
  const packagingChoice = packaging.getByRole('combobox', { name: '剪映个人组合预设' });
  await packagingChoice.locator('option', { hasText: '夜雨氛围' }).waitFor({ state: 'attached' });
  assert.deepEqual(await packagingChoice.locator('option').allTextContents(), ['选择剪映个人组合预设…', '夜雨氛围']);
  await packagingChoice.selectOption({ label: '夜雨氛围' });
  await packaging.getByRole('button', { name: '加载解析' }).click();
  await packaging.getByText('包装资源已解析并保存到用户数据目录。').waitFor();
  const packagingCard = packaging.getByRole('region', { name: '夜雨氛围' });
  await packagingCard.getByText('用户自定义').waitFor();
  // Every audio of the draft is a sound here, its music too.
  await packagingCard.getByText('音效 2').waitFor();
  await packagingCard.getByText('贴纸 1').waitFor();
  await packaging.getByRole('button', { name: '展开资源明细' }).click();
  await packaging.getByText('夜雨氛围 · 贴纸').waitFor();
  // The kind tabs switch from the keyboard too.
  const kinds = packaging.getByRole('tablist', { name: '资源类型' });
  await kinds.getByRole('tab', { name: '贴纸' }).click();
  await page.keyboard.press('ArrowLeft');
  await kinds.getByRole('tab', { name: '音效', selected: true }).waitFor();
  const sounds = packaging.getByRole('tabpanel', { name: '音效' }).locator('li strong');
  await sounds.filter({ hasText: '雨滴' }).waitFor();
  assert.deepEqual((await sounds.allTextContents()).sort(), ['雨夜吉他', '雨滴', '叮'].sort());
  assert.equal(await packaging.getByText(/packaging_user_|7301/).count(), 0);

  // The names stay after the page is opened again (the listing reads the index).
  await page.reload();
  await page.getByRole('button', { name: 'AI 剪辑' }).first().click();
  await page.getByRole('tab', { name: '剪辑设置' }).click();
  await page.getByRole('button', { name: /BGM 背景音乐/ }).click();
  await page.getByRole('dialog', { name: 'BGM 背景音乐' }).getByRole('region', { name: '夜雨氛围' }).waitFor();
  const index = JSON.parse(readFileSync(join(env.dataRoot, 'ai-resources', 'bgm', 'bgm-library.json'), 'utf8'));
  assert.deepEqual(index.resource_packages.filter((p) => p.source_type === 'user').map((p) => p.name), ['夜雨氛围']);
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('status of 404')), []);
  await page.context().close();
});
