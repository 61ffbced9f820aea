import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnvironment } from './harness.mjs';

const installer = 'https://download.tarvo.korrindo.com/app/Tarvo-0.2.36-setup.exe';
let env;
before(async () => {
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/update': {
          json: {
            enabled: true,
            notes: ['更快的素材搜索', '修复若干问题'],
            downloads: {
              windows: { version: '0.2.36', url: installer, file_name: 'Tarvo-0.2.36-setup.exe', sha256: 'ab'.repeat(32), size_bytes: 1024 },
            },
          },
        },
      },
    },
  });
});
after(async () => { await env?.stop(); });

// The page only offers installers for the platform it runs on, which the
// client reports as linux here: the test stands in for a Windows client by
// answering the platform question itself.
const windowsAgent = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';
async function asWindowsClient(page) {
  await page.route('**/ipc/get_runtime_platform', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"arch":"x86_64","platform":"windows"}' }));
}

test('an available update is offered and its download failure is shown', async () => {
  const page = await env.newPage({ userAgent: windowsAgent });
  await asWindowsClient(page);
  await page.goto(env.url);
  // The prompt opens over whatever screen is shown.
  await page.getByText('发现新版本 v0.2.36').first().waitFor();
  await page.getByText('- 更快的素材搜索').waitFor();
  await page.getByRole('button', { name: '稍后提醒' }).first().click();
  // The rail keeps the mark of the update that was put off.
  await page.getByRole('navigation').getByRole('button', { name: '更新' }).getByTestId('update-mark').waitFor();
  await page.getByRole('button', { name: '更新' }).first().click();
  await page.getByText('当前版本 v0.2.35').first().waitFor();
  await page.getByRole('button', { name: '下载更新' }).click();
  // No network here: the native download fails and says why.
  await page.getByText(/^下载更新包失败：网络连接失败（error sending request for url \(/).waitFor({ timeout: 60000 });
  assert.ok(true);
  await page.context().close();
});

test('on Linux no installer is offered, and the screen says this platform has no automatic update', async () => {
  const page = await env.newPage({ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0' });
  await page.goto(env.url);
  await page.getByRole('button', { name: '更新' }).first().click();
  // The service offers 0.2.36 for Windows only: never "已是最新版本" here.
  await page.getByText('当前版本 v0.2.35。已发布新版本 v0.2.36，本平台没有自动更新，请更新源码后重新构建。').waitFor();
  assert.equal(await page.getByText('已是最新版本').count(), 0);
  assert.equal(await page.getByLabel('已是最新版本').count(), 0);
  assert.equal(await page.getByTestId('update-mark').count(), 0);
  await page.context().close();
});
