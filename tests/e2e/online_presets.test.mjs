import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;

before(async () => {
  // 55 published presets and one draft, each a real package built by the fake service.
  env = await startEnvironment({ scenario: { routes: {}, online_presets: { count: 55 } } });
});
after(async () => { await env?.stop(); });

async function openOnline(page) {
  await page.goto(env.url);
  await page.getByRole('button', { name: '在线预设' }).first().click();
  return page.getByRole('region', { name: '在线预设列表' });
}

test('browsing pages through the online list, filters and search', async () => {
  const page = await env.newPage();
  const list = await openOnline(page);
  // The service's total counts its draft too.
  await page.getByText('筛选 56 个').waitFor();
  await list.getByRole('listitem', { name: '在线预设 55' }).waitFor();
  // The shipped presets follow the first page; the draft is never shown.
  await list.getByRole('listitem', { name: '青禾粗体字幕' }).waitFor();
  assert.equal(await list.getByRole('listitem', { name: '草稿预设' }).count(), 0);
  // Fifty on the first page, less the newest offer, which is the draft.
  assert.equal(await list.getByRole('listitem', { name: /^在线预设 / }).count(), 49);
  await page.getByRole('button', { name: '加载更多' }).click();
  await list.getByRole('listitem', { name: '在线预设 01' }).waitFor();
  assert.equal(await list.getByRole('listitem', { name: /^在线预设 / }).count(), 55);
  assert.equal(await page.getByRole('button', { name: '加载更多' }).count(), 0);

  // "默认" shows the shipped presets only, without asking the service.
  await page.getByLabel('预设类型').selectOption({ label: '默认' });
  await page.getByText(/^默认 \d+ 个$/).waitFor();
  assert.equal(await list.getByRole('listitem', { name: /^在线预设 / }).count(), 0);

  // "AI剪辑" asks the service for the ready ones (every fifth, the draft among them).
  await page.getByLabel('预设类型').selectOption({ label: 'AI剪辑' });
  await page.getByText('筛选 12 个').waitFor();
  assert.equal(await list.getByRole('listitem', { name: /^在线预设 / }).count(), 11);

  await page.getByLabel('预设类型').selectOption({ label: '全部' });
  // The search sits in the title bar.
  const search = page.getByRole('banner').getByRole('searchbox', { name: '搜索', exact: true });
  await search.fill('在线预设 07');
  await search.press('Enter');
  await page.getByText('筛选 1 个').waitFor();
  await list.getByRole('listitem', { name: '在线预设 07' }).waitFor();
});

test('a download shows its progress, fills the cache and a favourite survives a reload', async () => {
  const page = await env.newPage();
  const list = await openOnline(page);
  const card = list.getByRole('listitem', { name: '在线预设 53' });
  await card.waitFor();
  // Record every progress line the dock shows while the download runs.
  await page.evaluate(() => {
    window.progressLines = [];
    new MutationObserver(() => {
      const line = document.querySelector('.dock-progress')?.textContent;
      if (line && !window.progressLines.includes(line)) window.progressLines.push(line);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await card.getByRole('button', { name: '安装' }).click();
  // No JianyingPro folder is set: the page offers the AI-only download.
  await page.getByRole('dialog', { name: '未设置剪映预设目录' }).waitFor();
  await page.getByRole('button', { name: '仅供 AI 剪辑' }).click();
  await page.getByText('已下载到 Tarvo 中，仅供 AI 剪辑使用，不会出现在剪映个人预设里。').waitFor();
  await card.getByRole('button', { name: '已安装' }).waitFor();
  const lines = await page.evaluate(() => window.progressLines);
  assert.ok(lines.some((line) => line.startsWith('下载在线预设：')), JSON.stringify(lines));
  const cached = join(env.dataRoot, 'presets', 'online-preset-53');
  assert.ok(existsSync(join(cached, 'preset_draft', 'draft_content.json')));

  // Favourites: the installed online preset and a shipped one.
  await card.getByRole('button', { name: '收藏', exact: true }).click();
  await card.getByRole('button', { name: '取消收藏' }).waitFor();
  const shipped = list.getByRole('listitem', { name: '青禾粗体字幕' });
  await shipped.getByRole('button', { name: '收藏', exact: true }).click();
  await shipped.getByRole('button', { name: '取消收藏' }).waitFor();

  await page.reload();
  await page.getByRole('button', { name: '在线预设' }).first().click();
  await page.getByRole('button', { name: '我的收藏' }).click();
  await page.getByText('收藏 2 个').waitFor();
  const favorites = page.getByRole('region', { name: '我的收藏列表' });
  await favorites.getByRole('listitem', { name: '在线预设 53' }).getByRole('button', { name: '已安装' }).waitFor();
  await favorites.getByRole('listitem', { name: '青禾粗体字幕' }).waitFor();
});

test('an online preset added as key-subtitle preset is listed on its screen and stored for the agent', async () => {
  const page = await env.newPage();
  const list = await openOnline(page);
  const card = list.getByRole('listitem', { name: '在线预设 46' });
  await card.waitFor();
  await card.click({ button: 'right' });
  await page.getByRole('menuitem', { name: '添加为重点字幕预设' }).click();
  await page.getByText('已添加为重点字幕预设。').waitFor();

  await page.getByRole('button', { name: '重点字幕预设' }).click();
  const screen = page.getByRole('region', { name: '重点字幕预设列表' });
  const entry = screen.getByRole('listitem', { name: '在线预设 46' });
  await entry.waitFor();
  await entry.getByText(/已启用 · 1 段 · 上限 \d+/).waitFor();

  const folder = join(env.dataRoot, 'ai-presets');
  const index = JSON.parse(readFileSync(join(folder, 'index.json'), 'utf8'));
  assert.deepEqual(index.enabled_preset_ids, ['online:id-online-preset-46']);
  assert.equal(index.presets[0].preset_path, join(folder, 'online-preset-46'));
  const light = JSON.parse(readFileSync(join(folder, 'ai-preset-index.json'), 'utf8'));
  assert.equal(light.kind, 'ai_preset_index');
  assert.deepEqual(light.presets.map((p) => p.preset_id), ['online:id-online-preset-46']);

  // Switching it off keeps it listed and takes it out of the agent's index.
  await entry.getByRole('checkbox').uncheck();
  await entry.getByText(/已停用/).waitFor();
  let off;
  for (let tries = 0; tries < 50; tries += 1) {
    off = JSON.parse(readFileSync(join(folder, 'ai-preset-index.json'), 'utf8'));
    if (off.presets.length === 0) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(off.presets, []);
});

test('an install without a JianyingPro folder leads to its setting, and the folder at its default place is taken', async () => {
  const page = await env.newPage();
  let list = await openOnline(page);
  const card = list.getByRole('listitem', { name: '在线预设 41' });
  await card.getByRole('button', { name: '安装' }).click();
  await page.getByRole('dialog', { name: '未设置剪映预设目录' }).getByRole('button', { name: '去设置' }).click();
  // The folder setting itself is open, not only the settings screen.
  await page.getByRole('dialog', { name: '剪映路径设置' }).getByRole('textbox', { name: '预设保存位置' }).waitFor();

  // JianyingPro's folder at its default place, set nowhere in the settings.
  const store = join(dirname(env.dataRoot), 'JianyingPro', 'User Data', 'Presets', 'Combination', 'Presets');
  mkdirSync(store, { recursive: true });
  await page.reload();
  list = await openOnline(page);
  await list.getByRole('listitem', { name: '在线预设 41' }).getByRole('button', { name: '安装' }).click();
  await page.getByText('安装完成，点击左侧「重启/打开剪映」才能在剪映中看到。').waitFor();
  assert.equal(await page.getByRole('dialog', { name: '未设置剪映预设目录' }).count(), 0);
  assert.ok(existsSync(join(store, 'online-preset-41', 'preset_draft', 'draft_content.json')));
});
