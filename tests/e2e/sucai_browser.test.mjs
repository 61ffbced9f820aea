import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';
import { pictureFault, pictureOf, reachFault, shot } from './on_screen.mjs';

const sqlite = (db, sql) => execFileSync('sqlite3', ['-batch', db, sql], { encoding: 'utf8' });
const ffmpeg = (args, out) =>
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', ...args, out]);

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.stop();
});

test('the browser searches the library, shows thumbnails and previews a video', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '素材库', exact: true }).click();
  await page.getByText('还没有素材库').waitFor();
  await page.getByRole('button', { name: '创建素材库' }).first().click();
  const create = page.getByRole('dialog', { name: '创建素材库' });
  await create.getByLabel('给素材库取个名字').fill('旅行');
  await create.getByRole('button', { name: '创建并进入详情页' }).click();
  await page.getByRole('heading', { name: '旅行' }).waitFor();

  // The agent files a video and a picture into the library, both analysed.
  const db = join(env.dataRoot, 'sucai', 'tarvo-sucai.db');
  const root = sqlite(db, "SELECT root_path FROM libraries WHERE id = 'lib_001';").trim();
  mkdirSync(join(root, 'clips'), { recursive: true });
  const video = join(root, 'clips', 'Beach.mp4');
  const picture = join(root, 'clips', 'city.jpg');
  ffmpeg(['-i', 'testsrc=duration=3:size=320x180:rate=10', '-pix_fmt', 'yuv420p'], video);
  ffmpeg(['-i', 'testsrc=size=120x90', '-frames:v', '1'], picture);
  sqlite(db, `INSERT INTO materials (id, library_id, path, relative_path, file_name, type, duration_sec, width, height,
    orientation, summary, keywords_json, analysis_status, created_at, updated_at) VALUES
    ('mat_1', 'lib_001', '${video}', 'clips/Beach.mp4', 'Beach.mp4', 'video', 3.0, 320, 180, 'landscape',
     '海边的日落画面', '["海边","日落"]', 'completed', 1, 2),
    ('mat_2', 'lib_001', '${picture}', 'clips/city.jpg', 'city.jpg', 'image', NULL, 120, 90, 'landscape',
     '城市夜景', '["城市"]', 'completed', 1, 1);
    UPDATE libraries SET updated_at = 3;`);
  await page.getByRole('button', { name: '刷新素材库' }).click();
  const browser = page.getByTestId('sucai-browser');
  await browser.getByText('共 2 个素材').waitFor();
  await browser.getByText('暂无缩略图').first().waitFor();

  // Thumbnails come from the native job, made by the real ffmpeg.
  await page.getByRole('button', { name: '更多' }).click();
  await page.getByRole('menuitem', { name: '补全缩略图' }).click();
  const job = page.getByRole('dialog', { name: '缩略图补全完成' });
  await job.getByText('新生成 2 · 已有 0 · 失败 0').waitFor();
  await job.getByRole('button', { name: '关闭', exact: true }).click();
  const thumbs = browser.locator('img.sucai-thumb');
  await thumbs.nth(1).waitFor();
  await page.waitForFunction(() => {
    const shown = [...document.querySelectorAll('img.sucai-thumb')];
    return shown.length === 2 && shown.every((img) => img.complete && img.naturalWidth > 0);
  });
  const thumbFiles = sqlite(db, 'SELECT COUNT(*) FROM material_thumbnails;').trim();
  assert.equal(thumbFiles, '2');

  // A keyword search finds the video alone (no login: no query vector).
  await browser.getByLabel('搜索素材内容').fill('  日落 ');
  await browser.getByRole('button', { name: '搜索素材' }).click();
  await browser.getByText('找到 1 个素材').waitFor();
  await browser.getByText('当前使用关键词搜索').waitFor();
  assert.equal(await browser.locator('.sucai-grid-card').count(), 1);
  await browser.locator('.sucai-grid-card', { hasText: 'Beach.mp4' }).getByText('0:03').waitFor();

  // The preview plays the video from the library folder.
  await browser.getByRole('button', { name: '预览或拖出 Beach.mp4' }).click();
  const preview = page.getByRole('dialog', { name: 'Beach.mp4' });
  const player = preview.getByLabel('预览视频 Beach.mp4');
  await player.waitFor();
  await page.waitForFunction(() => {
    const v = document.querySelector('.sucai-preview video');
    return v && v.readyState >= 2 && v.videoWidth === 320;
  });
  assert.equal(await preview.getByText('暂时无法播放，可尝试定位原文件。').count(), 0);
  // The whole 16:9 picture: the dialog is its frame plus 18 px, and all of it is in the window.
  const boxes = await page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect().toJSON();
    return {
      modal: box(document.querySelector('.sucai-preview')),
      frame: box(document.querySelector('.sucai-preview-frame')),
      video: box(document.querySelector('.sucai-preview video')),
      window: { width: window.innerWidth, height: window.innerHeight },
    };
  });
  assert.ok(boxes.frame.width > 400, `the frame is ${boxes.frame.width} px wide`);
  assert.equal(Math.round(boxes.frame.width / boxes.frame.height * 9), 16);
  assert.equal(Math.round(boxes.modal.width), Math.round(boxes.frame.width + 18));
  assert.deepEqual([boxes.video.width, boxes.video.height], [boxes.frame.width, boxes.frame.height]);
  assert.ok(boxes.frame.left >= boxes.modal.left && boxes.frame.right <= boxes.modal.right);
  assert.ok(boxes.modal.left >= 0 && boxes.modal.right <= boxes.window.width);
  await page.keyboard.press('Escape');
  await preview.waitFor({ state: 'detached' });

  // The search is remembered for the other boxes of the session.
  await browser.getByLabel('搜索素材内容').fill('');
  await browser.getByLabel('搜索素材内容').click();
  await page.getByRole('option', { name: '日落' }).waitFor();
  assert.ok(existsSync(video), 'previewing leaves the file alone');

  // The material dialog saves corrected keywords; the native side drops the repeat.
  await page.keyboard.press('Escape');
  await browser.locator('.sucai-grid-card', { hasText: 'Beach.mp4' }).getByRole('button', { name: '编辑详情' }).click();
  const edit = page.getByRole('dialog', { name: '素材详情' });
  await edit.getByText('文件名称：Beach.mp4').waitFor();
  await edit.getByPlaceholder('多个标签可用逗号、顿号或换行分隔').fill('海边，夕阳、沙滩\n海边');
  await edit.getByRole('button', { name: '保存修改' }).click();
  await page.getByText('素材修改已保存，后续需要重新更新索引。').waitFor();
  await edit.waitFor({ state: 'detached' });
  assert.equal(
    sqlite(db, "SELECT keywords_json || ' ' || summary || ' ' || embedding_status FROM materials WHERE id = 'mat_1';").trim(),
    '["海边","夕阳","沙滩"] 海边的日落画面 pending',
  );
  // The list view shows what was saved.
  await browser.getByRole('button', { name: '列表' }).click();
  await browser.getByRole('cell', { name: '海边、夕阳、沙滩' }).waitFor();
  assert.deepEqual(page.consoleErrors.filter((line) => !line.startsWith('Failed to load resource')), []);
  await page.context().close();
});

// A landscape clip, a portrait clip under a long name, and a picture, previewed
// in a narrow and a wide window, light and dark: each shows whole in its frame,
// the dialog is that frame and its 9 px border, inside the window, and its
// actions take a press.
test('the preview shows every material whole, at any window size', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '素材库', exact: true }).click();
  await page.getByRole('button', { name: '创建素材库' }).first().click();
  const create = page.getByRole('dialog', { name: '创建素材库' });
  await create.getByLabel('给素材库取个名字').fill('画面比例');
  await create.getByRole('button', { name: '创建并进入详情页' }).click();
  await page.getByRole('heading', { name: '画面比例' }).waitFor();
  await page.context().close();

  const db = join(env.dataRoot, 'sucai', 'tarvo-sucai.db');
  const [id, root] = sqlite(db, "SELECT id || '|' || root_path FROM libraries WHERE name = '画面比例';").trim().split('|');
  mkdirSync(join(root, 'clips'), { recursive: true });
  const tallName = '竖屏口播素材——一个很长很长的文件名也不会把画面挤出窗口或者裁掉一部分.mp4';
  const files = [
    ['wide', 'wide.mp4', 'video', 640, 360, ['-i', 'testsrc=duration=2:size=640x360:rate=10', '-pix_fmt', 'yuv420p']],
    ['tall', tallName, 'video', 360, 640, ['-i', 'testsrc=duration=2:size=360x640:rate=10', '-pix_fmt', 'yuv420p']],
    ['still', 'still.jpg', 'image', 1200, 900, ['-i', 'testsrc=size=1200x900', '-frames:v', '1']],
  ];
  const rows = files.map(([key, name, type, width, height, args], i) => {
    const file = join(root, 'clips', name);
    ffmpeg(args, file);
    return `('ratio_${key}', '${id}', '${file}', 'clips/${name}', '${name}', '${type}', ${type === 'video' ? 2.0 : 'NULL'}, `
      + `${width}, ${height}, '${width > height ? 'landscape' : 'portrait'}', '比例 ${key}', '[]', 'completed', 1, ${10 + i})`;
  });
  sqlite(db, `INSERT INTO materials (id, library_id, path, relative_path, file_name, type, duration_sec, width, height,
    orientation, summary, keywords_json, analysis_status, created_at, updated_at) VALUES ${rows.join(',')};
    UPDATE libraries SET updated_at = 20 WHERE id = '${id}';`);

  for (const [width, height, theme] of [[420, 655, 'light'], [420, 655, 'dark'], [1280, 720, 'light'], [1280, 900, 'dark']]) {
    const view = await env.newPage({ viewport: { width, height } });
    await view.addInitScript((dark) => localStorage.setItem('korrindo.theme', dark), theme);
    await view.goto(env.url);
    await view.getByRole('button', { name: '素材库', exact: true }).first().click();
    await view.locator('article, li, section, div').filter({ hasText: '画面比例' })
      .filter({ has: view.getByRole('button', { name: '进入素材库' }) }).last().getByRole('button', { name: '进入素材库' }).click();
    await view.getByRole('heading', { name: '画面比例' }).waitFor();
    const browser = view.getByTestId('sucai-browser');
    await browser.getByText('共 3 个素材').waitFor();
    for (const [key, name, type] of files) {
      const at = `${key} at ${width}×${height}, ${theme}`;
      await browser.getByRole('button', { name: `预览或拖出 ${name}` }).click();
      const dialog = view.getByRole('dialog', { name });
      await dialog.waitFor();
      const picture = await pictureOf(view, `.sucai-preview ${type === 'video' ? 'video' : 'img'}`);
      // The frame follows the loaded media; give the dialog a frame to settle on.
      await view.waitForTimeout(100);
      const again = await pictureOf(view, `.sucai-preview ${type === 'video' ? 'video' : 'img'}`);
      const parts = await view.evaluate(() => {
        const box = (el) => el.getBoundingClientRect().toJSON();
        const modal = document.querySelector('.sucai-preview');
        return { modal: box(modal), frame: box(modal.querySelector('.preview-frame')),
          theme: modal.closest('[data-theme]')?.getAttribute('data-theme'),
          window: { width: innerWidth, height: innerHeight } };
      });
      assert.equal(parts.theme, theme, at);
      assert.deepEqual(picture.box, again.box, `${at}: the frame is still moving`);
      assert.equal(pictureFault(again, parts.frame), '', at);
      assert.ok(Math.abs(parts.modal.width - parts.frame.width - 18) < 1, `${at}: ${JSON.stringify(parts)}`);
      assert.ok(parts.modal.left >= 0 && parts.modal.top >= 0 && parts.modal.right <= parts.window.width
        && parts.modal.bottom <= parts.window.height, `${at}: the dialog leaves the window ${JSON.stringify(parts)}`);
      // The frame takes the room there is: the width limit or the height limit.
      assert.ok(parts.frame.width >= Math.min(600, width - 24) - 18 - 1 || parts.modal.height >= height - 24 - 2,
        `${at}: the frame is smaller than the window lets it be ${JSON.stringify(parts)}`);
      for (const label of ['定位文件', '复制路径', '删除素材', '关闭预览']) {
        assert.equal(await reachFault(dialog.getByRole('button', { name: label, exact: true })), '', `${at}: ${label}`);
      }
      await shot(view, `material-${key}-${width}x${height}-${theme}`);
      await view.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
    await view.context().close();
  }
});
