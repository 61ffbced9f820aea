import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root, startEnvironment } from './harness.mjs';

// exp 4102444800 (2100-01-01): valid for the whole test.
const token = 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzaGFyZSIsImV4cCI6NDEwMjQ0NDgwMH0.c2ln';
const profile = { user: { id: 'share-user', phone: '13800000001', invite_code: '' } };

// The session key lives under XDG_CONFIG_HOME: keep it out of the real home.
const configHome = mkdtempSync(join(tmpdir(), 'tarvo-e2e-config-'));
process.env.XDG_CONFIG_HOME = configHome;

let env;
let work;
let preset;
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tarvo-share-e2e-'));
  // A preset as JianyingPro keeps it: its photo lies in the store's shared Resources folder.
  preset = join(work, 'Combination', 'Presets', '旅行片头');
  mkdirSync(join(preset, 'preset_draft'), { recursive: true });
  mkdirSync(join(work, 'Combination', 'Resources', 'img'), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=green:s=1280x720', '-frames:v', '1',
    join(work, 'Combination', 'Resources', 'img', 'cover.png')]);
  const draft = JSON.parse(readFileSync(
    join(root, '..', 'shared', 'fixtures', 'real-drafts', 'jy590-photo-group-anim', 'draft_content.json'), 'utf8'));
  for (const video of draft.materials.videos) video.path = 'C:/Users/u/Combination/Resources/img/cover.png';
  writeFileSync(join(preset, 'preset_draft', 'draft_content.json'), JSON.stringify(draft));
  writeFileSync(join(preset, 'notes.txt'), 'cover: Resources/img/cover.png');
  env = await startEnvironment({
    scenario: {
      routes: {
        'POST /api/auth/sms/send-code': { json: { success: true, cooldown_seconds: 60 } },
        'POST /api/auth/sms/login': { json: { access_token: token, ...profile } },
        'GET /api/auth/me': { json: profile },
      },
    },
  });
});
after(async () => {
  await env?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
  rmSync(configHome, { recursive: true, force: true });
});

async function signIn(page) {
  await page.getByRole('button', { name: '我的' }).click();
  await page.getByLabel('手机号').fill('13800000001');
  await page.getByRole('button', { name: '获取验证码' }).click();
  await page.getByText(/^验证码已发送/).waitFor();
  await page.getByLabel('验证码').fill('1234');
  await page.getByRole('checkbox').check();
  await page.getByRole('button', { name: '登录 / 注册' }).click();
  await page.getByText('用户信息').waitFor();
}

const ipc = (name, args) => fetch(`http://127.0.0.1:${env.port}/ipc/${name}`, {
  method: 'POST', headers: { 'X-Tarvo-Secret': env.secret }, body: JSON.stringify(args),
});

test('a template folder is packed and tested from the template test tool', async () => {
  const drafts = join(work, 'JianyingPro Drafts');
  mkdirSync(drafts, { recursive: true });
  assert.equal((await ipc('save_client_setting', { key: 'korrindo.draftOutputDir', value: drafts, onlyIfMissing: false })).status, 200);
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置', exact: true }).first().click();
  await page.getByRole('button', { name: '展开' }).click();
  await page.locator('.tool-row', { hasText: '模板测试工具' }).getByRole('button', { name: '打开' }).click();
  const dialog = page.getByRole('dialog', { name: '模板测试工具' });
  await dialog.getByRole('textbox', { name: '模板文件夹' }).fill(preset);
  await dialog.getByRole('button', { name: '生成 zip' }).click();
  const packed = dialog.getByRole('status', { name: '打包结果' });
  await packed.getByText('zip 已生成', { exact: true }).waitFor({ timeout: 60000 });
  await packed.getByText('已复制资源 1 / 引用资源 1').waitFor();
  const zip = join(work, 'Combination', 'Presets', '旅行片头.zip');
  assert.ok(existsSync(zip));
  // The packed ZIP became the test path.
  assert.equal(await dialog.getByLabel('测试模板路径').inputValue(), zip);
  await dialog.getByRole('button', { name: '生成测试草稿' }).click();
  const result = dialog.getByRole('status', { name: '测试结果' });
  await result.getByText('测试草稿已生成', { exact: true }).waitFor({ timeout: 60000 });
  await result.getByText('旅行片头').waitFor();
  // The drafts folder holds the test draft (beside the drafts root's own files).
  const made = readdirSync(drafts, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
  assert.equal(made.length, 1, made.join(','));
  assert.ok(made[0].startsWith('tarvo_test_旅行片头_'), made[0]);
  assert.ok(existsSync(join(drafts, made[0], 'draft_content.json')));
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('Failed to load resource')), []);
  await page.context().close();
});

test('a signed-in user shares a preset folder from the share screen', async () => {
  const page = await env.newPage();
  await page.goto(env.url);
  await signIn(page);
  await page.getByRole('button', { name: '分享青禾' }).click();
  await page.getByText('还没有上传记录。').waitFor();
  await page.getByRole('button', { name: '选择预设文件夹' }).click();
  const prompt = page.locator('.path-prompt');
  await prompt.getByLabel('路径').fill(preset);
  await prompt.getByRole('button', { name: '确定' }).click();
  await page.locator('.share-chosen').getByText('旅行片头').waitFor();
  const noteBox = page.getByPlaceholder('可选：简单说明上传的批预设适合什么场景');
  await noteBox.fill('适合旅行开场');
  await page.getByRole('checkbox').check();
  // A visit to another screen keeps what was chosen and typed.
  await page.getByRole('button', { name: '首页' }).first().click();
  await page.getByRole('button', { name: '分享青禾' }).click();
  await page.locator('.share-chosen').getByText('旅行片头').waitFor();
  assert.equal(await noteBox.inputValue(), '适合旅行开场');
  assert.ok(await page.getByRole('checkbox').isChecked());
  await page.getByRole('button', { name: '提交上传' }).click();
  await page.getByText('已上传 1 个，等待管理员整理采用。').waitFor({ timeout: 60000 });

  // The records are read again: the new upload shows with its originality mark.
  const records = page.getByRole('region', { name: '我的上传记录' });
  await records.getByText('旅行片头.zip').waitFor();
  await records.getByText(/原创声明/).waitFor();
  await records.getByText('已上传').waitFor();
  await records.getByText('1 条记录').waitFor();
  // The light package stays in the share uploads folder.
  const uploads = readdirSync(join(env.dataRoot, 'presets', 'share_uploads'));
  assert.equal(uploads.length, 1);
  assert.match(uploads[0], /^share_\d+\.zip$/);
  // It carries a light JPEG in place of the photo, and the draft points at it.
  const listing = JSON.parse(execFileSync('python3', ['-c', [
    'import json, sys, zipfile',
    'z = zipfile.ZipFile(sys.argv[1])',
    'd = json.loads(z.read("旅行片头/preset_draft/draft_content.json"))',
    'print(json.dumps({"names": sorted(z.namelist()), "paths": sorted({v["path"] for v in d["materials"]["videos"]})}))',
  ].join('\n'), join(env.dataRoot, 'presets', 'share_uploads', uploads[0])], { encoding: 'utf8' }));
  assert.equal(listing.paths.length, 1);
  assert.match(listing.paths[0], /^Resources\/[0-9a-f]{32}\d+\.jpg$/);
  assert.ok(listing.names.includes(`旅行片头/${listing.paths[0]}`), listing.names.join(','));
  assert.equal(listing.names.filter((n) => n.endsWith('.png')).length, 0);
  assert.deepEqual(page.consoleErrors.filter((text) => !text.includes('Failed to load resource')), []);
  await page.context().close();
});
