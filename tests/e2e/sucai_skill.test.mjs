// The material skill followed word for word against the real client: the user
// adds a folder of real media to a library and copies the organise prompt; the
// agent takes the database and library from it, runs the skill's own commands
// (read out of SKILL.md, only the placeholders filled) to list, claim, file and
// fail the pending sources and to build the index, while the client searches,
// edits and holds the write lock beside it; the page then lists and finds the
// materials. When the document's commands or keys change, this follows them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { api as apiCall, ipc as ipcCall, until } from './agent_calls.mjs';
import { root, startEnvironment } from './harness.mjs';

const skillDir = join(root, 'tarvo-agent-kit', 'skills', 'tarvo-sucai-skill');
const sqlite = (db, sql) => execFileSync('sqlite3', ['-batch', db, sql], { encoding: 'utf8' }).trim();
const ffmpeg = (args, out) =>
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', ...args, out]);

// exp 4102444800 (2100-01-01): valid for the whole test.
const token = 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJlMmUiLCJleHAiOjQxMDI0NDQ4MDB9.c2ln';
const profile = { user: { id: 'e2e-user', phone: '13800000000', invite_code: '' } };
// The session key lives under XDG_CONFIG_HOME: keep it out of the real home.
const configHome = mkdtempSync(join(tmpdir(), 'tarvo-e2e-config-'));
process.env.XDG_CONFIG_HOME = configHome;

let env;
let shoot;
before(async () => {
  env = await startEnvironment({
    agentApi: true,
    scenario: {
      routes: {
        'POST /api/auth/sms/send-code': { json: { success: true, cooldown_seconds: 60 } },
        'POST /api/auth/sms/login': { json: { access_token: token, ...profile } },
        'GET /api/auth/me': { json: profile },
      },
    },
  });
  shoot = join(dirname(env.dataRoot), '拍摄 素材');
  mkdirSync(shoot, { recursive: true });
  ffmpeg(['-i', 'testsrc=duration=3:size=320x180:rate=10', '-pix_fmt', 'yuv420p'], join(shoot, 'Beach.mp4'));
  ffmpeg(['-i', 'testsrc=duration=6:size=180x320:rate=10', '-pix_fmt', 'yuv420p', '-g', '10'], join(shoot, 'long take.mp4'));
  ffmpeg(['-i', 'testsrc=size=120x90', '-frames:v', '1'], join(shoot, 'city.jpg'));
  writeFileSync(join(shoot, 'broken.mp4'), 'not a video');
});
after(async () => {
  await env?.stop();
  rmSync(configHome, { recursive: true, force: true });
});

const ipc = (name, args) => ipcCall(env, name, args);

/** The skill's fenced blocks (also those indented under a list item), each with its language. */
const blocksOf = (markdown) => [...markdown.matchAll(/^ *```(\w*)\n([\s\S]*?)^ *```$/gm)]
  .map(([, language, text]) => ({ language, text: text.trim() }));

/** The skill's fenced shell commands, by their sub-command. */
function commandsOf(markdown) {
  const commands = {};
  for (const { language, text: line } of blocksOf(markdown)) {
    if (language) continue;
    const m = line.match(/^python3 <install_dir>\/sucai_tool\.py (\w+)/);
    if (m) commands[m[1]] = line.split(/\s+/).slice(1);
  }
  return commands;
}

/** Runs one of the skill's commands with its placeholders filled (a repeated `--source <id>` takes every id). */
function run(command, values, { ok = true } = {}) {
  return new Promise((resolve, reject) => {
    const args = [];
    let sourcesGiven = false;
    for (let i = 0; i < command.length; i++) {
      if (command[i] === '--source' && Array.isArray(values['<id>'])) {
        if (!sourcesGiven) for (const id of values['<id>']) args.push('--source', id);
        sourcesGiven = true;
        i++;
        continue;
      }
      const word = command[i].replace('<install_dir>', values['<install_dir>']).replace(/^"(.*)"$/, '$1');
      args.push(word in values ? values[word] : word);
    }
    for (const word of args) assert.ok(!/^<.*>$/.test(word), `the test fills ${word}`);
    execFile('python3', args, { encoding: 'utf8' }, (err, stdout, stderr) => {
      let answer;
      try { answer = JSON.parse(stdout); } catch { return reject(new Error(`${args.join(' ')}: ${stdout}${stderr}`)); }
      if (ok && (err || answer.ok !== true)) return reject(new Error(`${args.join(' ')}: ${stdout}${stderr}`));
      return resolve(answer);
    });
  });
}

/** Another writer of the database holding the write lock for `ms` (the client's long import, say). */
function holdWriteLock(db, ms) {
  const child = spawn('python3', ['-c', [
    'import sqlite3, sys, time',
    'c = sqlite3.connect(sys.argv[1], isolation_level=None)',
    'c.execute("BEGIN IMMEDIATE")',
    'c.execute("UPDATE libraries SET description = description")',
    'print("locked", flush=True)',
    'time.sleep(float(sys.argv[2]) / 1000)',
    'c.execute("COMMIT")',
  ].join('\n'), db, String(ms)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const locked = new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return { locked, ended };
}

test('an agent follows the material skill: the pending sources become materials the page lists and finds', async () => {
  const skill = readFileSync(join(skillDir, 'SKILL.md'), 'utf8');
  const commands = commandsOf(skill);
  assert.deepEqual(Object.keys(commands).sort(), ['claim', 'fail', 'index', 'pending', 'save']);
  const planExample = JSON.parse(blocksOf(skill).find((b) => b.language === 'json').text);

  // The user: a library, a folder of media added on the page, the organise prompt copied.
  const page = await env.newPage({ permissions: ['clipboard-read', 'clipboard-write'] });
  await page.goto(env.url);
  await page.getByRole('button', { name: '素材库', exact: true }).click();
  await page.getByRole('button', { name: '创建素材库' }).first().click();
  const create = page.getByRole('dialog', { name: '创建素材库' });
  await create.getByLabel('给素材库取个名字').fill('旅行');
  await create.getByRole('button', { name: '创建并进入详情页' }).click();
  await page.getByRole('heading', { name: '旅行' }).waitFor();
  await page.getByRole('button', { name: '添加素材' }).click();
  const add = page.getByRole('dialog', { name: '添加素材' });
  await add.getByRole('button', { name: '选择文件夹' }).click();
  const prompt = page.locator('.path-prompt');
  await prompt.getByLabel('路径').fill(shoot);
  await prompt.getByRole('button', { name: '确定' }).click();
  await add.getByRole('button', { name: '添加素材' }).click();
  await page.getByRole('dialog', { name: '开始整理' }).getByText('已添加 4 个待整理素材。').waitFor();
  await page.getByRole('dialog', { name: '开始整理' }).getByRole('button', { name: '关闭素材库面板' }).click();
  await page.getByRole('button', { name: '开始分析' }).click();
  await page.getByRole('dialog', { name: '开始分析' }).getByRole('button', { name: '复制提示词' }).click();
  await page.getByText('开始整理提示词已复制，可以直接粘贴给 Agent。').waitFor();
  const organise = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(organise, /^请调用 \$tarvo-sucai-skill/);
  const given = JSON.parse(organise.slice(organise.indexOf('```json\n') + 8, organise.lastIndexOf('\n```')));

  // Section 1: the skill's folder, version, tools and routes from agent-context.json and /status.
  const context = JSON.parse(readFileSync(given.agent_context_file, 'utf8'));
  const installDir = context.skills['tarvo-sucai-skill'].install_dir;
  assert.equal(context.skills['tarvo-sucai-skill'].version, '0.2.0');
  assert.ok(existsSync(join(installDir, 'sucai_tool.py')));
  const status = await apiCall(env, 'GET', '/status');
  assert.equal(status.body.sucai_skill_dir, installDir);
  assert.equal(given.db_path, context.sucai.db_path);
  const db = given.db_path;
  const values = {
    '<install_dir>': installDir, '<db_path>': db, '<library_id>': given.library_id,
    '<agent_context_file>': given.agent_context_file,
    '<tools.ffprobe_path>': context.tools.ffprobe_path, '<tools.ffmpeg_path>': context.tools.ffmpeg_path,
  };

  // Section 4, step 1: the four pending sources, in the library's folder.
  const listed = await run(commands.pending, values);
  assert.equal(listed.library.name, '旅行');
  const byName = Object.fromEntries(listed.sources.map((s) => [s.file_name, s]));
  assert.deepEqual(Object.keys(byName).sort(), ['Beach.mp4', 'broken.mp4', 'city.jpg', 'long take.mp4']);
  // Step 2: claimed once; a second claim of the same sources takes none.
  const ids = listed.sources.map((s) => s.id);
  assert.deepEqual((await run(commands.claim, { ...values, '<id>': ids })).claimed, ids);
  assert.deepEqual((await run(commands.claim, { ...values, '<id>': ids })).claimed, []);
  assert.equal((await run(commands.pending, values)).sources.length, 0, 'claimed sources are no longer pending');

  // Step 4: one plan per source, with the example's keys.
  const plans = {
    'Beach.mp4': { transfer: 'copy', relative_path: '旅行/海边/Beach.mp4', collection: ['旅行', '海边'],
      summary: '傍晚的海边，浪花拍打沙滩', keywords: ['海边', '日落', '沙滩'] },
    'city.jpg': { transfer: 'move', relative_path: '城市/city.jpg', collection: ['城市'], summary: '城市夜景的街道',
      keywords: ['城市', '夜景'], segments: [] },
    'long take.mp4': { transfer: 'clip', start_sec: 1, end_sec: 3, relative_path: '旅行/竖屏 长镜头.mp4',
      collection: ['旅行'], summary: '竖屏的长镜头片段', keywords: ['竖屏', '长镜头'] },
  };
  const planFile = (name) => {
    const plan = { ...planExample, source_id: byName[name].id, ...plans[name] };
    if (!('start_sec' in plans[name])) delete plan.start_sec;
    const file = join(dirname(env.dataRoot), `${byName[name].id}.json`);
    writeFileSync(file, JSON.stringify(plan));
    return file;
  };
  const save = (name) => run(commands.save, { ...values, '<计划文件>': planFile(name) });
  const beach = await save('Beach.mp4');

  // Beside the client: a long write of another connection holds the lock
  // while the next save starts, and the page's searches and edits go on.
  const lock = holdWriteLock(db, 1500);
  await lock.locked;
  const [city] = await Promise.all([
    save('city.jpg'),
    (async () => {
      for (let i = 0; i < 5; i++) {
        await ipc('search_sucai_materials', { query: '海边', libraryId: given.library_id });
      }
      await ipc('update_sucai_material', { materialId: beach.material_id, summary: '傍晚的海边，浪花拍打沙滩，远处有日落',
        keywords: ['海边', '日落', '沙滩', '浪花'] });
    })(),
  ]);
  await lock.ended;
  const clip = await save('long take.mp4');
  // Step 5: a file that cannot be read is marked failed with the reason the user sees.
  await run(commands.fail, { ...values, '<id>': byName['broken.mp4'].id, '<给用户看的原因>': '文件无法解码' });

  // The rows are what the skill's tables say.
  const row = (id) => JSON.parse(sqlite(db, `SELECT json_object('path', path, 'relative_path', relative_path,
    'fingerprint', fingerprint, 'type', type, 'orientation', orientation, 'duration', duration_sec,
    'analysis', analysis_status, 'collection', (SELECT name FROM collections WHERE id = collection_id),
    'parent', (SELECT p.name FROM collections c JOIN collections p ON p.id = c.parent_id WHERE c.id = collection_id))
    FROM materials WHERE id = '${id}';`));
  const beachRow = row(beach.material_id);
  assert.equal(beachRow.relative_path, '旅行/海边/Beach.mp4');
  assert.equal(beachRow.path, join(listed.library.root_path, '旅行', '海边', 'Beach.mp4'));
  assert.equal(beachRow.fingerprint, byName['Beach.mp4'].fingerprint);
  assert.deepEqual([beachRow.type, beachRow.orientation, beachRow.collection, beachRow.parent],
    ['video', 'landscape', '海边', '旅行']);
  assert.ok(Math.abs(beachRow.duration - 3) < 0.2, `duration ${beachRow.duration}`);
  assert.ok(existsSync(join(shoot, 'Beach.mp4')), 'a copy leaves the original');
  assert.ok(existsSync(city.path) && !existsSync(join(shoot, 'city.jpg')), 'a move takes the original away');
  const clipRow = row(clip.material_id);
  assert.equal(clipRow.orientation, 'portrait');
  assert.ok(Math.abs(clipRow.duration - 2) < 0.5, `the clip lasts ${clipRow.duration}`);
  assert.ok(existsSync(join(shoot, 'long take.mp4')));
  // The user's edit made while the skill wrote is kept.
  assert.equal(sqlite(db, `SELECT summary FROM materials WHERE id = '${beach.material_id}';`), '傍晚的海边，浪花拍打沙滩，远处有日落');
  assert.equal(sqlite(db, "SELECT group_concat(status || ':' || error_message, ',') FROM "
    + `(SELECT * FROM source_materials ORDER BY id);`),
  ids.map((id) => (id === byName['broken.mp4'].id ? 'failed:文件无法解码' : 'completed:')).join(','));
  assert.equal(sqlite(db, 'SELECT COUNT(*) FROM collections;'), '3', 'one 旅行 for both of its materials');

  // The user resets one material's analysis on the page; the skill files it again under its id and file.
  await ipc('reset_sucai_material_analysis', { materialId: clip.material_id });
  const again = await run(commands.pending, values);
  assert.deepEqual(again.sources.map((s) => s.file_name).sort(), ['broken.mp4', 'long take.mp4']);
  await run(commands.claim, { ...values, '<id>': [byName['long take.mp4'].id] });
  const redone = await save('long take.mp4');
  assert.deepEqual([redone.material_id, redone.path], [clip.material_id, clip.path]);

  // Section 5, as the user is logged in: the skill's index command asks the
  // client's build route. The maker's service is reached over HTTPS only,
  // which this machine's loopback service is not; the route's refusal comes
  // back with the skill's own words for the user.
  await page.getByRole('button', { name: '我的' }).click();
  await page.getByLabel('手机号').fill('13800000000');
  await page.getByRole('button', { name: '获取验证码' }).click();
  await page.getByLabel('验证码').fill('1234');
  await page.getByRole('checkbox').check();
  await page.getByRole('button', { name: '登录 / 注册' }).click();
  await page.getByText('用户信息').waitFor();
  await until(() => apiCall(env, 'GET', '/status'), (s) => s.body.authenticated === true, 'the page hands over the login');
  const refused = await run(commands.index, values, { ok: false });
  assert.equal(refused.ok, false);
  assert.notEqual(refused.status, 200);
  assert.ok(refused.tell_user && skill.includes(refused.tell_user), 'the answer carries the skill\'s words for the user');

  // The user does what the agent passes on: 刷新, then the index on the page.
  await page.getByRole('button', { name: '素材库', exact: true }).click();
  await page.getByRole('heading', { name: '旅行' }).waitFor();
  await page.getByRole('button', { name: '刷新素材库' }).click();
  await page.getByText('待整理 1 个').first().waitFor();
  await page.getByRole('button', { name: '更多' }).click();
  await page.getByRole('menuitem', { name: '生成索引' }).click();
  await page.getByRole('button', { name: '开始更新' }).click();
  await page.getByText('已更新 3 个素材的智能索引。').waitFor();
  assert.equal(sqlite(db, "SELECT COUNT(*) FROM materials WHERE embedding_status = 'completed';"), '3');
  // Nothing is left to index now: the skill's command says so without the service.
  assert.equal((await run(commands.index, values)).saved, 0);

  // The page lists and finds them.
  await page.getByRole('button', { name: '刷新素材库' }).click();
  const browser = page.getByTestId('sucai-browser');
  await browser.getByText('共 3 个素材').waitFor();
  await browser.getByLabel('搜索素材内容').fill('日落');
  await browser.getByRole('button', { name: '搜索素材' }).click();
  await browser.locator('.sucai-grid-card', { hasText: 'Beach.mp4' }).waitFor();
  assert.match(await browser.locator('.sucai-grid-card').first().textContent(), /Beach\.mp4/, 'the keyword hit leads');
  // Logged in and indexed: the page searches by meaning.
  assert.equal(await browser.getByText('当前使用关键词搜索').count(), 0);
  await browser.getByLabel('搜索素材内容').fill('竖屏');
  await browser.getByRole('button', { name: '搜索素材' }).click();
  await browser.locator('.sucai-grid-card', { hasText: '竖屏 长镜头.mp4' }).waitFor();
  assert.deepEqual(page.consoleErrors.filter((line) => !line.startsWith('Failed to load resource')), []);
  await page.context().close();
});
