import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

// exp 4102444800 (2100-01-01): valid for the whole test.
const token = 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJlMmUiLCJleHAiOjQxMDI0NDQ4MDB9.c2ln';
const profile = { user: { id: 'e2e-user', phone: '13800000000', invite_code: '' } };

// The session key lives under XDG_CONFIG_HOME: keep it out of the real home.
const configHome = mkdtempSync(join(tmpdir(), 'tarvo-e2e-config-'));
process.env.XDG_CONFIG_HOME = configHome;

let env;
before(async () => {
  env = await startEnvironment({
    scenario: {
      routes: {
        'POST /api/auth/sms/send-code': { json: { success: true, cooldown_seconds: 60 } },
        'POST /api/auth/sms/login': { json: { access_token: token, ...profile } },
        'GET /api/auth/me': { json: profile },
        'POST /api/auth/logout': { json: { success: true } },
      },
    },
  });
});
after(async () => {
  await env?.stop();
  rmSync(configHome, { recursive: true, force: true });
});

test('signs in with an SMS code and stays signed in after a reload', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '我的' }).click();
  await page.getByLabel('手机号').fill('13800000000');
  await page.getByRole('button', { name: '获取验证码' }).click();
  await page.getByText(/^验证码已发送/).waitFor();
  await page.getByRole('button', { name: /秒后重试$/ }).waitFor();
  await page.getByLabel('验证码').fill('1234');
  await page.getByRole('checkbox').check();
  await page.getByRole('button', { name: '登录 / 注册' }).click();
  await page.getByText('用户信息').waitFor();
  await page.getByText('13800000000').waitFor();

  // The token is kept natively, protected, in a file only the user can read.
  const store = join(env.dataRoot, 'client-settings.sqlite3');
  assert.equal(statSync(store).mode & 0o777, 0o600);

  // A fresh load of the page (the web host's secret rides in the address).
  await page.goto('about:blank');
  await page.goto(env.url);
  await page.getByRole('button', { name: '我的' }).click();
  await page.getByText('用户信息').waitFor();
  await page.getByText('13800000000').waitFor();
  assert.equal(await page.getByText('使用前，请先确认使用须知').count(), 0);

  await page.getByRole('button', { name: '退出登录' }).click();
  await page.getByRole('button', { name: '登录 / 注册' }).waitFor();
  await page.goto('about:blank');
  await page.goto(env.url);
  await page.getByRole('button', { name: '我的' }).click();
  await page.getByRole('button', { name: '登录 / 注册' }).waitFor();
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('Failed to load resource')), []);
  await page.context().close();
});
