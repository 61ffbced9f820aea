import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

const draft = {
  materials: { texts: [{ id: 'T1', content: '{"text":"重点字幕"}' }], videos: [], audios: [] },
  tracks: [],
};

let env;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tarvo-import-e2e-'));
  // A preset package as JianyingPro users pass them around.
  const script = [
    'import json, sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:',
    '    z.writestr("片头/preset_draft/draft_content.json", sys.argv[2])',
    '    z.writestr("片头.png", b"cover")',
  ].join('\n');
  execFileSync('python3', ['-c', script, join(work, '片头预设.zip'), JSON.stringify(draft)]);
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a preset ZIP chosen on the hot templates page becomes a local hot template', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '爆款模板', exact: true }).click();
  // The local tab offers the import, in its toolbar and in its empty state.
  await page.getByRole('tab', { name: '本地模板' }).click();
  await page.getByRole('button', { name: '添加模板' }).first().click();
  const dialog = page.getByRole('dialog', { name: '添加爆款模板' });
  await dialog.getByRole('button', { name: '选择 ZIP 或文件夹' }).click();
  const prompt = page.locator('.path-prompt');
  await prompt.getByLabel('路径').fill(join(work, '片头预设.zip'));
  await prompt.getByRole('button', { name: '确定' }).click();

  const results = dialog.getByRole('region', { name: '添加结果' });
  await results.getByText('成功 1 个 · 失败 0 个').waitFor({ timeout: 60000 });
  await results.getByText('导入成功').waitFor();
  await dialog.getByRole('button', { name: '完成' }).click();
  await page.getByRole('tab', { name: '本地模板', selected: true }).waitFor();
  await page.getByRole('main').getByText('片头').first().waitFor();

  const library = join(env.dataRoot, 'hot-templates-local');
  const index = JSON.parse(readFileSync(join(library, 'index.json'), 'utf8'));
  assert.deepEqual(index.templates.map((t) => t.slug), ['片头']);
  assert.ok(existsSync(join(library, '片头', '片头', 'preset_draft', 'draft_content.json')));
  const report = JSON.parse(readFileSync(join(library, '片头', 'import-report.json'), 'utf8'));
  assert.equal(report.template_slug, '片头');
  // Nothing of the job's work folder is left.
  const workRoot = join(env.dataRoot, 'template-import-work');
  assert.deepEqual(execFileSync('ls', ['-A', workRoot], { encoding: 'utf8' }), '');

  // The page survives a reload with the template listed from the library.
  await page.reload();
  await page.getByRole('button', { name: '爆款模板', exact: true }).click();
  await page.getByRole('tab', { name: '本地模板' }).click();
  await page.getByRole('main').getByText('片头').first().waitFor();
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('Failed to load resource')), []);
});

test('the same ZIP added on the AI editing page becomes a local video template', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: 'AI 剪辑', exact: true }).click();
  await page.getByRole('tab', { name: '本地模板' }).click();
  await page.getByText('暂无本地 AI 模板').waitFor();
  await page.getByRole('button', { name: '添加模板' }).first().click();
  const dialog = page.getByRole('dialog', { name: '添加AI 剪辑模板' });
  await dialog.getByRole('button', { name: '选择 ZIP 或文件夹' }).click();
  const prompt = page.locator('.path-prompt');
  await prompt.getByLabel('路径').fill(join(work, '片头预设.zip'));
  await prompt.getByRole('button', { name: '确定' }).click();

  const results = dialog.getByRole('region', { name: '添加结果' });
  await results.getByText('成功 1 个 · 失败 0 个').waitFor({ timeout: 60000 });
  await page.getByText('已添加 1 个本地AI模板。').waitFor();
  await dialog.getByRole('button', { name: '完成' }).click();
  await page.locator('.video-template-card').first().waitFor();

  const index = JSON.parse(readFileSync(join(env.dataRoot, 'video-templates-local', 'index.json'), 'utf8'));
  assert.equal(index.templates.length, 1);
  assert.equal(await page.locator('.video-template-card').getAttribute('data-slug'), index.templates[0].slug);
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('Failed to load resource')), []);
});
