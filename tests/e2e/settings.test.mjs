// The settings screen end to end: every card opens and its action gets its
// answer from the real client; an AI service entry is edited, its key tested
// against the fake service, and saved into agent-context.json.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startEnvironment } from './harness.mjs';

let env;
let work;

let media;

before(async () => {
  // One guide is a help page of the service, the other a real video file.
  media = mkdtempSync(join(tmpdir(), 'tarvo-e2e-guide-'));
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10:duration=1',
    '-pix_fmt', 'yuv420p', join(media, 'guide.mp4')]);
  env = await startEnvironment({
    scenario: {
      routes: {
        // The Pexels search the key test sends (TARVO_AI_SERVICE_ORIGIN points it here).
        'GET /v1/search': { json: { photos: [{ id: 1 }], total_results: 1 } },
        'GET /api/app-config': { json: { app: {
          setting_help_video_url: '{{origin}}/help/settings',
          ai_editing_help_video_url: '{{origin}}/media/guide.mp4',
        } } },
        'GET /help/settings': { text: '<html><body>帮助</body></html>', content_type: 'text/html; charset=utf-8' },
        'GET /media/guide.mp4': { file: join(media, 'guide.mp4') },
      },
    },
  });
  work = join(dirname(env.dataRoot), 'work');
  mkdirSync(work, { recursive: true });
});
after(async () => {
  await env?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

async function openSettings(page) {
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.getByText('目录、缓存、更新和安装选项会集中放在这里。').waitFor();
}

const card = (page, title) => page.locator(`[data-card="${title}"]`);
const notice = (page, text) => page.locator('.dock-notice', { hasText: text }).waitFor();
const error = (page, text) => page.locator('.dock-error', { hasText: text }).waitFor();

/** Drops text onto an element the way a browser delivers a dropped path. */
async function dropText(page, selector, text) {
  const transfer = await page.evaluateHandle((value) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', value);
    return dt;
  }, text);
  await page.dispatchEvent(selector, 'drop', { dataTransfer: transfer });
}

test('every card of the settings screen opens and its action is answered', async () => {
  const page = await env.newPage();
  await openSettings(page);

  // Folders: a JianyingPro root is located down to its preset folder.
  const drafts = join(work, 'drafts');
  const jianying = join(work, 'JianyingPro');
  mkdirSync(drafts, { recursive: true });
  mkdirSync(join(jianying, 'Combination', 'Presets'), { recursive: true });
  const paths = card(page, '剪映路径设置');
  await paths.getByText('待完善').waitFor();
  await paths.getByRole('button', { name: '设置' }).click();
  let dialog = page.getByRole('dialog', { name: '剪映路径设置' });
  const draftsBox = dialog.getByRole('textbox', { name: '草稿保存位置' });
  const saveDrafts = () => dialog.getByRole('region', { name: '草稿保存位置' }).getByRole('button', { name: '保存', exact: true }).click();
  // A relative path and a file are refused and nothing is saved.
  await draftsBox.fill('剪映草稿');
  await saveDrafts();
  await error(page, '剪映草稿目录必须是完整路径（以 / 开头），请粘贴完整的文件夹路径。');
  const file = join(work, '草稿.txt');
  writeFileSync(file, 'x');
  await draftsBox.fill(file);
  await saveDrafts();
  await error(page, `剪映草稿目录不是文件夹：${file}，请填写文件夹的路径。`);
  // A missing folder is made only when the user says so.
  const later = join(work, 'later', '草稿');
  await draftsBox.fill(later);
  await saveDrafts();
  const ask = page.getByRole('dialog', { name: '剪映草稿目录不存在' });
  await ask.getByRole('button', { name: '取消' }).click();
  assert.equal(existsSync(later), false);
  await saveDrafts();
  await ask.getByRole('button', { name: '创建并保存' }).click();
  await notice(page, '剪映草稿目录已保存。');
  assert.ok(existsSync(later));

  await draftsBox.fill(`  ${drafts} `);
  await saveDrafts();
  await notice(page, '剪映草稿目录已保存。');
  // Only one folder set: still incomplete.
  assert.equal(await paths.locator('.pill').textContent(), '待完善');
  await dialog.getByRole('textbox', { name: '预设保存位置' }).fill(join(work, 'nowhere'));
  await dialog.getByRole('region', { name: '预设保存位置' }).getByRole('button', { name: '保存', exact: true }).click();
  await error(page, '未检测到剪映组合预设目录');
  await dialog.getByRole('textbox', { name: '预设保存位置' }).fill(jianying);
  await dialog.getByRole('region', { name: '预设保存位置' }).getByRole('button', { name: '保存', exact: true }).click();
  await notice(page, '已自动定位到剪映组合预设目录，并重新扫描。');
  assert.equal(await dialog.getByRole('textbox', { name: '预设保存位置' }).inputValue(), join(jianying, 'Combination', 'Presets'));
  await dialog.getByRole('button', { name: '关闭设置' }).click();
  await paths.getByText('已设置').waitFor();

  // AI editing: the runtime rows are there.
  await card(page, '启动 AI 剪辑').getByRole('button', { name: '设置' }).click();
  dialog = page.getByRole('dialog', { name: '启动 AI 剪辑' });
  await dialog.getByRole('heading', { name: 'AI 运行环境' }).waitFor();
  await dialog.getByRole('button', { name: '关闭设置' }).click();

  // Skill extensions: the catalog lists, and two packages at once are refused.
  await card(page, '扩展功能').getByRole('button', { name: '管理' }).click();
  dialog = page.getByRole('dialog', { name: '扩展功能' });
  await dialog.locator('.extension-row').first().waitFor();
  assert.ok((await dialog.locator('.extension-row h3').allTextContents()).includes('旅游地图动画'));
  await dropText(page, '[data-testid="extension-drop-zone"]', '/tmp/a.zip\n/tmp/b.zip');
  await dialog.getByRole('alert').filter({ hasText: '每次请只拖入一个 ZIP 扩展包。' }).waitFor();
  await dropText(page, '[data-testid="extension-drop-zone"]', join(work, 'missing.zip'));
  await dialog.getByRole('alert').filter({ hasText: /^安装扩展包失败：/ }).waitFor();
  await dialog.getByRole('button', { name: '关闭扩展功能' }).click();
  await dialog.waitFor({ state: 'detached' });

  // Guide videos: a help page opens in the system browser (here: a new tab) instead of a
  // video element that could only fail; a video file plays in place, and choosing it again closes it.
  const [help] = await Promise.all([
    page.context().waitForEvent('page'),
    page.getByRole('button', { name: '剪映路径教程 (65秒)' }).click(),
  ]);
  await help.waitForURL(`${env.serviceOrigin}/help/settings`);
  await help.close();
  assert.equal(await page.locator('video').count(), 0);
  await page.getByRole('button', { name: '启动 AI 教程 (15秒)' }).click();
  await page.locator('video[data-guide="aiEditing"]').waitFor();
  // It really loads: the policy lets the service's media in.
  await page.waitForFunction(() => (document.querySelector('video[data-guide]')?.videoWidth ?? 0) === 320);
  await page.getByRole('button', { name: '启动 AI 教程 (15秒)' }).click();
  await page.locator('video').waitFor({ state: 'detached' });

  // More tools.
  const more = card(page, '更多工具');
  await more.getByRole('button', { name: '展开' }).click();
  const dark = await page.evaluate(() => document.querySelector('[data-theme]')?.getAttribute('data-theme'));
  await more.getByRole('switch').click();
  await page.waitForFunction((before) => document.querySelector('[data-theme]')?.getAttribute('data-theme') !== before, dark);

  await more.locator('.tool-row', { hasText: '缓存与临时文件' }).getByRole('button', { name: '设置' }).click();
  dialog = page.getByRole('dialog', { name: '缓存与临时文件' });
  await dialog.getByText(env.dataRoot, { exact: true }).waitFor();
  await dialog.getByRole('button', { name: '关闭设置' }).click();

  // Reset: the ticked item goes, and the answer says so.
  mkdirSync(join(env.dataRoot, 'hot-templates', 'old'), { recursive: true });
  await more.locator('.tool-row', { hasText: '重置本地数据' }).getByRole('button', { name: '打开' }).click();
  dialog = page.getByRole('dialog', { name: '重置本地数据' });
  assert.equal(await dialog.getByRole('button', { name: '准备重置' }).isDisabled(), true);
  await dialog.getByRole('checkbox', { name: '删除：已下载爆款模板' }).check();
  await dialog.getByRole('button', { name: '准备重置' }).click();
  await page.getByRole('dialog', { name: '确认重置本地数据？' }).getByRole('button', { name: '确认重置' }).click();
  await notice(page, '已重置：已下载爆款模板。');
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.equal(existsSync(join(env.dataRoot, 'hot-templates', 'old')), false);

  // Preset import: an empty drop is refused; a dropped path is answered row by row.
  await more.locator('.tool-row', { hasText: '导入剪映预设' }).getByRole('button', { name: '打开' }).click();
  dialog = page.getByRole('dialog', { name: '导入剪映预设' });
  await dialog.getByText('还没有导入记录。').waitFor();
  await dropText(page, '[data-testid="import-drop-zone"]', '  ');
  await error(page, '没有读取到导入路径');
  await dropText(page, '[data-testid="import-drop-zone"]', `"${join(work, 'no-such-preset')}"`);
  await dialog.locator('.result-row', { hasText: 'no-such-preset' }).getByText('失败').waitFor();
  await dialog.getByText('1 条记录').waitFor();
  await dialog.getByRole('button', { name: '关闭设置' }).click();
  await more.locator('.tool-row', { hasText: '导入剪映预设' }).getByText('1 条记录').waitFor();

  // Template test: the checks come before any command.
  const testRow = more.locator('.tool-row', { hasText: '模板测试工具' });
  await testRow.getByText('可测试').waitFor();
  await testRow.getByRole('button', { name: '打开' }).click();
  dialog = page.getByRole('dialog', { name: '模板测试工具' });
  await dialog.getByText(drafts, { exact: true }).waitFor();
  await dialog.getByRole('button', { name: '生成 zip' }).click();
  await error(page, '请先拖入或填写模板文件夹目录。');
  await dialog.getByRole('button', { name: '生成测试草稿' }).click();
  await error(page, '请先拖入模板 zip 或模板文件夹，或粘贴完整路径。');
  await dialog.getByRole('button', { name: '视频模板' }).click();
  await dropText(page, '[data-testid="drop-拖入模板 zip 或模板文件夹"]', join(work, 'my-template'));
  assert.equal(await dialog.getByRole('textbox', { name: '模板文件夹' }).inputValue(), join(work, 'my-template'));
  await dialog.getByRole('textbox', { name: '测试视频 MP4' }).fill(join(work, 'clip.mp4'));
  await dialog.getByRole('button', { name: '生成测试草稿' }).click();
  await error(page, '视频模板测试需要填写测试字幕 SRT。');
  await dialog.getByRole('button', { name: '关闭设置' }).click();

  // The usage notice.
  await page.getByRole('button', { name: '使用须知' }).click();
  await page.getByRole('dialog').first().waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource|NotSupportedError|play\(\)/.test(e)), []);
  await page.context().close();
});

async function readContext() {
  return JSON.parse(readFileSync(join(env.dataRoot, 'agent-context.json'), 'utf8'));
}

async function waitForContext(predicate) {
  for (let i = 0; i < 100; i++) {
    try {
      const doc = await readContext();
      if (predicate(doc)) return doc;
    } catch { /* not written yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('agent-context.json never matched');
}

test('an AI service entry is edited, tested against the service and saved for the agent', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: 'AI 剪辑' }).first().click();
  await page.getByRole('tab', { name: '剪辑设置' }).click();

  // Pexels, from the optional services dialog.
  await page.getByRole('button', { name: /可选 AI 服务接口/ }).click();
  let optional = page.getByRole('dialog', { name: '可选 AI 服务接口' });
  await optional.getByText('还没有配置自定义 AI 服务。').waitFor();
  await optional.locator('[data-service="pexels"]').getByRole('button', { name: '配置' }).click();
  let editor = page.getByRole('dialog', { name: '添加 API' });
  assert.equal(await editor.getByRole('textbox', { name: '服务名称' }).inputValue(), 'Pexels 免费商用素材 API');
  await editor.getByRole('button', { name: '测试' }).click();
  await editor.getByText('请先填写密钥后再测试。').waitFor();
  await editor.getByRole('button', { name: '保存', exact: true }).click();
  await editor.getByRole('alert').filter({ hasText: '请先填写密钥。' }).waitFor();
  const key = editor.getByLabel('密钥值');
  assert.equal(await key.getAttribute('type'), 'password');
  await key.fill('  pexels-key-123 ');
  // The refusal no longer holds once a key is there.
  await editor.getByRole('alert').filter({ hasText: '请先填写密钥。' }).waitFor({ state: 'detached' });
  await editor.getByRole('button', { name: '显示' }).click();
  assert.equal(await key.getAttribute('type'), 'text');
  await editor.getByRole('button', { name: '测试' }).click();
  await editor.getByText('Pexels 接口连通正常，但官方搜索接口当前不会严格校验密钥，无法确认密钥是否正确。').waitFor();
  await editor.getByRole('button', { name: '保存', exact: true }).click();
  await notice(page, 'AI 服务接口设置已保存。');
  // Closing the editor went back to the optional services.
  optional = page.getByRole('dialog', { name: '可选 AI 服务接口' });
  await optional.locator('[data-service="pexels"]').getByText('已填写').waitFor();

  let doc = await waitForContext((d) => (d.third_party_apis ?? []).some((e) => e.type === 'pexels'));
  const pexels = doc.third_party_apis.find((e) => e.type === 'pexels');
  assert.equal(pexels.name, 'Pexels 免费商用素材 API');
  // The file carries each entry's parameters as a key → value map, trimmed.
  assert.deepEqual(pexels.parameters, { KEY: 'pexels-key-123' });

  // A custom entry with a half-filled row is refused, then saved and deleted.
  await optional.getByRole('button', { name: '添加自定义 API' }).click();
  editor = page.getByRole('dialog', { name: '添加 API' });
  await editor.getByRole('textbox', { name: '服务名称' }).fill('Minimax 配乐');
  await editor.getByRole('textbox', { name: '参数名' }).fill('GROUP_ID');
  await editor.getByRole('button', { name: '保存', exact: true }).click();
  await editor.getByRole('alert').filter({ hasText: '请填写完整的参数名和参数值。' }).waitFor();
  await editor.getByLabel('GROUP_ID值').fill('g-1');
  await editor.getByRole('button', { name: '保存', exact: true }).click();
  optional = page.getByRole('dialog', { name: '可选 AI 服务接口' });
  await optional.getByText('自定义 API · 1 个参数').waitFor();
  await optional.locator('.service-row', { hasText: 'Minimax 配乐' }).getByRole('button', { name: '删除' }).click();
  await page.getByRole('dialog', { name: '删除 AI 服务？' }).getByText('确定删除“Minimax 配乐”吗？删除后不会再发送给 Agent。').waitFor();
  await page.getByRole('button', { name: '确认删除' }).click();
  await notice(page, '已删除 AI 服务：Minimax 配乐');
  await page.getByRole('dialog', { name: '可选 AI 服务接口' }).getByText('还没有配置自定义 AI 服务。').waitFor();
  await page.getByRole('button', { name: '关闭可选 AI 服务' }).click();

  // Speech: a clone voice switches the resource id.
  await page.getByRole('button', { name: /豆包语音 API/ }).click();
  editor = page.getByRole('dialog', { name: '添加 API' });
  await editor.getByLabel('密钥值').fill('speech-key');
  await editor.getByText('配音高级设置').click();
  await editor.getByText('当前使用：豆包 AI 音色').waitFor();
  await editor.getByRole('button', { name: '选择音色' }).click();
  const picker = page.getByRole('dialog', { name: '选择豆包音色' });
  const voiceTabs = picker.getByRole('tablist', { name: '豆包音色类型' });
  assert.equal(await voiceTabs.getByRole('tab', { name: '豆包 AI 音色', selected: true }).count(), 1);
  await voiceTabs.getByRole('tab', { name: '豆包克隆音色' }).click();
  assert.equal(await voiceTabs.getByRole('tab', { name: '豆包克隆音色', selected: true }).count(), 1);
  await picker.getByText('暂未添加克隆音色，请在下方添加。').waitFor();
  await picker.getByRole('textbox', { name: '音色名称' }).fill('我的声音');
  await picker.getByRole('textbox', { name: '音色 ID' }).fill('S_clone_1');
  await picker.getByRole('button', { name: '添加' }).click();
  await picker.locator('[data-voice="S_clone_1"]').getByRole('button', { name: '使用' }).click();
  await editor.getByText('当前使用：豆包克隆音色').waitFor();
  await editor.getByRole('button', { name: '保存', exact: true }).click();
  await notice(page, 'AI 服务接口设置已保存。');
  await page.getByRole('button', { name: /豆包语音 API/ }).locator('.editing-pill', { hasText: '已填写' }).waitFor();

  doc = await waitForContext((d) => (d.third_party_apis ?? []).some((e) => e.type === 'doubao_speech'));
  const speech = doc.third_party_apis.find((e) => e.type === 'doubao_speech');
  const params = speech.parameters;
  assert.equal(params.VOICE_ID, 'S_clone_1');
  assert.equal(params.TTS_RESOURCE_ID, 'seed-icl-2.0');
  assert.equal(doc.speech.tts.configured, true);
  await page.context().close();
});

test('the voice picker\'s tabs are one stop of the Tab key and switch with the arrow keys', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: 'AI 剪辑' }).first().click();
  await page.getByRole('tab', { name: '剪辑设置' }).click();
  await page.getByRole('button', { name: /豆包语音 API/ }).click();
  const editor = page.getByRole('dialog', { name: /API/ });
  await editor.getByText('配音高级设置').click();
  await editor.getByRole('button', { name: '选择音色' }).click();
  const picker = page.getByRole('dialog', { name: '选择豆包音色' });
  const tabs = picker.getByRole('tablist', { name: '豆包音色类型' });
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return { role: el?.getAttribute('role') ?? el?.tagName, text: el?.textContent?.trim() };
  });

  // Tab from the dialog's start reaches the selected tab, and the next Tab goes into the panel, not to the other tab.
  let seen;
  for (let i = 0; i < 10; i += 1) {
    await page.keyboard.press('Tab');
    seen = await focused();
    if (seen.role === 'tab') break;
  }
  assert.deepEqual(seen, { role: 'tab', text: '豆包 AI 音色' });
  const panel = picker.getByRole('tabpanel', { name: '豆包 AI 音色' });
  await panel.getByText('内置 AI 音色', { exact: false }).first().waitFor();

  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await focused(), { role: 'tab', text: '豆包克隆音色' });
  assert.equal(await tabs.getByRole('tab', { name: '豆包克隆音色', selected: true }).count(), 1);
  const clonePanel = picker.getByRole('tabpanel', { name: '豆包克隆音色' });
  await clonePanel.getByText('暂未添加克隆音色，请在下方添加。').waitFor();
  await clonePanel.getByRole('region', { name: '添加豆包克隆音色' }).waitFor();
  await page.keyboard.press('Tab');
  assert.notEqual((await focused()).role, 'tab');
  assert.ok(await clonePanel.evaluate((el) => el.contains(document.activeElement)));

  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(), { role: 'tab', text: '豆包克隆音色' });
  await page.keyboard.press('Home');
  assert.deepEqual(await focused(), { role: 'tab', text: '豆包 AI 音色' });
  await picker.getByRole('tabpanel', { name: '豆包 AI 音色' }).getByRole('region', { name: '添加豆包 AI 音色' }).waitFor();
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await focused(), { role: 'tab', text: '豆包克隆音色' });
  await page.context().close();
});
