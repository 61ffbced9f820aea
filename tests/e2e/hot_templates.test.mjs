import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

// 60 online templates: two pages of 50; every third is in the food category.
const items = Array.from({ length: 60 }, (_, i) => {
  const n = String(i + 1).padStart(2, '0');
  return {
    slug: `hot-${n}`,
    name: `爆款 ${n}`,
    category_id: i % 3 === 0 ? 'food' : 'travel',
    tags: ['文字：3段', '口播', '口播 ', '素材 2 个'],
    download_url: 'https://example.invalid/never-used.zip',
    template_config: {
      text_slots: [{}, {}, {}],
      media_slots: [{}, {}],
      template_bgm_resources: [{ name: '夏日海风', music_id: '7001' }, { name: '7002', music_id: '7002' }],
    },
  };
});

let env;
let resources;
before(async () => {
  // The demo track the previews play, made here: the client ships none of its own in the tree.
  resources = mkdtempSync(join(tmpdir(), 'tarvo-e2e-res-'));
  mkdirSync(join(resources, 'preview-audio'));
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', '-c:a', 'libmp3lame',
    '-b:a', '64k', join(resources, 'preview-audio', 'tarvo-preview-demo.mp3')]);
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
      },
      hot_templates: { items, category_options: [{ id: 'food', name: '美食' }, { id: 'travel', name: '旅行' }] },
    },
    clientEnv: { TARVO_RESOURCE_DIR: resources },
  });
});
after(async () => {
  await env?.stop();
  if (resources) rmSync(resources, { recursive: true, force: true });
});

async function openScreen() {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '爆款模板' }).first().click();
  return page;
}

test('the online list loads page by page, merges pages and filters by category', async () => {
  const page = await openScreen();
  const cards = page.locator('.hot-card');
  await page.getByText('已加载 50 / 60 个模板').waitFor();
  assert.equal(await cards.count(), 50);
  const first = page.locator('[data-slug="hot-01"]');
  const info = first.getByRole('note', { name: '模板信息' });
  assert.deepEqual(await info.locator('span').allTextContents(), ['文字 3 段', '素材 2 个', '口播', '夏日海风']);
  assert.equal(await first.locator('.hot-badge').textContent(), '模板');

  await page.getByRole('button', { name: '加载更多' }).click();
  await page.getByText('已加载 60 / 60 个模板').waitFor();
  assert.equal(await cards.count(), 60);
  assert.equal(await page.getByRole('button', { name: '加载更多' }).count(), 0);

  await page.getByLabel('爆款模板分类').selectOption('food');
  await page.getByText('已加载 20 / 20 个模板').waitFor();
  assert.equal(await cards.count(), 20);
  assert.equal(await page.locator('[data-slug="hot-02"]').count(), 0);
  // Download addresses never reach the page cache.
  const cached = await page.evaluate(() => localStorage.getItem('korrindo.hotTemplatesCache'));
  assert.ok(cached.includes('hot-04'));
  assert.ok(!cached.includes('never-used'));

  await page.getByRole('button', { name: '多选' }).click();
  for (const slug of ['hot-01', 'hot-04', 'hot-07', 'hot-10', 'hot-13', 'hot-16', 'hot-19', 'hot-22', 'hot-25', 'hot-28',
    'hot-31']) {
    await page.locator(`[data-slug="${slug}"]`).getByRole('button', { name: '选择模板' }).click();
  }
  await page.getByText('一次最多选择 10 个爆款模板。').waitFor();
  await page.getByText('已选择 10 个').waitFor();
  await page.close();
});

test('a local hot template plays its muted preview with the demo music in step', async () => {
  // A template of the local library as an import leaves it, with a short preview video.
  const library = join(env.dataRoot, 'hot-templates-local');
  const folder = join(library, 'demo');
  mkdirSync(join(folder, 'demo', 'preset_draft'), { recursive: true });
  const preview = join(folder, 'demo.webm');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=green:s=180x320:d=6:r=10', '-c:v', 'libvpx',
    '-b:v', '200k', preview]);
  const config = join(folder, 'demo.template.json');
  writeFileSync(config, JSON.stringify({ template_slug: 'demo', text_slots: [{}],
    template_bgm_resources: [{ name: '原声', resource_id: 'r1' }] }));
  writeFileSync(join(library, 'index.json'), JSON.stringify({
    templates: [{
      slug: 'demo', name: '演示模板', template_dir: folder, template_config_file: config, tool_dir: '', skill_dir: '',
      cover_url: null, preview_url: preview, tags: ['本地模板', '文字1段'], orientation: 'portrait', duration_ms: 6000,
      template_kind: 'standard', created_at: 1, updated_at: 1,
    }],
  }));

  const page = await openScreen();
  await page.getByRole('tab', { name: '本地模板' }).click();
  const card = page.locator('[data-slug="demo"]');
  await card.waitFor();
  assert.equal(await card.locator('.hot-badge').textContent(), '本地模板');

  const music = page.waitForResponse((r) => r.url().endsWith('/preview-audio/tarvo-preview-demo.mp3'));
  await card.getByRole('button', { name: '播放预览：演示模板' }).click();
  const answer = await music;
  assert.ok([200, 206].includes(answer.status()), `demo track answered ${answer.status()}`);
  await card.locator('[data-demo-music="playing"]').waitFor({ timeout: 15000 });
  assert.match(await card.locator('.hot-caption').textContent(), /预览使用示例音乐，仅供参考~ 原BGM：原声/);
  assert.equal(await card.locator('video').evaluate((v) => v.muted), true);

  await card.getByRole('button', { name: '停止预览：演示模板' }).click();
  assert.equal(await card.locator('video').count(), 0);
  assert.equal(await card.locator('.hot-caption').count(), 0);
  await page.close();
});
