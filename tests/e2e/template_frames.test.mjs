// The template cards of 爆款模板 and AI 剪辑 and their enlarged preview, looked
// at as a user does: each cover and preview shows whole in a frame of the
// template's shape, and the preview dialog keeps its actions below the video,
// inside the window, giving the focus back to the card when it closes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';
import { pictureFault, pictureOf, reachFault, shot } from './on_screen.mjs';

let env;
let media;

const ffmpeg = (args, out) => execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', ...args, join(media, out)]);

// Each template: its shape, where it says it, and its cover's own shape
// (a 4:3 cover in a landscape frame is letterboxed, not cut).
const templates = [
  { slug: 'wide', name: '横屏模板', orientation: 'landscape', cover: 'wide.jpg', preview: 'wide.mp4', frame: 16 / 9 },
  { slug: 'tall', name: '竖屏模板', orientation: 'portrait', cover: 'tall.jpg', preview: 'tall.mp4', frame: 9 / 16 },
  { slug: 'told', name: '配置横屏', config: { orientation: 'landscape' }, cover: 'wide.jpg', preview: 'wide.mp4', frame: 16 / 9 },
  { slug: 'boxy', name: '四比三封面', orientation: 'landscape', cover: 'boxy.jpg', preview: 'wide.mp4', frame: 16 / 9 },
];
const item = (t) => ({
  slug: t.slug, name: t.name, ...(t.orientation ? { orientation: t.orientation } : {}),
  template_config: { ...t.config, text_slots: [{}] },
  cover_url: `{{origin}}/media/${t.cover}`, preview_url: `{{origin}}/media/${t.preview}`,
});

before(async () => {
  media = mkdtempSync(join(tmpdir(), 'tarvo-e2e-frames-'));
  ffmpeg(['-i', 'testsrc=size=320x180', '-frames:v', '1'], 'wide.jpg');
  ffmpeg(['-i', 'testsrc=size=180x320', '-frames:v', '1'], 'tall.jpg');
  ffmpeg(['-i', 'testsrc=size=240x180', '-frames:v', '1'], 'boxy.jpg');
  ffmpeg(['-i', 'testsrc=size=640x360:rate=10:duration=3', '-pix_fmt', 'yuv420p'], 'wide.mp4');
  ffmpeg(['-i', 'testsrc=size=360x640:rate=10:duration=3', '-pix_fmt', 'yuv420p'], 'tall.mp4');
  const routes = {
    'GET /api/app/ai-runtime': { json: { enabled: false } },
    'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
    'GET /api/video-templates': { json: { templates: templates.map(item), category_options: [] } },
  };
  for (const file of ['wide.jpg', 'tall.jpg', 'boxy.jpg', 'wide.mp4', 'tall.mp4']) {
    routes[`GET /media/${file}`] = { file: join(media, file) };
  }
  env = await startEnvironment({ scenario: { routes, hot_templates: { items: templates.map(item), category_options: [] } } });
});
after(async () => {
  await env?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

const screens = [
  { rail: '爆款模板', card: '.hot-card', ready: (page) => page.getByText(`已加载 ${templates.length} / ${templates.length} 个模板`).waitFor() },
  { rail: 'AI 剪辑', card: '.video-template-card', ready: async (page) => {
    await page.getByRole('tab', { name: '在线模板' }).click();
    await page.locator('.video-template-card').nth(templates.length - 1).waitFor();
  } },
];

async function openScreen(width, theme, screen) {
  const page = await env.newPage({ viewport: { width, height: width > 1000 ? 800 : 655 } });
  await page.addInitScript((dark) => localStorage.setItem('korrindo.theme', dark), theme);
  await page.goto(env.url);
  await page.getByRole('navigation', { name: '导航' }).getByRole('button', { name: screen.rail, exact: true }).click();
  await screen.ready(page);
  return page;
}

const ratioOf = (box) => box.width / box.height;

test('every template card shows its cover and its inline preview whole, in a frame of the template\'s shape', async () => {
  for (const screen of screens) {
    for (const width of [420, 1280]) {
      const page = await openScreen(width, 'light', screen);
      for (const t of templates) {
        const at = `${screen.rail} ${t.slug} at ${width} px`;
        const card = `${screen.card}[data-slug="${t.slug}"]`;
        const cover = await pictureOf(page, `${card} .template-card-frame img`);
        const frame = await page.locator(`${card} .template-card-frame`).evaluate((f) => f.getBoundingClientRect().toJSON());
        assert.ok(Math.abs(ratioOf(frame) - t.frame) < 0.02, `${at}: the frame is ${frame.width}×${frame.height}`);
        assert.equal(pictureFault(cover, frame), '', at);
      }
      await shot(page, `cards-${screen.rail}-${width}`);
      // The inline preview plays in the same frame, whole.
      for (const slug of ['wide', 'tall']) {
        const card = `${screen.card}[data-slug="${slug}"]`;
        await page.locator(`${card} .template-card-frame`).click({ position: { x: 10, y: 10 } });
        const video = await pictureOf(page, `${card} .template-card-frame video`);
        const frame = await page.locator(`${card} .template-card-frame`).evaluate((f) => f.getBoundingClientRect().toJSON());
        assert.equal(pictureFault(video, frame), '', `${screen.rail} ${slug} playing at ${width} px`);
      }
      await page.context().close();
    }
  }
});

// The dialog's parts, measured in the page.
const dialogParts = (page) => page.evaluate(() => {
  const box = (el) => el && el.getBoundingClientRect().toJSON();
  const dialog = document.querySelector('.template-preview');
  return {
    dialog: box(dialog),
    frame: box(dialog.querySelector('.preview-frame')),
    header: box(dialog.querySelector('.modal-header')),
    headerButtons: [...dialog.querySelectorAll('.modal-header button')].map((b) => b.getAttribute('aria-label') || b.textContent.trim()),
    help: box([...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === '模板说明')),
    window: { width: innerWidth, height: innerHeight },
    theme: dialog.closest('[data-theme]')?.getAttribute('data-theme'),
  };
});

test('the enlarged preview shows the whole video with its actions below it, and gives the focus back to the card', async () => {
  for (const screen of screens) {
    for (const [width, theme] of [[420, 'light'], [420, 'dark'], [1280, 'light'], [1280, 'dark']]) {
      const page = await openScreen(width, theme, screen);
      for (const t of templates.filter((x) => x.slug !== 'boxy')) {
        const at = `${screen.rail} ${t.slug} at ${width} px, ${theme}`;
        const pill = page.locator(`${screen.card}[data-slug="${t.slug}"]`).getByRole('button', { name: `放大预览：${t.name}`, exact: true });
        await pill.click();
        const dialog = page.getByRole('dialog', { name: t.name });
        await dialog.waitFor();
        const video = await pictureOf(page, '.template-preview video');
        const parts = await dialogParts(page);
        assert.equal(parts.theme, theme, at);
        // The whole video fills its frame, and the dialog is the frame and its 8 px border.
        assert.equal(pictureFault(video, parts.frame), '', at);
        assert.ok(Math.abs(parts.dialog.width - parts.frame.width - 16) < 1, `${at}: ${JSON.stringify(parts)}`);
        assert.ok(parts.dialog.left >= 0 && parts.dialog.top >= 0 && parts.dialog.right <= parts.window.width
          && parts.dialog.bottom <= parts.window.height, `${at}: the dialog leaves the window ${JSON.stringify(parts)}`);
        // The title row holds the name and the close button; 模板说明 sits below the video.
        assert.deepEqual(parts.headerButtons, ['关闭预览'], at);
        assert.ok(parts.help && parts.help.top >= parts.frame.bottom, `${at}: ${JSON.stringify(parts)}`);
        for (const control of [dialog.getByRole('button', { name: '关闭预览' }), dialog.getByRole('button', { name: '模板说明' })]) {
          assert.equal(await reachFault(control), '', at);
        }
        await shot(page, `preview-${screen.rail}-${t.slug}-${width}-${theme}`);
        // A press on the backdrop, beside the dialog, closes it: the focus is back on the card's pill.
        const outside = parts.dialog.top > 6 ? { x: parts.window.width / 2, y: 3 } : { x: 3, y: parts.window.height / 2 };
        await page.mouse.click(outside.x, outside.y);
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), `放大预览：${t.name}`, at);
      }
      await page.context().close();
    }
  }
});
