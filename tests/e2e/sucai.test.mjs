import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

const sqlite = (db, sql) => execFileSync('sqlite3', ['-batch', db, sql], { encoding: 'utf8' });

let env;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tarvo-sucai-e2e-'));
  const shoot = join(work, 'shoot');
  mkdirSync(join(shoot, 'day2'), { recursive: true });
  const ffmpeg = (args, out) =>
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', ...args, out]);
  ffmpeg(['-i', 'testsrc=duration=2:size=160x90:rate=10', '-pix_fmt', 'yuv420p'], join(shoot, 'Beach.mp4'));
  ffmpeg(['-i', 'testsrc=size=64x36', '-frames:v', '1'], join(shoot, 'day2', 'sunset.jpg'));
  ffmpeg(['-i', 'sine=frequency=440:duration=1'], join(shoot, 'voice.wav'));
  writeFileSync(join(shoot, 'notes.txt'), 'not media');
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a library is created, filled from a folder, read by the agent and moved with its files', async () => {
  const page = await env.newPage({ permissions: ['clipboard-read', 'clipboard-write'] });
  await page.goto(env.url);
  await page.getByRole('button', { name: '素材库', exact: true }).click();
  await page.getByText('还没有素材库').waitFor();
  await page.getByRole('button', { name: '创建素材库' }).first().click();
  const create = page.getByRole('dialog', { name: '创建素材库' });
  await create.getByLabel('给素材库取个名字').fill('海边 旅行');
  await create.getByRole('button', { name: '创建并进入详情页' }).click();
  await page.getByRole('heading', { name: '海边 旅行' }).waitFor();

  await page.getByRole('button', { name: '添加素材' }).click();
  const add = page.getByRole('dialog', { name: '添加素材' });
  // The folder comes from the open dialog (the web host asks for the path).
  await add.getByRole('button', { name: '选择文件夹' }).click();
  const prompt = page.locator('.path-prompt');
  await prompt.getByLabel('路径').fill(join(work, 'shoot'));
  await prompt.getByRole('button', { name: '确定' }).click();
  await add.getByRole('button', { name: '添加素材' }).click();
  const result = page.getByRole('dialog', { name: '开始整理' });
  await result.getByText('已添加 2 个待整理素材。').waitFor();
  await result.getByRole('button', { name: '关闭素材库面板' }).click();
  await page.getByText('待整理 2 个').first().waitFor();

  // The agent reads the same database: two pending sources, fingerprints of their paths.
  const db = join(env.dataRoot, 'sucai', 'tarvo-sucai.db');
  const rows = sqlite(db, 'SELECT id, type, status, original_path FROM source_materials ORDER BY id;');
  assert.equal(rows, `src_0001|video|pending|${join(work, 'shoot', 'Beach.mp4')}\n` +
    `src_0002|image|pending|${join(work, 'shoot', 'day2', 'sunset.jpg')}\n`);

  // The agent files one material into the library and the page lists it.
  const root = sqlite(db, "SELECT root_path FROM libraries WHERE id = 'lib_001';").trim();
  mkdirSync(join(root, 'clips'), { recursive: true });
  copyFileSync(join(work, 'shoot', 'Beach.mp4'), join(root, 'clips', 'Beach.mp4'));
  sqlite(db, `UPDATE source_materials SET status = 'completed' WHERE id = 'src_0001';
    INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, analysis_status,
    created_at, updated_at) VALUES ('mat_1', 'lib_001', '${join(root, 'clips', 'Beach.mp4')}', 'clips/Beach.mp4',
    'Beach.mp4', 'video', '海边的测试画面', 'completed', 1, 2);`);
  await page.getByRole('button', { name: '刷新素材库' }).click();
  // The material table is the browser's list view.
  await page.getByTestId('sucai-browser').getByRole('button', { name: '列表' }).click();
  const row = page.locator('.sucai-table tbody tr', { hasText: 'Beach.mp4' });
  await row.getByText('海边的测试画面').waitFor();
  await row.getByText('已理解 / 待索引').waitFor();
  await page.getByText('待整理 1 个').first().waitFor();

  // The organise prompt goes to the agent with the context file naming this library.
  await page.getByRole('button', { name: '开始分析' }).click();
  await page.getByRole('dialog', { name: '开始分析' }).getByRole('button', { name: '复制提示词' }).click();
  await page.getByText('开始整理提示词已复制，可以直接粘贴给 Agent。').waitFor();
  const organise = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(organise, /^请调用 \$tarvo-sucai-skill/);
  const block = JSON.parse(organise.slice(organise.indexOf('```json\n') + 8, organise.lastIndexOf('\n```')));
  assert.equal(block.library_id, 'lib_001');
  assert.equal(block.db_path, db);
  const agentContext = JSON.parse(readFileSync(block.agent_context_file, 'utf8'));
  assert.equal(agentContext.sucai.db_path, db);
  assert.equal(agentContext.sucai.library_id, 'lib_001');
  assert.equal(agentContext.sucai.library_name, '海边 旅行');

  // The storage folder moves: the files are copied and the paths follow.
  await page.getByRole('tab', { name: '设置' }).click();
  await page.getByText('1 个素材库 / 1 个素材').waitFor();
  await page.getByRole('button', { name: '更换目录' }).click();
  const target = join(work, 'new-base');
  await prompt.getByLabel('路径').fill(target);
  await prompt.getByRole('button', { name: '确定' }).click();
  await page.getByRole('button', { name: '开始更换目录' }).click();
  await page.getByRole('dialog', { name: '确认更换保存目录？' }).getByRole('button', { name: '确认移动' }).click();
  await page.getByRole('dialog', { name: '保存目录已更新' }).waitFor();
  await page.getByTestId('sucai-base-dir').getByText(target).waitFor();
  const moved = sqlite(db, "SELECT path FROM materials WHERE id = 'mat_1';").trim();
  assert.equal(moved, join(target, '海边 旅行', 'clips', 'Beach.mp4'));
  assert.ok(existsSync(moved));
  assert.ok(existsSync(join(root, 'clips', 'Beach.mp4')), 'the old folder keeps its files');
  const storage = JSON.parse(readFileSync(join(env.dataRoot, 'sucai', 'storage.json'), 'utf8'));
  assert.equal(storage.library_base_dir, target);
  // The offline service's 404s aside, the page logged no error.
  assert.deepEqual(page.consoleErrors.filter((line) => !line.startsWith('Failed to load resource')), []);
  await page.context().close();
});
