// What a new user meets in the first hour on Linux, in a real browser: an
// address typed without its secret, the set-up of the AI editing environment
// with python3 and FFmpeg already on the machine and nothing offered by the
// service, and the prompt that stands in for the file dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
        'GET /api/app/layout-runtime': { json: { enabled: false } },
      },
    },
  });
});
after(async () => { await env?.stop(); });

test('the address without its secret names the full address to use, not a restart', async () => {
  const page = await env.newPage();
  await page.goto(`http://127.0.0.1:${env.port}/`);
  const told = page.getByText('请使用启动时打印的完整地址（含 #secret=…）', { exact: false }).first();
  await told.waitFor({ timeout: 30000 });
  const text = await told.textContent();
  assert.doesNotMatch(text, /请重启软件/);
  await page.context().close();
});

test('with python3 and FFmpeg on the machine the environment is usable, each step saying what it is for', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  const pill = page.getByRole('button', { name: 'AI 剪辑环境 可以使用' });
  await pill.waitFor({ timeout: 30000 });
  await pill.click();
  const dialog = page.getByRole('dialog', { name: '配置 AI 剪辑环境' });
  const row = (step) => dialog.locator(`[data-step="${step}"]`);
  await row('aiRuntime').getByText('已完成').waitFor();
  assert.match(await row('aiRuntime').textContent(), /必需使用本机的 python3（\/.+python3），无需下载/);
  await row('ffmpeg').getByText('已完成').waitFor();
  assert.match(await row('ffmpeg').textContent(), /必需分析、裁剪和处理视频素材；本机已有 FFmpeg 时直接使用/);
  for (const step of ['layout', 'presets']) {
    assert.match(await row(step).textContent(), /可选 · 青禾服务.*从青禾服务下载；没有它也能生成草稿/);
  }
  await dialog.getByText('生成草稿所需的组件已就绪；2 项可选组件未安装（来自青禾服务，可稍后安装）').waitFor();

  // The service offers nothing: the optional steps fail, and the home still
  // does not call the environment incomplete.
  await dialog.getByRole('button', { name: '安装缺失组件' }).click();
  await row('layout').getByText('失败').waitFor({ timeout: 60000 });
  await dialog.getByRole('button', { name: '重试失败' }).waitFor({ timeout: 60000 });
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'AI 剪辑环境 可以使用' }).waitFor();
  await page.context().close();
});

test('the path prompt of the web host says folders are taken too', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '爆款模板', exact: true }).click();
  await page.getByRole('tab', { name: '本地模板' }).click();
  await page.getByRole('button', { name: '添加模板' }).first().click();
  const dialog = page.getByRole('dialog', { name: '添加爆款模板' });
  await dialog.getByRole('button', { name: '选择 ZIP 或文件夹' }).click();
  const prompt = page.locator('.path-prompt');
  assert.equal(await prompt.locator('.modal-subtitle').textContent(), '每行一个路径，支持 .zip 文件或文件夹');
  await prompt.getByRole('button', { name: '取消' }).click();
  await page.context().close();
});

test('a preset folder without the preset tree is refused in the separators of this machine', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('.card', { hasText: '剪映路径设置' }).getByRole('button', { name: '设置' }).click();
  const dialog = page.getByRole('dialog', { name: '剪映路径设置' });
  const section = dialog.getByRole('region', { name: '预设保存位置' });
  await section.getByRole('textbox', { name: '预设保存位置' }).fill(env.dataRoot);
  await section.getByRole('button', { name: '保存', exact: true }).click();
  await page.getByText('未检测到剪映组合预设目录，请选择包含 Combination/Presets 的剪映预设根目录，或直接选择 Combination/Presets。')
    .first().waitFor({ timeout: 30000 });
  await page.context().close();
});
