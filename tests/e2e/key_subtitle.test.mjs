import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startEnvironment } from './harness.mjs';

// One text on a text track: one slot of at most 4 characters.
const draft = {
  canvas_config: { width: 1080, height: 1920 },
  materials: { texts: [{ id: 'M1', type: 'text', content: JSON.stringify({ text: '重点字幕' }) }], videos: [], audios: [] },
  tracks: [
    {
      id: 'T1',
      type: 'text',
      segments: [
        {
          id: 'S1',
          material_id: 'M1',
          target_timerange: { start: 0, duration: 1000000 },
          source_timerange: { start: 0, duration: 1000000 },
          extra_material_refs: [],
          clip: { transform: { x: 0, y: -0.6 } },
        },
      ],
    },
  ],
};

let env;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tarvo-key-subtitle-e2e-'));
  const script = [
    'import json, sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:',
    '    z.writestr("强调字幕/preset_draft/draft_content.json", sys.argv[2])',
    '    z.writestr("强调字幕.png", b"cover")',
  ].join('\n');
  execFileSync('python3', ['-c', script, join(work, '强调字幕.zip'), JSON.stringify(draft)]);
  env = await startEnvironment({ agentApi: true });
});
after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// What a button offers the user: its text, its tooltip, whether it can be pressed.
const offered = (buttons) =>
  buttons.evaluateAll((list) => list.map((b) => ({ text: b.textContent, title: b.title, disabled: b.disabled })));

test('the empty key-subtitle list offers the screen\'s own two actions, which change together', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '在线预设' }).first().click();
  await page.getByRole('button', { name: '重点字幕预设' }).click();
  await page.getByText('还没有重点字幕预设，可添加剪映本地预设，或安装推荐预设。').waitFor();
  const toolbar = page.locator('.key-subtitle-screen .preset-toolbar');
  const empty = page.getByRole('region', { name: '重点字幕预设列表' }).locator('.empty-state');
  const actions = (where) => offered(where.getByRole('button', { name: /添加预设|推荐预设|安装中/ }));
  const idle = [
    { text: '添加预设', title: '', disabled: false },
    { text: '推荐预设', title: '查看并安装推荐的重点字幕预设', disabled: false },
  ];
  assert.deepEqual(await actions(toolbar), idle);
  assert.deepEqual(await actions(empty), idle);

  // A recommended install started from the empty list: the service's answer is held back.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route((url) => url.pathname === '/api/presets' && url.searchParams.has('tags'), async (route) => {
    await held;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ presets: [] }) });
  });
  await empty.getByRole('button', { name: '推荐预设' }).click();
  const themes = page.getByRole('dialog', { name: '重点字幕预设' });
  await themes.getByRole('button', { name: '开始安装' }).click();
  await themes.getByRole('status').getByText('正在获取“标准黑”推荐预设...').waitFor();
  const running = [
    { text: '添加预设', title: '', disabled: true },
    { text: '安装中…', title: '查看并安装推荐的重点字幕预设', disabled: true },
  ];
  assert.deepEqual(await actions(toolbar), running);
  assert.deepEqual(await actions(empty), running);
  release();
  await page.getByText('没有找到“标准黑”推荐预设，请确认后台预设已添加标签“AI适配标准黑”。').first().waitFor();
  await themes.getByRole('button', { name: '取消' }).click();
  assert.deepEqual(await actions(toolbar), idle);
  assert.deepEqual(await actions(empty), idle);
  await page.context().close();
});

test('a preset ZIP added on the key-subtitle screen is analysed, listed and stored for the agent', async () => {
  // A small window: the import's notice must leave the dialog's buttons free.
  const page = await env.newPage({ viewport: { width: 420, height: 460 } });
  await page.goto(env.url);
  await page.getByRole('button', { name: '在线预设' }).first().click();
  await page.getByRole('button', { name: '重点字幕预设' }).click();
  await page.getByText('还没有重点字幕预设，可添加剪映本地预设，或安装推荐预设。').waitFor();
  // Its own title; opened from 在线预设, its back action returns there.
  await page.getByRole('banner').getByRole('heading', { name: '重点字幕预设' }).waitFor();
  await page.getByRole('button', { name: '返回在线预设' }).waitFor();
  // The empty list offers its own way to fill it.
  const list = page.getByRole('region', { name: '重点字幕预设列表' });
  assert.ok(await list.getByRole('button', { name: '推荐预设' }).isVisible());
  await list.getByRole('button', { name: '添加预设' }).click();

  const dialog = page.getByRole('dialog', { name: '添加重点字幕预设' });
  await dialog.getByRole('button', { name: '选择 ZIP 或文件夹' }).click();
  const prompt = page.locator('.path-prompt');
  await prompt.getByLabel('路径').fill(join(work, '强调字幕.zip'));
  await prompt.getByRole('button', { name: '确定' }).click();

  const results = dialog.getByRole('region', { name: '添加结果' });
  await results.getByText(/^成功 1 个 · 失败 0 个/).waitFor({ timeout: 60000 });
  await page.getByText('已添加 1 个重点字幕预设。').waitFor();
  const done = dialog.getByRole('button', { name: '完成' });
  // What lies over the button's middle, polled for a moment while the dialog settles above the dock.
  const coveredBy = () => done.evaluate((button) => {
    button.scrollIntoView({ block: 'nearest' });
    const r = button.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return button.contains(top) ? null : String(top?.className ?? 'nothing');
  });
  let cover = await coveredBy();
  for (let tries = 0; cover !== null && tries < 20; tries += 1) {
    await page.waitForTimeout(100);
    cover = await coveredBy();
  }
  assert.equal(cover, null);
  await done.click();

  const entry = list.getByRole('listitem').first();
  assert.equal(await list.getByRole('button', { name: '添加预设' }).count(), 0);
  await entry.getByText(/已启用 · 1 段 · 上限 4/).waitFor();

  const folder = join(env.dataRoot, 'ai-presets');
  let index;
  for (let tries = 0; tries < 50; tries += 1) {
    index = existsSync(join(folder, 'index.json')) ? JSON.parse(readFileSync(join(folder, 'index.json'), 'utf8')) : null;
    if (index?.presets?.length) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(index.presets.length, 1);
  assert.deepEqual(index.enabled_preset_ids, [index.presets[0].preset_id]);
  assert.deepEqual(index.presets[0].slot_max_chars, [4]);
  // The copy the agent uses lives in the AI preset folder, not in the ZIP's place.
  assert.ok(index.presets[0].preset_path.startsWith(folder));
  assert.ok(existsSync(join(index.presets[0].preset_path, 'preset_draft', 'draft_content.json')));
  const light = JSON.parse(readFileSync(join(folder, 'ai-preset-index.json'), 'utf8'));
  assert.deepEqual(light.presets.map((p) => p.preset_id), [index.presets[0].preset_id]);
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('Failed to load resource')), []);

  // The agent's preview page offers the enabled preset for a key subtitle,
  // though the analysis the agent wrote names no candidates.
  const analysisFile = join(work, 'video_template_analysis.json');
  writeFileSync(analysisFile, JSON.stringify({ template_slug: 't', subtitles: [
    { index: 1, text: '重点', lines: ['重点'], style_level: '03', start: 0, end: 1 }] }));
  const preview = await env.newPage();
  await preview.goto(`${env.api}/ai-editing/video-template/preview?analysis_file=${encodeURIComponent(analysisFile)}`);
  await preview.locator('.sub-row .preset-button').click();
  assert.deepEqual(await preview.locator('.card .name').allTextContents(), [index.presets[0].name]);
});

test('a key-subtitle card with many slots keeps its line of limits inside the card at 420 px', async () => {
  // The index as the screen keeps it, one preset with twenty slots added to it.
  const file = join(env.dataRoot, 'ai-presets', 'index.json');
  const index = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : { schema_version: 2, enabled_preset_ids: [], presets: [] };
  const limits = Array.from({ length: 20 }, (_, i) => 10 + i);
  index.presets.push({ preset_id: 'local:many', name: '多段字幕', preset_path: join(env.dataRoot, 'ai-presets', 'many'),
    tags: [], slot_count: 20, slot_max_chars: limits, favorite_group_ids: [] });
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, JSON.stringify(index));
  const page = await env.newPage({ viewport: { width: 420, height: 800 } });
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().waitFor();
  await page.evaluate(() => { window.location.hash = '#ai-presets/all'; });
  const card = page.getByRole('region', { name: '重点字幕预设列表' }).getByRole('listitem', { name: '多段字幕' });
  const meta = card.getByLabel('预设信息');
  await meta.getByText(/上限 10\/11/).waitFor();
  const [cardBox, metaBox] = [await card.boundingBox(), await meta.boundingBox()];
  const overflow = await meta.evaluate((el) => el.scrollWidth - el.clientWidth);
  assert.ok(metaBox.x + metaBox.width <= cardBox.x + cardBox.width + 0.5 && overflow <= 0,
    JSON.stringify({ cardBox, metaBox, overflow }));
  await page.context().close();
});
