// One agent session against the real client, as the kit's video-template
// skill tells an agent to run it, from a fresh data root: the user adds a
// template on the AI editing screen (添加模板) from a real app-saved draft and
// sets the drafts folder; the agent reads agent-context.json, checks /status,
// finds the template in the library's index, prepares its task, lets the user
// save the lines in the workbench, submits a job, waits, and reads the draft.
// The draft is then read by a reader of its own (draft_check.py), apart from
// the client's readers and the core that wrote it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { dirname, join } from 'node:path';
import { ipc } from './agent_calls.mjs';
import { textOf } from './draft_text.mjs';
import { root, startEnvironment } from './harness.mjs';

let env;
let apiPort;
let work;

before(async () => {
  env = await startEnvironment({ agentApi: true });
  apiPort = env.apiPort;
  work = join(dirname(env.dataRoot), 'agent-work');
  mkdirSync(work, { recursive: true });
});
after(async () => { await env?.stop(); });

const skillFile = join(root, 'tarvo-agent-kit', 'skills', 'tarvo-video-template-skill', 'SKILL.md');

async function api(method, path, body) {
  const response = await fetch(`http://127.0.0.1:${apiPort}${path}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : undefined,
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, body: await response.json() };
}

async function until(read, check, what, tries = 600) {
  let last;
  for (let i = 0; i < tries; i++) {
    last = await read();
    if (check(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: ${JSON.stringify(last)}`);
}

/** A preset ZIP as JianyingPro users pass them around, holding a real app-saved draft. */
function presetZip(name, draftFile) {
  const zip = join(work, `${name}.zip`);
  const script = [
    'import sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:',
    '    z.write(sys.argv[3], sys.argv[2] + "/preset_draft/draft_content.json")',
  ].join('\n');
  execFileSync('python3', ['-c', script, zip, name, draftFile]);
  return zip;
}

test('an agent follows the video-template skill from a fresh data root to a draft', async () => {
  const skill = readFileSync(skillFile, 'utf8');
  const page = await env.newPage();
  await page.goto(env.url);

  // The skill: with no template in the library the agent asks the user to add one.
  // The page writes agent-context.json once it has loaded the settings.
  const contextFile = join(env.dataRoot, 'agent-context.json');
  await until(() => existsSync(contextFile), (exists) => exists, 'the page writes agent-context.json');
  const context0 = JSON.parse(readFileSync(contextFile, 'utf8'));
  assert.equal(existsSync(context0.paths.local_video_template_index_file), false);
  assert.match(skill, /添加模板/);

  // The user adds the template on the AI editing screen.
  const zip = presetZip('你好模板', join(root, '..', 'shared', 'fixtures', 'real-drafts', 'helloint-subtitles-v0', 'draft_content.json'));
  await page.getByRole('button', { name: 'AI 剪辑', exact: true }).click();
  await page.getByRole('tab', { name: '本地模板' }).click();
  await page.getByRole('button', { name: '添加模板' }).first().click();
  const dialog = page.getByRole('dialog', { name: '添加AI 剪辑模板' });
  await dialog.getByRole('button', { name: '选择 ZIP 或文件夹' }).click();
  const prompt = page.locator('.path-prompt');
  await prompt.getByLabel('路径').fill(zip);
  await prompt.getByRole('button', { name: '确定' }).click();
  await dialog.getByRole('region', { name: '添加结果' }).getByText('成功 1 个 · 失败 0 个').waitFor({ timeout: 60000 });
  await dialog.getByRole('button', { name: '完成' }).click();

  // And sets the drafts folder on the settings screen.
  const drafts = join(work, 'drafts');
  mkdirSync(drafts, { recursive: true });
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('[data-card="剪映路径设置"]').getByRole('button', { name: '设置' }).click();
  const folders = page.getByRole('dialog', { name: '剪映路径设置' });
  await folders.getByRole('textbox', { name: '草稿保存位置' }).fill(drafts);
  await folders.getByRole('region', { name: '草稿保存位置' }).getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.dock-notice', { hasText: '剪映草稿目录已保存。' }).waitFor();

  // 1. The context file: where things are and where the API really listens.
  const context = await until(
    () => (existsSync(contextFile) ? JSON.parse(readFileSync(contextFile, 'utf8')) : null),
    (doc) => doc?.paths?.draft_output_dir === drafts,
    'agent-context.json names the drafts folder',
  );
  assert.equal(context.local_api.jobs_url, `http://127.0.0.1:${apiPort}/ai-editing/jobs`);
  // Every field the skill names is in the file.
  for (const key of ['base_url', 'jobs_url', 'job_url_format', 'editing_workbench_open_url', 'generate_url',
    'video_template_preview_url']) {
    assert.ok(skill.includes(`\`${key}\``), `the skill names local_api.${key}`);
    assert.equal(typeof context.local_api[key], 'string', key);
  }
  for (const key of ['draft_output_dir', 'local_video_templates_dir', 'local_video_template_index_file']) {
    assert.ok(skill.includes(`paths.${key}`), `the skill names paths.${key}`);
    assert.equal(typeof context.paths[key], 'string', key);
  }
  assert.equal(typeof context.sucai.db_path, 'string');
  const index = JSON.parse(readFileSync(context.paths.local_video_template_index_file, 'utf8'));
  assert.equal(index.templates.length, 1);
  const [template] = index.templates;

  // 2. /status: AI editing on and the drafts folder there.
  const status = await until(() => api('GET', '/status'), (s) => s.body.draft_output_dir === drafts, '/status names the drafts folder');
  assert.equal(status.body.ai_editing_enabled, true);
  assert.equal(status.body.draft_output_dir_exists, true);

  // 3. The task folder: a real clip with its speech in seconds.
  const task = join(work, 'hello-task');
  for (const sub of ['input', 'speech', 'output']) mkdirSync(join(task, sub), { recursive: true });
  const clip = join(task, 'input', 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=320x240:d=6:r=25', '-f', 'lavfi', '-i',
    'sine=frequency=440:duration=6', '-shortest', '-pix_fmt', 'yuv420p', clip]);
  const lines = [['第一句', 0, 1.5], ['第二句话', 1.5, 4], ['最后一句', 4, 6]];
  writeFileSync(join(task, 'speech', 'segments.json'), JSON.stringify({
    segments: lines.map(([text, start, end], i) => ({
      start, end, text, words: [{ idx: i, text, start, end }],
    })),
  }));
  const analysis = join(task, 'output', 'video_template_analysis.json');
  writeFileSync(analysis, JSON.stringify({
    draft_name: '代理会话', template_slug: template.slug, template_dir: template.template_dir,
    template_config_file: template.template_config_file, source_video: { file_path: clip, duration: 6 },
    subtitles: lines.map(([text]) => ({ text, lines: [text] })),
    generation_plan: {},
  }));

  // 4. The workbench: the user checks the lines and saves them.
  const opened = await api('POST', '/ai-editing/workbench/open', { task_dir: task });
  assert.equal(opened.status, 200);
  assert.equal(opened.body.url, `http://127.0.0.1:${apiPort}/tarvo/${opened.body.task_id}`);
  const workbench = await env.newPage();
  await workbench.goto(opened.body.url);
  await workbench.locator('.wb-line').first().waitFor({ timeout: 15000 });
  assert.deepEqual(await workbench.locator('.wb-line-text').allTextContents(), lines.map(([text]) => text));
  // The page plays the clip the analysis names beside its plan, and draws its waveform.
  await workbench.waitForFunction(() => (document.querySelector('.wb-media video')?.videoWidth ?? 0) === 320, null,
    { timeout: 15000 });
  await workbench.locator('canvas.wb-canvas[data-peaks="1800"]').waitFor({ timeout: 30000 });
  assert.equal(await workbench.locator('.wb-note', { hasText: '没有可播放的媒体' }).count(), 0);
  await workbench.getByRole('button', { name: '保存剪辑' }).click();
  await workbench.getByRole('status').waitFor({ timeout: 15000 });
  assert.ok(existsSync(join(task, 'edit', 'line_timeline.json')));

  // The library's pictures for two lines, filed by the material skill's own tool.
  const shots = join(work, 'shots');
  mkdirSync(shots, { recursive: true });
  for (const name of ['beach.mp4', 'city.mp4']) {
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=320x240:d=3:r=25', '-pix_fmt', 'yuv420p',
      join(shots, name)]);
  }
  await ipc(env, 'create_sucai_library', { name: '画面' });
  const db = context.sucai.db_path;
  const libraryId = execFileSync('sqlite3', [db, "SELECT id FROM libraries WHERE name = '画面';"], { encoding: 'utf8' }).trim();
  await ipc(env, 'import_sucai_materials', { libraryId, sourcePaths: [shots] });
  const tool = join(context.skills['tarvo-sucai-skill'].install_dir, 'sucai_tool.py');
  const sucaiTool = (...args) => JSON.parse(execFileSync('python3', [tool, ...args], { encoding: 'utf8' }));
  const filed = {};
  for (const source of sucaiTool('pending', '--db', db, '--library', libraryId).sources) {
    sucaiTool('claim', '--db', db, '--source', source.id);
    const plan = join(work, `${source.id}.json`);
    writeFileSync(plan, JSON.stringify({ source_id: source.id, transfer: 'copy', relative_path: `画面/${source.file_name}`,
      summary: `${source.file_name} 的画面`, keywords: ['画面'] }));
    filed[source.file_name] = sucaiTool('save', '--db', db, '--plan', plan);
  }

  // The material plan, on the lines the user saved: their line_id and times
  // from edit/line_timeline.json; one item names its library material, the
  // other only the library file.
  assert.match(skill, /edit\/line_timeline\.json/);
  assert.match(skill, /`selected_material_id`/);
  const saved = JSON.parse(readFileSync(join(task, 'edit', 'line_timeline.json'), 'utf8')).lines;
  const item = (line, extra) => ({ line_id: line.line_id, target_start_ms: Math.round(line.target_start * 1000),
    target_end_ms: Math.round(line.target_end * 1000), ...extra });
  const planned = JSON.parse(readFileSync(analysis, 'utf8'));
  planned.material_plan = { items: [
    item(saved[0], { file_path: filed['beach.mp4'].path, selected_material_id: filed['beach.mp4'].material_id }),
    item(saved[2], { file_path: filed['city.mp4'].path }),
  ] };
  writeFileSync(analysis, JSON.stringify(planned));

  // 5. The job: a lone job is running at once, as the skill says.
  const submitted = await api('POST', '/ai-editing/jobs', { mode: 'video_template', analysis_file: analysis, request_id: 'agent-session' });
  assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
  assert.ok(['running', 'queued'].includes(submitted.body.status));
  assert.match(skill, /`running`/);
  const job = await until(() => api('GET', `/ai-editing/jobs/${submitted.body.job_id}`),
    (j) => !['queued', 'running'].includes(j.body.status), 'the job ends', 1200);
  assert.equal(job.body.status, 'succeeded', JSON.stringify(job.body));
  const { result } = job.body;
  assert.equal(result.ok, true);
  assert.equal(result.template_slug, template.slug);
  assert.equal(result.draft.actual_draft_dir, join(drafts, '代理会话'));
  // The home's record names the job's draft, its state and where it is.
  await page.keyboard.press('Escape');
  await page.getByRole('navigation', { name: '导航' }).getByRole('button', { name: '首页' }).click();
  await page.getByRole('button', { name: '刷新最近记录' }).click();
  const record = page.getByRole('list', { name: 'AI 剪辑任务' }).getByRole('listitem', { name: '代理会话' });
  await record.getByText('已生成').waitFor();
  await record.getByText(join(drafts, '代理会话')).waitFor();

  // 6. The draft: the clip, and every line's subtitle at its time.
  const draftFile = join(drafts, '代理会话', 'draft_content.json');
  const draft = JSON.parse(readFileSync(draftFile, 'utf8'));
  assert.ok(draft.materials.videos.some((v) => v.path === clip), 'the clip is in the draft');
  for (const name of ['beach.mp4', 'city.mp4']) {
    assert.ok(draft.materials.videos.some((v) => v.path === filed[name].path), `${name} is in the draft`);
  }
  // Both library materials are in the library's usage records.
  const usage = await ipc(env, 'get_sucai_usage_stats', { libraryId });
  assert.deepEqual(usage.items.map((u) => [u.material_id, u.usage_count]).sort(),
    [[filed['beach.mp4'].material_id, 1], [filed['city.mp4'].material_id, 1]].sort());
  const texts = new Map(draft.materials.texts.map((t) => [t.id, t]));
  const placed = draft.tracks.filter((t) => t.type === 'text').flatMap((t) => t.segments)
    .map((s) => [textOf(texts.get(s.material_id)), s.target_timerange.start])
    .filter(([text]) => lines.some(([line]) => text.includes(line)))
    .sort((a, b) => a[1] - b[1]);
  assert.deepEqual(placed.map(([text, start]) => [lines.findIndex(([line]) => text.includes(line)), start]),
    lines.map(([, start], i) => [i, Math.round(start * 1e6)]));

  // An independent reader accepts the draft folder.
  const check = execFileSync('python3', [join(root, 'tests', 'e2e', 'draft_check.py'), join(drafts, '代理会话')], { encoding: 'utf8' });
  assert.match(check, /^ok /);
  const rootMeta = JSON.parse(readFileSync(join(drafts, 'root_meta_info.json'), 'utf8'));
  assert.ok(JSON.stringify(rootMeta).includes('代理会话'), 'the drafts index lists the draft');
  assert.equal((await api('GET', '/ai-editing/jobs/no-such-job')).status, 404);
});

// Every app-saved draft of the fixtures, as a preset ZIP: imported through the
// client's own import command as a video and as a hot template, then generated
// by a job; the independent reader accepts each draft.
const fixtureDrafts = [
  ...['helloint-subtitles-v0', 'jy590-photo-group-anim', 'jy590-photo-group-anim-v1', 'jy590-blank'].map((name) => {
    const dir = join(root, '..', 'shared', 'fixtures', 'real-drafts', name);
    const file = ['draft_content.json', 'v1_draft_content.json'].map((f) => join(dir, f)).find((f) => existsSync(f));
    return { name, files: [[file, 'draft_content.json']] };
  }),
  ...['jy590-win-blank', 'jy590-mac-blank', 'cc650-mac-blank', 'jy550-win-photo-librarymusic', 'jy560-win-photos-localmusic']
    .map((name) => {
      const dir = join(root, '..', 'shared', 'fixtures', 'draft-folder', name);
      return { name, files: readdirSync(dir).filter((f) => statSync(join(dir, f)).isFile()).map((f) => [join(dir, f), f]) };
    }),
];

function fixtureZip({ name, files }) {
  const zip = join(work, `fixture-${name}.zip`);
  const script = [
    'import json, sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:',
    '    for source, target in json.loads(sys.argv[3]):',
    '        z.write(source, sys.argv[2] + "/preset_draft/" + target)',
  ].join('\n');
  execFileSync('python3', ['-c', script, zip, name, JSON.stringify(files)]);
  return zip;
}

test('every app-saved draft of the fixtures imports and generates as a video and a hot template', async () => {
  // A connection of its own for each call: the web host closes idle ones,
  // and a job can leave the last one idle for longer than that.
  const ipc = (name, args) => new Promise((resolve, reject) => {
    const body = JSON.stringify(args);
    const request = httpRequest({
      host: '127.0.0.1', port: env.port, path: `/ipc/${name}`, method: 'POST', agent: false,
      headers: { 'X-Tarvo-Secret': env.secret, 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => {
        if (response.statusCode !== 200) reject(new Error(`${name}: ${response.statusCode} ${text}`));
        else resolve(JSON.parse(text));
      });
    });
    request.on('error', reject);
    request.end(body);
  });
  const drafts = join(work, 'fixture-drafts');
  mkdirSync(drafts, { recursive: true });
  await ipc('update_agent_api_context', {
    input: { ai_editing_enabled: true, draft_output_dir: drafts, video_editing_settings: null, auth_token: '',
      api_base_urls: [], ai_preset_index: null },
  });
  const clip = join(work, 'fixture-clip.mp4');
  execFileSync('ffmpeg', ['-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=320x240:d=3:r=25', '-f', 'lavfi', '-i',
    'sine=frequency=440:duration=3', '-shortest', '-pix_fmt', 'yuv420p', clip]);
  const failures = [];
  for (const fixture of fixtureDrafts) {
    const zip = fixtureZip(fixture);
    for (const kind of ['video', 'hot']) {
      const label = `${fixture.name} (${kind})`;
      const [entry] = await ipc('import_local_templates', { paths: [zip], templateKind: kind, customDir: null });
      if (!entry?.ok) { failures.push(`${label}: import: ${entry?.message}`); continue; }
      const template = entry.template;
      const draftName = `${fixture.name}-${kind}`;
      let body;
      if (kind === 'video') {
        const task = join(work, `fixture-task-${fixture.name}`);
        for (const sub of ['speech', 'output']) mkdirSync(join(task, sub), { recursive: true });
        writeFileSync(join(task, 'speech', 'segments.json'), JSON.stringify({
          segments: [{ start: 0, end: 3, text: '一句话', words: [{ idx: 0, text: '一句话', start: 0, end: 3 }] }],
        }));
        const analysis = join(task, 'output', 'video_template_analysis.json');
        writeFileSync(analysis, JSON.stringify({
          draft_name: draftName, template_slug: template.slug, template_dir: template.template_dir,
          template_config_file: template.template_config_file, source_video: { file_path: clip, duration: 3 },
          subtitles: [{ text: '一句话', lines: ['一句话'] }], generation_plan: {},
        }));
        body = { mode: 'video_template', analysis_file: analysis };
      } else {
        body = { mode: 'hot_template', template_dir: template.template_dir, template_config_file: template.template_config_file,
          template_slug: template.slug, generation_plan: { draft_name: draftName } };
      }
      const submitted = await api('POST', '/ai-editing/jobs', body);
      if (submitted.status !== 202) { failures.push(`${label}: submit ${submitted.status} ${JSON.stringify(submitted.body)}`); continue; }
      const job = await until(() => api('GET', `/ai-editing/jobs/${submitted.body.job_id}`),
        (j) => !['queued', 'running'].includes(j.body.status), `${label}: the job ends`, 1200);
      if (job.body.status !== 'succeeded') { failures.push(`${label}: ${job.body.status}: ${job.body.error}`); continue; }
      try {
        const check = execFileSync('python3', [join(root, 'tests', 'e2e', 'draft_check.py'), job.body.result.draft.actual_draft_dir ?? job.body.result.draft.draft_dir],
          { encoding: 'utf8' });
        if (!check.startsWith('ok ')) failures.push(`${label}: ${check}`);
      } catch (err) {
        failures.push(`${label}: draft check: ${err.stdout}`);
      }
    }
  }
  assert.deepEqual(failures, []);
});
