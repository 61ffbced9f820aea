import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
let dir;
const draft = JSON.stringify({ canvas_config: { width: 1080, height: 1920 }, duration: 95000000, tracks: [], materials: {} });

// A local video template analysed earlier: its draft, both documents and its
// template configuration, as the library leaves them.
function placeTemplate(slug = 'demo', analysis = { duration_us: 95000000, warnings: [] }) {
  const dir = join(env.dataRoot, 'video-templates-local', slug);
  mkdirSync(join(dir, 'preset_draft'), { recursive: true });
  writeFileSync(join(dir, 'preset_draft', 'draft_content.json'), draft);
  writeFileSync(join(dir, `${slug}.template.json`), JSON.stringify({ name: '演示', ai_usage: { instructions: '通用模板' } }));
  const manifest = {
    schema_version: 1,
    template_slug: slug,
    display_name: '演示草稿模板',
    source: {
      draft_content: 'preset_draft/draft_content.json',
      source_sha256: createHash('sha256').update(draft).digest('hex'),
    },
    canvas: { width: 1080, height: 1920 },
    duration_us: 95000000,
    tracks: [{ type: 'video' }, { type: 'text' }],
    // No resources list: the check reports one warning, which never blocks a save.
    resource_package: { base_dir: 'demo' },
    assets: { music: [{ asset_ref: 'music:1', name: '轻快钢琴', duration_us: 30000000 }] },
    events: [{ event_ref: 'e1', asset_ref: 'music:1' }],
    overrides: { keep: true },
  };
  writeFileSync(join(dir, 'draft_template_manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
  writeFileSync(join(dir, 'draft_template_analysis.json'), JSON.stringify(analysis) + '\n');
  return dir;
}

const readJson = (name) => JSON.parse(readFileSync(join(dir, name), 'utf8'));

before(async () => {
  env = await startEnvironment();
  dir = placeTemplate();
});
after(async () => { await env?.stop(); });

async function openEditor(page) {
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().waitFor();
  await page.evaluate(() => { window.location.hash = '#draft-template/demo'; });
  await page.getByRole('heading', { name: '演示草稿模板' }).waitFor();
}

test('the editor loads, checks and saves a local template, and a failed save changes nothing', async () => {
  const page = await env.newPage();
  await openEditor(page);
  await page.getByText('1分35秒').waitFor();
  await page.getByText(dir, { exact: true }).waitFor();
  const usage = page.getByRole('textbox');
  assert.equal(await usage.inputValue(), '通用模板');
  // Loading is a look: the configuration and the manifest stay as stored.
  assert.equal(readJson('demo.template.json').template_kind, undefined);
  assert.equal(readJson('draft_template_manifest.json').ai_usage, undefined);

  await page.getByRole('tab', { name: '音频' }).click();
  await page.getByText('轻快钢琴').waitFor();
  await page.getByRole('tab', { name: '概览' }).click();
  await usage.fill('美食探店，字幕活泼');
  await page.getByText('未保存').waitFor();

  await page.getByRole('button', { name: '检查' }).click();
  await page.getByText('检查完成：发现 1 项需要关注。').waitFor();
  await page.getByText('manifest 没有 resource_package.resources。').waitFor();
  assert.equal(await page.getByRole('tab', { name: /分析警告/ }).getAttribute('aria-selected'), 'true');

  await page.getByRole('button', { name: '保存' }).click();
  await page.getByText('模板结构已保存。').waitFor();
  assert.equal(await page.getByText('未保存').count(), 0);
  const saved = readJson('draft_template_manifest.json');
  assert.deepEqual(saved.ai_usage, { instructions: '美食探店，字幕活泼', priority: 'user' });
  assert.equal(saved.display_name, '演示草稿模板');
  assert.deepEqual(readJson('demo.template.json').ai_usage, { instructions: '美食探店，字幕活泼', priority: 'user' });
  // The save is what marks the configuration as a replica pointing at the manifest.
  assert.equal(readJson('demo.template.json').template_kind, 'replica');

  // A template folder that takes no new file (immutable, which binds root
  // too) makes the next save fail before anything is replaced.
  const before = readFileSync(join(dir, 'draft_template_manifest.json'));
  execFileSync('chattr', ['+i', dir]);
  try {
    await page.getByRole('tab', { name: '概览' }).click();
    await usage.fill('换一个行业');
    await page.getByRole('button', { name: '保存' }).click();
    await page.getByText('写入临时文件失败：操作不被允许（Operation not permitted (os error 1)）').waitFor();
  } finally {
    execFileSync('chattr', ['-i', dir]);
  }
  assert.deepEqual(readFileSync(join(dir, 'draft_template_manifest.json')), before);
  assert.equal(await usage.inputValue(), '换一个行业');

  // A re-analysis over unsaved edits asks first, then rebuilds both documents
  // keeping the overrides and the saved usage notes.
  page.once('dialog', (dialog) => {
    assert.equal(dialog.message(), '重新分析会覆盖尚未保存的修改，确定继续吗？');
    void dialog.accept();
  });
  await page.getByRole('button', { name: '分析' }).click();
  await page.getByText('草稿已重新分析，模板资源已同步检查。').waitFor();
  const analysed = readJson('draft_template_manifest.json');
  assert.equal(analysed.template_type, 'complete_draft_template');
  assert.deepEqual(analysed.overrides, { keep: true });
  assert.equal(analysed.ai_usage.instructions, '美食探店，字幕活泼');
  assert.equal(await usage.inputValue(), '美食探店，字幕活泼');

  // Leaving with unsaved edits asks first.
  await usage.fill('再改一次');
  page.once('dialog', (dialog) => {
    assert.equal(dialog.message(), '当前修改尚未保存，确定返回吗？');
    void dialog.accept();
  });
  await page.getByRole('button', { name: '返回' }).click();
  await page.getByRole('heading', { name: 'demo' }).waitFor({ state: 'detached' });
  assert.deepEqual(page.consoleErrors.filter((e) => /Content Security Policy/i.test(e)), []);
  await page.context().close();
});

test('a template that cannot be found shows the native error', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().waitFor();
  await page.evaluate(() => { window.location.hash = '#draft-template/missing'; });
  await page.getByText('未找到本地 AI 剪辑模板：missing').waitFor();
  await page.context().close();
});

test('the warnings tab names each missing resource', async () => {
  // As the analysis leaves a resource that was gone: its path and no text.
  const missing = (path) => ({ material_id: 'm', material_bucket: 'audios', source_field: 'path', original_path: path,
    status: 'missing', missing: true, level: 'warning' });
  placeTemplate('gone', {
    duration_us: 95000000,
    warnings: [],
    resource_diagnostics: [missing('/media/gone/bgm.mp3'), missing('/media/gone/cover.png')],
  });
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().waitFor();
  await page.evaluate(() => { window.location.hash = '#draft-template/gone'; });
  await page.getByRole('tab', { name: /分析警告/ }).click();
  await page.getByText('资源文件缺失：/media/gone/bgm.mp3').waitFor();
  await page.getByText('资源文件缺失：/media/gone/cover.png').waitFor();
  assert.equal(await page.getByText('需要检查此项目').count(), 0);
  await page.context().close();
});

test('in a 420 px window every tab of the editor keeps its name on one line', async () => {
  placeTemplate('narrow');
  const page = await env.newPage({ viewport: { width: 420, height: 800 } });
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().waitFor();
  await page.evaluate(() => { window.location.hash = '#draft-template/narrow'; });
  await page.getByRole('heading', { name: '演示草稿模板' }).waitFor();
  const broken = await page.getByRole('tab').evaluateAll((tabs) => tabs.filter((tab) => {
    const range = document.createRange();
    range.selectNodeContents(tab);
    return [...range.getClientRects()].some((a, _, all) => all.some((b) => b.top >= a.bottom - 1));
  }).map((tab) => tab.textContent));
  assert.deepEqual(broken, []);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
  await page.context().close();
});
