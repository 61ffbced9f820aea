import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

const ONLINE = {
  slug: 'web-demo',
  name: '在线演示模板',
  tags: ['美食'],
  download_url: 'https://example.invalid/never-shown.zip',
  template_config: { template_kind: 'replica', title_slots: [{}], subtitle_style_count: 2 },
};

let env;
before(async () => {
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
        'GET /api/video-templates': { json: { templates: [ONLINE], category_options: [{ id: 'food', name: '美食' }] } },
      },
    },
  });
  placeLocalTemplate('demo');
});
after(async () => {
  await env?.stop();
});

const draft = JSON.stringify({ canvas_config: { width: 1080, height: 1920 }, duration: 5000000, tracks: [], materials: {} });

// A local video template as the import leaves it: the copy, its brief, the
// draft-template documents and its record in index.json.
function placeLocalTemplate(slug) {
  const library = join(env.dataRoot, 'video-templates-local');
  const dir = join(library, slug);
  mkdirSync(join(dir, slug, 'preset_draft'), { recursive: true });
  writeFileSync(join(dir, slug, 'preset_draft', 'draft_content.json'), draft);
  const brief = { template_slug: slug, template_name: '本地演示', template_kind: 'standard', title_slots: [], subtitle_style_groups: [] };
  writeFileSync(join(dir, `${slug}.template.json`), JSON.stringify(brief, null, 2) + '\n');
  writeFileSync(join(dir, 'draft_template_manifest.json'), JSON.stringify({
    schema_version: 1,
    template_slug: slug,
    display_name: '本地演示草稿模板',
    source: { draft_content: `${slug}/preset_draft/draft_content.json`, source_sha256: createHash('sha256').update(draft).digest('hex') },
    canvas: { width: 1080, height: 1920 },
    duration_us: 5000000,
    tracks: [],
    resource_package: { base_dir: slug },
    assets: {},
    events: [],
  }, null, 2) + '\n');
  writeFileSync(join(dir, 'draft_template_analysis.json'), JSON.stringify({ duration_us: 5000000, warnings: [] }) + '\n');
  const record = {
    slug, name: '本地演示', template_dir: dir, template_config_file: join(dir, `${slug}.template.json`),
    tool_dir: '', skill_dir: '', cover_url: null, preview_url: null, tags: ['本地视频模板'], orientation: 'portrait',
    duration_ms: 5000, template_kind: 'standard', created_at: 1, updated_at: 1,
  };
  writeFileSync(join(library, 'index.json'), JSON.stringify({ templates: [record] }, null, 2) + '\n');
}

const contextFile = () => join(env.dataRoot, 'agent-context.json');
const bgmIndexFile = () => join(env.dataRoot, 'ai-resources', 'bgm', 'bgm-library.json');

async function waitForContext(check) {
  let last;
  for (let i = 0; i < 100; i++) {
    if (existsSync(contextFile())) {
      last = JSON.parse(readFileSync(contextFile(), 'utf8'));
      if (check(last)) return last;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`agent-context.json never matched: ${JSON.stringify(last?.video_editing_settings)}`);
}

async function openScreen(page) {
  await page.goto(env.url);
  await page.getByRole('button', { name: 'AI 剪辑' }).first().click();
}

test('the AI editing screen lists video templates, opens one in the editor, changes a setting and the context file on disk shows it', async () => {
  const page = await env.newPage();
  await openScreen(page);

  // Online: the service's list, its kind ribbon and counts; no download address is kept.
  const onlineCard = page.locator('[data-slug="web-demo"]');
  await onlineCard.getByText('在线演示模板').waitFor();
  await onlineCard.getByText('复刻模板').waitFor();
  await onlineCard.getByRole('button', { name: '安装模板' }).waitFor();
  assert.match(await onlineCard.getByLabel('视频模板信息').getAttribute('title'), /标题 1 个\n字幕样式 2 组\n美食/);
  const cached = await page.evaluate(() => localStorage.getItem('korrindo.videoTemplatesCache'));
  assert.ok(cached.includes('web-demo') && !cached.includes('never-shown'), cached);

  // Local: the library's record; its structure opens in the draft-template editor.
  await page.getByRole('tab', { name: '本地模板' }).click();
  const localCard = page.locator('[data-slug="demo"]');
  await localCard.getByText('本地演示').waitFor();
  // The listing reads the kind from the files: the manifest makes it a replica.
  await localCard.getByText('复刻模板').waitFor();
  await localCard.getByRole('button', { name: '模板结构' }).click();
  await page.getByRole('heading', { name: '本地演示草稿模板' }).waitFor();
  await page.getByRole('button', { name: '返回' }).click();
  await page.getByRole('tab', { name: '本地模板', selected: true }).waitFor();

  // Settings: the head skip reaches agent-context.json.
  await waitForContext((doc) => doc.video_editing_settings?.source_trim?.video_head_ms === 500);
  await page.getByRole('tab', { name: '剪辑设置' }).click();
  await page.getByRole('button', { name: /素材开头跳过/ }).click();
  const dialog = page.getByRole('dialog', { name: '素材开头跳过' });
  await dialog.getByRole('button', { name: '3 秒' }).click();
  await dialog.getByRole('button', { name: '完成' }).click();
  await page.getByText('当前：3 秒').waitFor();
  const doc = await waitForContext((d) => d.video_editing_settings?.source_trim?.video_head_ms === 3000);
  assert.equal(doc.video_editing_settings.source_trim.apply_to, 'matched_broll_video');
  assert.ok(doc.paths.local_video_template_index_file.endsWith(join('video-templates-local', 'index.json')));

  await page.context().close();
});

test('the music dialog imports a file and switches a package off', async () => {
  const page = await env.newPage();
  await openScreen(page);
  await page.getByRole('tab', { name: '剪辑设置' }).click();
  const card = page.getByRole('button', { name: /BGM 背景音乐/ });
  await card.locator('.editing-pill', { hasText: /^管理$/ }).waitFor();
  await card.click();
  const dialog = page.getByRole('dialog', { name: 'BGM 背景音乐' });

  // A short real MP3, made now.
  const mp3 = join(env.dataRoot, '..', 'walk.mp3');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-q:a', '9', mp3]);
  await dialog.getByRole('button', { name: /添加本地 MP3/ }).click();
  const local = page.getByRole('dialog', { name: '本地 MP3' });
  await local.getByRole('button', { name: /把音乐拖到这里/ }).click();
  const prompt = page.getByRole('dialog', { name: '输入文件路径' });
  await prompt.getByLabel('路径').fill(mp3);
  await prompt.getByRole('button', { name: '确定' }).click();
  await local.getByText('BGM 已保存到用户数据目录。').waitFor();
  await local.getByText('walk', { exact: false }).first().waitFor();
  await local.getByRole('button', { name: '完成' }).click();
  await dialog.getByRole('button', { name: /添加本地 MP3 1 首/ }).waitFor();

  // Switch a package off: its button and the library say so.
  const on = dialog.locator('button.resource-toggle[aria-pressed="true"]').first();
  const name = (await on.getAttribute('aria-label')).replace(/ 已启用$/, '');
  await on.click();
  await dialog.getByRole('button', { name: `${name} 已停用` }).waitFor();
  await dialog.getByRole('button', { name: '完成' }).click();
  const pill = page.getByRole('button', { name: /BGM 背景音乐/ }).locator('.editing-pill');
  await pill.filter({ hasText: /首$/ }).waitFor();
  const library = JSON.parse(readFileSync(bgmIndexFile(), 'utf8'));
  const text = JSON.stringify(library);
  assert.ok(text.includes('walk'), text.slice(0, 300));
  assert.equal(library.resource_packages.find((pkg) => pkg.name === name)?.enabled, false, text.slice(0, 300));
  await page.context().close();
});
