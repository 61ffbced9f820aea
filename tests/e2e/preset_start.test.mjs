import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
let userData;
let store;

// JianyingPro's user-data folder below LOCALAPPDATA with one preset, and a
// category index that JianyingPro left half written.
before(async () => {
  env = await startEnvironment();
  userData = join(dirname(env.dataRoot), 'JianyingPro', 'User Data');
  store = join(userData, 'Presets', 'Combination', 'Presets');
  const own = join(store, 'own-preset');
  mkdirSync(join(own, 'preset_draft'), { recursive: true });
  writeFileSync(join(own, 'own-preset.json'), JSON.stringify({ id: 'jy-own-1', name: '剪映自带字幕' }));
  writeFileSync(join(own, 'preset_draft', 'draft_content.json'), JSON.stringify({ tracks: [], materials: {} }));
  writeFileSync(join(store, 'CombinationPresetVirtualStore.json'), '{"preset_virtual_store": [');
});
after(async () => { await env?.stop(); });

const ipc = async (name, args = {}) => {
  const response = await fetch(`http://127.0.0.1:${env.port}/ipc/${name}`, {
    method: 'POST', headers: { 'X-Tarvo-Secret': env.secret }, body: JSON.stringify(args),
  });
  assert.equal(response.status, 200, `${name}: ${await response.clone().text()}`);
  return response.json();
};

async function presetDirInAgentContext(wanted) {
  const file = join(env.dataRoot, 'agent-context.json');
  let last;
  for (let i = 0; i < 100; i++) {
    if (existsSync(file)) {
      last = JSON.parse(readFileSync(file, 'utf8')).paths?.preset_dir;
      if (last === wanted) return last;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return last;
}

test('at start the page scans the presets: the broken index warns, the root is replaced by the preset folder, the agent is told it', async () => {
  // The user gave JianyingPro's user-data folder instead of its preset folder.
  await ipc('save_client_setting', { key: 'korrindo.customPresetDir', value: userData, onlyIfMissing: false });
  const page = await env.newPage();
  await page.goto(env.url);
  // On the home page, no preset screen opened.
  await page.getByText('剪映官方分类索引解析失败，暂时只展示本地文件夹。').waitFor();
  assert.equal(await presetDirInAgentContext(store), store);
  const settings = await ipc('load_client_settings');
  assert.equal(settings['korrindo.customPresetDir'], store);

  // The warning closes for the page's life; 本地预设 lists the folder found.
  await page.getByRole('button', { name: '关闭提醒' }).click();
  await page.getByRole('button', { name: '本地预设' }).first().click();
  await page.getByText('本地 1 个').waitFor();
  await page.getByText(store, { exact: true }).waitFor();
  assert.equal(await page.getByText('剪映官方分类索引解析失败，暂时只展示本地文件夹。').count(), 0);

  // The title-bar search filters the list.
  const search = page.getByRole('banner').getByRole('searchbox', { name: '搜索', exact: true });
  await search.fill('没有这个');
  await search.press('Enter');
  await page.getByRole('region', { name: '剪映预设' }).getByRole('heading', { name: '剪映自带字幕' }).waitFor({ state: 'detached' });
  await search.press('Escape');
  await page.getByRole('region', { name: '剪映预设' }).getByRole('heading', { name: '剪映自带字幕' }).waitFor();
  await page.context().close();
});

test('without a preset folder setting the agent is told JianyingPro\'s default folder the scan found', async () => {
  await ipc('save_client_setting', { key: 'korrindo.customPresetDir', value: '', onlyIfMissing: false });
  writeFileSync(join(env.dataRoot, 'agent-context.json'), JSON.stringify({ paths: { preset_dir: '' } }));
  const page = await env.newPage();
  await page.goto(env.url);
  assert.equal(await presetDirInAgentContext(store), store);
  await page.context().close();
});
