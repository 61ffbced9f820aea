import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
let store;

// One text on a text track: the analysis reads its length.
function textDraft(text) {
  return {
    canvas_config: { width: 1080, height: 1920 },
    materials: { texts: [{ id: 'M1', type: 'text', content: JSON.stringify({ text }) }], videos: [], audios: [] },
    tracks: [{
      id: 'T1', type: 'text',
      segments: [{ id: 'S1', material_id: 'M1', target_timerange: { start: 0, duration: 1000000 },
        source_timerange: { start: 0, duration: 1000000 }, extra_material_refs: [], clip: { transform: { x: 0, y: -0.6 } } }],
    }],
  };
}

function placePreset(folder, manifest, draft) {
  const dir = join(store, folder);
  mkdirSync(join(dir, 'preset_draft'), { recursive: true });
  writeFileSync(join(dir, `${folder}.json`), JSON.stringify(manifest));
  writeFileSync(join(dir, 'preset_draft', 'draft_content.json'), JSON.stringify(draft));
}

// JianyingPro's default preset folder below LOCALAPPDATA, laid out as it lays
// it out: presets of its own (one empty, one with a short text, one with a
// long one) and its category index.
function placeJianyingFolder(localAppData) {
  store = join(localAppData, 'JianyingPro', 'User Data', 'Presets', 'Combination', 'Presets');
  mkdirSync(join(store, '..', 'Resources'), { recursive: true });
  placePreset('own-preset', { id: 'jy-own-1', name: '剪映自带字幕' }, { tracks: [], materials: {} });
  placePreset('7301', { id: 'jy-short', name: '短句重点' }, textDraft('重点字幕'));
  placePreset('7302', { id: 'jy-long', name: '长句解说' }, textDraft('这是一句足够长的解说字幕文字'));
  writeFileSync(join(store, 'CombinationPresetVirtualStore.json'), JSON.stringify({
    preset_virtual_store: [
      { type: 0, value: [{ id: 'cat-1', name: '我的组合', type: 0 }, { id: 'jy-own-1', name: '剪映自带字幕', type: 1 },
        { id: 'jy-short', name: '短句重点', type: 1 }, { id: 'jy-long', name: '长句解说', type: 1 }] },
      { type: 1, value: [{ child_id: 'cat-1', parent_id: '' }, { child_id: 'jy-own-1', parent_id: 'cat-1' },
        { child_id: 'jy-short', parent_id: 'cat-1' }, { child_id: 'jy-long', parent_id: 'cat-1' }] },
    ],
  }));
}

before(async () => {
  env = await startEnvironment();
  placeJianyingFolder(dirname(env.dataRoot));
});
after(async () => { await env?.stop(); });

const localCards = (page) => page.getByRole('region', { name: '剪映预设' }).getByRole('listitem');
const cardNames = (page) => localCards(page).getByRole('heading').allTextContents();

test('本地预设 is JianyingPro\'s folder in the shared grid: its filter offers the presets\' tags, the search filters, the count follows', async () => {
  const page = await env.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(env.url);
  await page.getByRole('button', { name: '本地预设' }).first().click();
  await page.getByText('本地 3 个').waitFor();
  assert.deepEqual((await cardNames(page)).sort(), ['剪映自带字幕', '短句重点', '长句解说'].sort());
  // The built-in presets are not listed beside the user's own, nor offered for install here.
  assert.equal(await page.getByText('青禾粗体字幕').count(), 0);
  assert.equal(await page.getByRole('button', { name: /^安装/ }).count(), 0);
  // The card shows what the analysis found.
  await localCards(page).filter({ hasText: '长句解说' }).getByLabel('预设标签信息').getByText('长字幕').waitFor();

  // 筛选: the tags of the listed presets, nothing fixed.
  await page.getByRole('button', { name: '筛选' }).click();
  const drawer = page.getByRole('dialog', { name: '筛选' });
  const chips = drawer.getByRole('group', { name: '标签' }).getByRole('button');
  assert.deepEqual((await chips.allTextContents()).sort(), ['字幕预设', '短字幕', '长字幕'].sort());
  await chips.filter({ hasText: '短字幕' }).click();
  await drawer.getByRole('button', { name: '确定' }).click();
  await page.getByText('本地 1 个').waitFor();
  assert.deepEqual(await cardNames(page), ['短句重点']);
  assert.equal(await page.getByRole('button', { name: '筛选' }).getAttribute('aria-pressed'), 'true');

  // The title bar's search filters the same grid, and the count follows it.
  await page.getByRole('button', { name: '筛选' }).click();
  await drawer.getByRole('button', { name: '重置' }).click();
  await drawer.getByRole('button', { name: '确定' }).click();
  await page.getByText('本地 3 个').waitFor();
  const search = page.locator('.title-bar').getByRole('searchbox', { name: '搜索' });
  await search.fill('解说');
  await search.press('Enter');
  await page.getByText('本地 1 个').waitFor();
  assert.deepEqual(await cardNames(page), ['长句解说']);
  // A search only a built-in preset would match leaves none here.
  await search.fill('青禾');
  await search.press('Enter');
  await page.getByText('本地 0 个').waitFor();
  await page.getByText('暂无预设，换个筛选或重新扫描试试。').waitFor();
  await search.press('Escape');
  await page.getByText('本地 3 个').waitFor();
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('status of 404')), []);
  await page.context().close();
});

test('a built-in preset installed from 在线预设 goes into JianyingPro\'s folder and 本地预设 lists it', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '本地预设' }).first().click();
  await page.getByText('本地 3 个').waitFor();
  await page.getByRole('region', { name: '剪映预设' }).getByText(store, { exact: true }).waitFor();

  await page.getByRole('button', { name: '在线预设' }).first().click();
  const list = page.getByRole('region', { name: '在线预设列表' });
  const card = list.getByRole('listitem', { name: '青禾粗体字幕' });
  await card.getByText('默认', { exact: true }).waitFor();
  // Its cover comes through the asset protocol.
  const cover = card.getByRole('img', { name: '青禾粗体字幕' });
  await cover.waitFor();
  await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await cover.elementHandle());
  await card.getByRole('button', { name: '安装', exact: true }).click();
  await page.getByText('安装完成，点击左侧「重启/打开剪映」才能在剪映中看到。').waitFor();
  await card.getByRole('button', { name: '已安装' }).waitFor();

  // The rescan lists it under our category, and JianyingPro's files hold it.
  await page.getByRole('button', { name: '本地预设' }).first().click();
  await page.getByText('本地 4 个').waitFor();
  const local = page.getByRole('region', { name: '剪映预设' });
  await local.getByRole('listitem', { name: '青禾粗体字幕' }).getByText(/青禾剪辑/).waitFor();
  await local.getByRole('listitem', { name: '青禾粗体字幕' }).getByRole('button', { name: '管理' }).waitFor();
  const index = JSON.parse(readFileSync(join(store, 'CombinationPresetVirtualStore.json'), 'utf8'));
  const items = index.preset_virtual_store[0].value.map((item) => item.name);
  assert.deepEqual(items, ['我的组合', '剪映自带字幕', '短句重点', '长句解说', '青禾剪辑', '青禾粗体字幕']);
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

test('in a window as narrow as the desktop one at 420 px, the search keeps a usable field and a whole button', async () => {
  // The desktop window shows more window controls than the browser: 330 px here leave the title bar about the room
  // the desktop window's bar has at 420 px.
  const page = await env.newPage({ viewport: { width: 330, height: 720 } });
  await page.goto(env.url);
  await page.getByRole('button', { name: '本地预设' }).first().click();
  const bar = page.locator('.title-bar');
  const field = bar.getByRole('searchbox', { name: '搜索' });
  await field.fill('x');
  await field.press('Enter');
  const clear = bar.locator('.title-search .button');
  await clear.waitFor();
  const fieldBox = await field.boundingBox();
  const cut = await clear.evaluate((button) => {
    const r = button.getBoundingClientRect();
    const holder = button.parentElement.getBoundingClientRect();
    return r.right > holder.right + 0.5 || button.scrollWidth > button.clientWidth + 1;
  });
  assert.ok(fieldBox.width >= 60 && !cut, JSON.stringify({ fieldBox, cut }));
  await page.context().close();
});

