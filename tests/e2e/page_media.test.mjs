// What the page shows of its own and of the service, in the real client: the
// pictures and the demo music the page ships, and the covers and previews of
// online templates, which are remote media, not local files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
let media;

before(async () => {
  // A landscape preview and a cover, served by the fake service at its own origin.
  media = mkdtempSync(join(tmpdir(), 'tarvo-e2e-media-'));
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=10:duration=2',
    '-pix_fmt', 'yuv420p', join(media, 'preview.mp4')]);
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=orange:size=90x160', '-frames:v', '1',
    join(media, 'cover.jpg')]);
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
        'GET /media/cover.jpg': { file: join(media, 'cover.jpg') },
        'GET /media/preview.mp4': { file: join(media, 'preview.mp4') },
      },
      hot_templates: {
        items: [
          { slug: 'remote', name: '远程模板', orientation: 'landscape',
            cover_url: '{{origin}}/media/cover.jpg', preview_url: '{{origin}}/media/preview.mp4' },
          { slug: 'bare', name: '无封面模板' },
        ],
        category_options: [],
      },
    },
  });
});
after(async () => {
  await env?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

// Every address of the page's own files, with the type it must come as.
const SHIPPED = [
  ['/icon.png', 'image/png'],
  ['/pellorilogo.png', 'image/png'],
  ['/tarvo-banner.gif', 'image/gif'],
  ['/tarvo-hero.jpg', 'image/jpeg'],
  ['/background.jpg', 'image/jpeg'],
  ['/ai-recommended-themes/ai-standard-hei.png', 'image/png'],
  ['/ai-recommended-themes/ai-standard-song.png', 'image/png'],
  ['/ai-recommended-themes/ai-zhixin.png', 'image/png'],
  ['/ai-recommended-themes/ai-youqiti.png', 'image/png'],
  ['/preview-audio/tarvo-preview-demo.mp3', 'audio/mpeg'],
];

test('the page ships its own pictures and demo music, and they decode', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  const answers = await page.evaluate(async (list) => {
    const out = [];
    for (const [path, type] of list) {
      const response = await fetch(path);
      const body = await response.blob();
      let decoded = null;
      if (type.startsWith('image/')) {
        decoded = await new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(img.naturalWidth > 0 && img.naturalHeight > 0);
          img.onerror = () => resolve(false);
          img.src = path;
        });
      } else {
        decoded = await new Promise((resolve) => {
          const audio = new Audio();
          audio.onloadedmetadata = () => resolve(audio.duration > 1);
          audio.onerror = () => resolve(false);
          audio.src = path;
        });
      }
      out.push([path, response.status, response.headers.get('content-type'), body.size > 0, decoded]);
    }
    return out;
  }, SHIPPED);
  assert.deepEqual(answers, SHIPPED.map(([path, type]) => [path, 200, type, true, true]));

  // The rail carries the icon, the wide rail the word mark, and home its banner.
  for (const selector of ['.rail-icon', '.rail-wordmark', '.home-banner img']) {
    await page.waitForFunction((s) => (document.querySelector(s)?.naturalWidth ?? 0) > 0, selector);
  }
});

test('hot templates load covers and previews from the service, and the enlarged preview fits a landscape video whole', async () => {
  const page = await env.newPage({ viewport: { width: 660, height: 655 } });
  await page.goto(env.url);
  await page.getByRole('button', { name: '爆款模板' }).first().click();
  const remote = page.locator('.hot-card', { hasText: '远程模板' });
  const bare = page.locator('.hot-card', { hasText: '无封面模板' });
  await remote.waitFor();
  // The web address is used as it is (not sent through the local file route), and the policy lets it in.
  const cover = await remote.locator('img').first().evaluate(async (img) => {
    await img.decode().catch(() => undefined);
    return { src: img.getAttribute('src'), width: img.naturalWidth };
  });
  assert.deepEqual(cover, { src: `${env.serviceOrigin}/media/cover.jpg`, width: 90 });
  // Without a cover the card shows the shipped fall-back picture.
  const fallback = await bare.locator('img').first().evaluate(async (img) => {
    await img.decode().catch(() => undefined);
    return { src: img.getAttribute('src'), width: img.naturalWidth };
  });
  assert.equal(fallback.src, '/background.jpg');
  assert.ok(fallback.width > 0);
  // A landscape template gets a landscape frame, one without an orientation a portrait one.
  const frames = await page.locator('.hot-cover').evaluateAll((covers) =>
    covers.map((c) => c.getBoundingClientRect().width / c.getBoundingClientRect().height),
  );
  assert.equal(frames.length, 2);
  assert.ok(Math.abs(frames[0] - 16 / 9) < 0.03 && Math.abs(frames[1] - 9 / 16) < 0.03, `frames ${frames}`);

  await remote.getByRole('button', { name: '放大预览：远程模板' }).click();
  const dialog = page.getByRole('dialog', { name: '远程模板' });
  await dialog.waitFor();
  await page.waitForFunction(() => (document.querySelector('.template-preview video')?.videoWidth ?? 0) === 640);
  assert.equal(await dialog.getByText('视频暂时无法播放，请稍后重试。').count(), 0);
  // 660 wide: the frame is 612 × 344 (16:9), and the dialog is 16 px wider, so nothing is cut.
  const boxes = await page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const modal = box(document.querySelector('.template-preview'));
    const video = box(document.querySelector('.template-preview video'));
    return { modal: [modal.left, modal.right, modal.width], video: [video.left, video.right, video.width, video.height] };
  });
  assert.equal(Math.round(boxes.video[2]), 612);
  assert.equal(Math.round(boxes.video[3]), 344);
  assert.equal(Math.round(boxes.modal[2]), 628);
  assert.ok(boxes.video[0] >= boxes.modal[0] && boxes.video[1] <= boxes.modal[1]);
  // The title row holds the name and 关闭预览; 模板说明 sits below the video, inside the dialog.
  const row = await page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const dialog = document.querySelector('.template-preview');
    const help = [...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === '模板说明');
    return {
      header: [...dialog.querySelectorAll('.modal-header button')].map((b) => b.textContent.trim() || b.getAttribute('aria-label')),
      help: { top: box(help).top, bottom: box(help).bottom, right: box(help).right },
      video: box(dialog.querySelector('video')).bottom,
      modal: { right: box(dialog).right, bottom: box(dialog).bottom },
    };
  });
  assert.deepEqual(row.header, ['关闭预览']);
  assert.ok(row.help.top >= row.video && row.help.bottom <= row.modal.bottom && row.help.right <= row.modal.right,
    JSON.stringify(row));
  // A click on the backdrop closes it, and the focus is back on the pill that opened it.
  await page.mouse.click(4, 4);
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '放大预览：远程模板');

  // A 660-wide window shows more than two template cards in a row.
  const tops = await page.locator('.hot-card').evaluateAll((cards) => cards.map((c) => Math.round(c.getBoundingClientRect().top)));
  assert.equal(new Set(tops).size, 1);
  const width = await remote.evaluate((c) => c.getBoundingClientRect().width);
  assert.ok(width < 160, `a card is ${width} px wide`);
  assert.deepEqual(page.consoleErrors.filter((text) => /Content Security Policy|403/.test(text)), []);
});
