import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
let store;

// JianyingPro's default preset folder below LOCALAPPDATA, laid out as it lays
// it out: one preset of its own and its category index.
function placeJianyingFolder(localAppData) {
  store = join(localAppData, 'JianyingPro', 'User Data', 'Presets', 'Combination', 'Presets');
  const own = join(store, 'own-preset');
  mkdirSync(join(own, 'preset_draft'), { recursive: true });
  mkdirSync(join(store, '..', 'Resources'), { recursive: true });
  writeFileSync(join(own, 'own-preset.json'), JSON.stringify({ id: 'jy-own-1', name: '剪映自带字幕' }));
  writeFileSync(join(own, 'preset_draft', 'draft_content.json'), JSON.stringify({ tracks: [], materials: {} }));
  writeFileSync(join(store, 'CombinationPresetVirtualStore.json'), JSON.stringify({
    preset_virtual_store: [
      { type: 0, value: [{ id: 'cat-1', name: '我的组合', type: 0 }, { id: 'jy-own-1', name: '剪映自带字幕', type: 1 }] },
      { type: 1, value: [{ child_id: 'cat-1', parent_id: '' }, { child_id: 'jy-own-1', parent_id: 'cat-1' }] },
    ],
  }));
}

before(async () => {
  env = await startEnvironment();
  placeJianyingFolder(dirname(env.dataRoot));
});
after(async () => { await env?.stop(); });

test('the local presets screen lists JianyingPro\'s folder and installs a built-in preset into it', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '本地预设' }).first().click();

  const local = page.getByRole('region', { name: '剪映预设' });
  await local.getByRole('heading', { name: '剪映自带字幕' }).waitFor();
  await local.getByText('我的组合').waitFor();
  await page.getByText('本地 1 个').waitFor();
  await page.getByText(store, { exact: true }).waitFor();

  const builtin = page.getByRole('region', { name: '内置预设' });
  const card = builtin.getByRole('listitem', { name: '青禾粗体字幕' });
  // Its cover comes through the asset protocol.
  const cover = card.getByRole('img', { name: '青禾粗体字幕' });
  await cover.waitFor();
  await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await cover.elementHandle());
  await card.getByRole('button', { name: '安装', exact: true }).click();
  await page.getByText('安装完成，重启剪映后生效。').waitFor();

  // The rescan lists it under our category, and JianyingPro's files hold it.
  await page.getByText('本地 2 个').waitFor();
  await local.getByRole('listitem', { name: '青禾粗体字幕' }).getByText(/青禾剪辑/).waitFor();
  const index = JSON.parse(readFileSync(join(store, 'CombinationPresetVirtualStore.json'), 'utf8'));
  const items = index.preset_virtual_store[0].value.map((item) => item.name);
  assert.deepEqual(items, ['我的组合', '剪映自带字幕', '青禾剪辑', '青禾粗体字幕']);
  assert.ok(existsSync(join(store, 'qinghe-bold-caption', 'preset_draft', 'draft_content.json')));
  assert.equal(readFileSync(join(store, '..', 'Resources', 'stickers', 'qinghe-star.png'), 'utf8'), 'our own star sticker');
  // The fake web service answers the page's other requests 404; nothing else may fail.
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('status of 404')), []);
  await page.context().close();
});

test('in a narrow window the title bar\'s search gives way and the window controls stay in view', async () => {
  for (const width of [420, 640]) {
    const page = await env.newPage({ viewport: { width, height: 720 } });
    await page.goto(env.url);
    await page.getByRole('button', { name: '本地预设' }).first().click();
    const bar = page.locator('.title-bar');
    await bar.getByRole('searchbox', { name: '搜索' }).waitFor();
    const controls = await bar.locator('.window-actions button').evaluateAll((buttons) =>
      buttons.map((b) => ({ name: b.getAttribute('aria-label') ?? b.textContent, ...b.getBoundingClientRect().toJSON() })),
    );
    assert.ok(controls.length > 0);
    for (const box of controls) {
      assert.ok(box.width > 0 && box.left >= 0 && box.right <= width, `${box.name} at ${width}: ${JSON.stringify(box)}`);
    }
    await page.context().close();
  }
});

