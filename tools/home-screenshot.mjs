// Takes the README's picture of the home: the real client (`tarvo --web`) and
// the stand-in service, in Debian's Chromium. Run from the checkout after a
// build: `node tools/home-screenshot.mjs docs/home.png`.
import { startEnvironment } from '../tests/e2e/harness.mjs';

const out = process.argv[2] ?? 'docs/home.png';
const env = await startEnvironment({
  scenario: {
    routes: {
      'GET /api/app/ai-runtime': { json: { enabled: false } },
      'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
      'GET /api/app/layout-runtime': { json: { enabled: false } },
    },
  },
});
try {
  const page = await env.newPage({ viewport: { width: 1100, height: 700 }, deviceScaleFactor: 1 });
  await page.goto(env.url);
  await page.getByRole('button', { name: /^AI 剪辑环境 (可以使用|已就绪)/ }).waitFor({ timeout: 30000 });
  // Let the banner and the fonts settle.
  await page.waitForTimeout(1500);
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await env.stop();
}
