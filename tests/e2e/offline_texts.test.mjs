// With every outside service unreachable (a closed loopback port), each screen
// still speaks Chinese: what failed is said in a Chinese sentence, and the
// transport's own words only ever follow one, in brackets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { freePort, startEnvironment } from './harness.mjs';

let env;
before(async () => {
  const closed = `http://127.0.0.1:${await freePort()}`;
  env = await startEnvironment({
    clientEnv: { TARVO_WEB_SERVICE_ORIGIN: closed, TARVO_PRESET_DOWNLOAD_ORIGIN: closed, TARVO_AI_SERVICE_ORIGIN: closed },
  });
});
after(async () => { await env?.stop(); });

// Latin words a Chinese screen may show: product and format names, and the
// abbreviations the user knows them by.
const ALLOWED = new Set([
  'Tarvo', 'AI', 'Agent', 'API', 'FFmpeg', 'Python', 'MP4', 'SRT', 'ZIP', 'zip', 'JSON', 'SHA256', 'HTTP', 'ASR',
  'Pexels', 'Minimax', 'Windows', 'macOS', 'Linux', 'PNG', 'JPG', 'GIF', 'MB', 'GB', 'KB', 'TVB', 'vivi', 'ID', 'Key',
  'KEY', 'URL', 'LLM', 'TTS', 'Skill', 'SKILL', 'BGM', 'Codex', 'Claude', 'Code', 'Cursor', 'Tab', 'Enter', 'Esc',
  'Ctrl', 'Shift', 'Alt', 'Cmd', 'v', 'QR',
]);

// The Latin words outside the allow-list, after what may hold any text:
// bracketed details that follow a Chinese sentence, paths and file names,
// addresses, and codes with digits in them.
function strayWords(text) {
  const stray = new Set();
  for (const line of text.split('\n')) {
    const cleaned = line
      .replace(/[\u4e00-\u9fff][^（\n]*（[^）]*）/g, (m) => m.slice(0, m.indexOf('（')))
      .replace(/https?:\/\/\S+/g, ' ')
      .replace(/\S*[\\/]\S*/g, ' ')
      .replace(/\S+\.[A-Za-z0-9]{2,4}\b/g, ' ');
    for (const word of cleaned.match(/[A-Za-z][A-Za-z0-9_-]*/g) ?? []) {
      if (/\d/.test(word) || ALLOWED.has(word)) continue;
      stray.add(word);
    }
  }
  return [...stray];
}

// The visible text once the screen's requests have failed and settled: the
// same for a second and a half, however long a slow machine takes to get there.
async function screenText(page) {
  await page.waitForLoadState('networkidle').catch(() => {});
  const read = () => page.evaluate(() => document.body.innerText);
  let text = await read();
  for (let still = Date.now(), deadline = still + 30000; Date.now() - still < 1500;) {
    assert.ok(Date.now() < deadline, `the screen never settled: ${text}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
    const now = await read();
    if (now !== text) [text, still] = [now, Date.now()];
  }
  return text;
}

test('every screen, with the services down, shows no English of its own', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  const rail = page.getByRole('navigation', { name: '导航' });
  await rail.getByRole('button', { name: '首页' }).waitFor();
  const found = {};
  const railPages = ['首页', 'AI 剪辑', '爆款模板', '素材库', '在线预设', '本地预设', '设置', '我的', '分享青禾', '更新'];
  for (const name of railPages) {
    await rail.getByRole('button', { name }).first().click();
    const stray = strayWords(await screenText(page));
    if (stray.length) found[name] = stray;
  }
  for (const hash of ['#cover-templates/all', '#layout-resources/all']) {
    await page.evaluate((h) => { window.location.hash = h; }, hash);
    const stray = strayWords(await screenText(page));
    if (stray.length) found[hash] = stray;
  }
  // The environment set-up on the home screen reaches the service for each step.
  await rail.getByRole('button', { name: '首页' }).first().click();
  await page.getByRole('button', { name: /^AI 剪辑环境/ }).click();
  const dialog = page.getByRole('dialog', { name: '配置 AI 剪辑环境' });
  const install = dialog.getByRole('button', { name: '安装缺失组件' });
  if (await install.isEnabled()) await install.click();
  await dialog.getByText('失败').first().waitFor({ timeout: 60000 }).catch(() => {});
  const stray = strayWords(await screenText(page));
  if (stray.length) found['AI 剪辑环境'] = stray;
  assert.deepEqual(found, {});
  await page.context().close();
});

test('the scan keeps a bracketed transport detail and refuses a bare English message', () => {
  assert.deepEqual(strayWords('下载更新包失败：网络连接失败（error sending request for url (https://a.test/app/x.exe)）'), []);
  assert.deepEqual(strayWords('加载失败：error sending request'), ['error', 'sending', 'request']);
  assert.deepEqual(strayWords('API https://a.test returned 502'), ['returned']);
  assert.deepEqual(strayWords('青禾 Tarvo 读取 C:\\data\\draft_content.json 和 cover.png'), []);
});

test('an online list the service does not give reads the same on every screen, with 重试', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  const rail = page.getByRole('navigation', { name: '导航' });
  const screens = [
    ['爆款模板', null, '模板加载失败，请检查网络后重试。'],
    ['AI 剪辑', '在线模板', '模板加载失败，请检查网络后重试。'],
    ['在线预设', null, '预设加载失败，请检查网络后重试。'],
  ];
  for (const [name, tab, text] of screens) {
    await rail.getByRole('button', { name }).first().click();
    if (tab) await page.getByRole('tab', { name: tab }).click();
    await page.getByText(text).waitFor();
    // Never the empty list's "nothing published yet".
    assert.equal(await page.getByText('暂无在线视频模板，后台上传发布后会展示在这里。').count(), 0);
    await page.getByRole('button', { name: '重试' }).click();
    await page.getByText(text).waitFor();
  }
  await page.context().close();
});
