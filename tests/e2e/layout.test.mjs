import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
before(async () => {
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
      },
      // The fake service builds the package now; large enough to show progress.
      layout_package: { version: '1.0.0', padding_bytes: 24 * 1024 * 1024 },
    },
  });
});
after(async () => {
  await env?.stop();
});

const readJson = (...parts) => JSON.parse(readFileSync(join(env.dataRoot, ...parts), 'utf8'));

test('the environment set-up installs the layout package with progress, and the layout screen saves metadata', async () => {
  const page = await env.newPage();
  await page.addInitScript(() => {
    window.progressLines = [];
    new MutationObserver(() => {
      const text = document.querySelector('.dock-progress')?.textContent;
      if (text && window.progressLines.at(-1) !== text) window.progressLines.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(env.url);

  // python3 and FFmpeg are on the machine: only the service's steps are left.
  await page.getByRole('button', { name: 'AI 剪辑环境 可以使用' }).click();
  const dialog = page.getByRole('dialog', { name: '配置 AI 剪辑环境' });
  const row = (step) => dialog.locator(`[data-step="${step}"]`);
  await row('layout').getByText('未安装').waitFor();
  await dialog.getByRole('button', { name: '安装缺失组件' }).click();
  await row('layout').getByText('已完成').waitFor({ timeout: 60000 });
  await dialog.getByRole('button', { name: '重试失败' }).waitFor();

  const lines = await page.evaluate(() => window.progressLines);
  const layoutLines = lines.filter((line) => line.startsWith('下载画面版式资源包：'));
  assert.ok(layoutLines.some((line) => /MB/.test(line)), `no layout download figures in ${JSON.stringify(lines)}`);
  const manifest = readJson('layout', 'layout-package.json');
  assert.equal(manifest.package_version, '1.0.0');
  assert.equal(manifest.package, 'layout_templates');

  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('.card', { hasText: '启动 AI 剪辑' }).getByRole('button', { name: '设置' }).click();
  const settings = page.getByRole('dialog', { name: '启动 AI 剪辑' });
  await settings.locator('[data-row="layout"]').getByText('已安装').waitFor();
  await settings.getByRole('button', { name: '管理版式' }).click();

  const card = (id) => page.locator(`[data-layout-id="${id}"]`);
  await card('layout_pip_top').getByText('画中画上方').waitFor();
  await card('layout_split').getByText('双素材分屏').waitFor();
  await page.getByRole('button', { name: '重新安装' }).waitFor();

  // Disable one template: its layout.json and the index say so.
  // The box follows the saved record, so it changes once the save answers.
  await card('layout_split').getByRole('checkbox').click();
  await card('layout_split').locator('input[type="checkbox"]:not(:checked):not(:disabled)').waitFor();
  assert.equal(readJson('layout', 'layout-split', 'layout.json').enabled, false);

  // Take the other one away from the agent's automatic use.
  let agent = readJson('layout', 'layout-template-index.agent.json');
  assert.deepEqual(agent.templates.map((t) => t.layout_id), ['layout_pip_top']);
  await card('layout_pip_top').click({ button: 'right' });
  await page.getByRole('menuitem', { name: '关闭 AI 使用' }).click();
  await page.waitForFunction(() => !document.querySelector('[role="menu"]'));
  await page.getByRole('button', { name: '刷新' }).waitFor();
  for (let i = 0; i < 50; i++) {
    agent = readJson('layout', 'layout-template-index.agent.json');
    if (agent.templates.length === 0) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(agent.templates, []);
  assert.equal(readJson('layout', 'layout-pip-top', 'layout.json').ai_auto_use, false);

  // A fresh scan shows what was saved.
  await page.getByRole('button', { name: '刷新' }).click();
  await card('layout_pip_top').click({ button: 'right' });
  await page.getByRole('menuitem', { name: '开启 AI 使用' }).waitFor();
  assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
  await page.context().close();
});

test('a toggle on the layout screen keeps the occupied positions set for the template', async () => {
  // A caller that edits positions sets them through the save command.
  const ipc = async (name, args = {}) => {
    const response = await fetch(`http://127.0.0.1:${env.port}/ipc/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarvo-Secret': env.secret },
      body: JSON.stringify(args),
    });
    const text = await response.text();
    assert.equal(response.status, 200, text);
    return JSON.parse(text);
  };
  const scanned = await ipc('scan_layout_templates');
  const record = scanned.templates.find((t) => t.layout_id === 'layout_pip_top');
  assert.deepEqual(record.aroll_occupied_positions, ['top']);
  await ipc('save_layout_template_metadata', {
    layoutId: record.layout_id,
    name: record.name,
    sceneType: record.scene_type,
    orientation: record.orientation,
    templateMode: record.template_mode,
    standardSubtitleMode: record.standard_subtitle_mode,
    layoutKind: record.layout_kind,
    slotCount: record.slot_count,
    isDefault: record.is_default,
    aiAutoUse: record.ai_auto_use,
    aiUsagePriority: record.ai_usage_priority,
    materialFitNote: record.material_fit_note,
    materialOrientationRequirement: record.material_orientation_requirement,
    aiDescription: record.ai_description,
    recommendedSubtitlePosition: record.recommended_subtitle_position,
    fallbackSubtitlePosition: record.fallback_subtitle_position,
    arollOccupiedPositionsOverride: ['bottom'],
    enabled: record.enabled,
  });

  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('.card', { hasText: '启动 AI 剪辑' }).getByRole('button', { name: '设置' }).click();
  await page.getByRole('dialog', { name: '启动 AI 剪辑' }).getByRole('button', { name: '管理版式' }).click();
  const card = page.locator('[data-layout-id="layout_pip_top"]');
  const wasEnabled = await card.locator('input[type="checkbox"]').isChecked();
  await card.getByRole('checkbox').click();
  await card.locator(`input[type="checkbox"]${wasEnabled ? ':not(:checked)' : ':checked'}:not(:disabled)`).waitFor();

  const stored = readJson('layout', 'layout-pip-top', 'layout.json');
  assert.equal(stored.enabled, !wasEnabled);
  assert.deepEqual(stored.aroll_occupied_positions_override, ['bottom']);
  const index = readJson('layout', 'layout-template-index.json');
  const listed = index.templates.find((t) => t.layout_id === 'layout_pip_top');
  assert.deepEqual(listed.aroll_occupied_positions, ['bottom']);
  assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
  await page.context().close();
});
