// One agent session against the real client, as the kit's video-template
// skill tells an agent to run it: the user sets the drafts folder in the
// page; the agent reads agent-context.json, checks /status, opens the
// workbench for its task, submits a job for a local video template, waits
// for it and reads the job with the draft it wrote.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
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

/** A local video template as the library keeps it: a real app-saved draft, its configuration and index.json. */
function installLocalVideoTemplate(slug) {
  const library = join(env.dataRoot, 'video-templates-local');
  const dir = join(library, slug);
  mkdirSync(join(dir, 'preset_draft'), { recursive: true });
  copyFileSync(join(root, '..', 'shared', 'fixtures', 'real-drafts', 'helloint-subtitles-v0', 'draft_content.json'),
    join(dir, 'preset_draft', 'draft_content.json'));
  const config = join(dir, `${slug}.template.json`);
  writeFileSync(config, JSON.stringify({ slug, template_kind: 'video_template' }));
  writeFileSync(join(library, 'index.json'), JSON.stringify({
    templates: [{ slug, name: '你好模板', template_dir: dir, template_config_file: config, template_kind: 'video_template',
      tool_dir: '', skill_dir: '', cover_url: null, preview_url: null, tags: [], orientation: 'portrait', duration_ms: 4000,
      created_at: 1, updated_at: 1 }],
  }));
}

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

test('an agent follows the video-template skill from agent-context.json to a draft', async () => {
  installLocalVideoTemplate('helloint');

  // The user sets the drafts folder on the settings screen.
  const drafts = join(work, 'drafts');
  mkdirSync(drafts, { recursive: true });
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('[data-card="剪映路径设置"]').getByRole('button', { name: '设置' }).click();
  const dialog = page.getByRole('dialog', { name: '剪映路径设置' });
  await dialog.getByRole('textbox', { name: '草稿保存位置' }).fill(drafts);
  await dialog.getByRole('region', { name: '草稿保存位置' }).getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.dock-notice', { hasText: '剪映草稿目录已保存。' }).waitFor();

  // 1. The context file: where things are and where the API listens.
  const contextFile = join(env.dataRoot, 'agent-context.json');
  const context = await until(
    () => (existsSync(contextFile) ? JSON.parse(readFileSync(contextFile, 'utf8')) : null),
    (doc) => doc?.paths?.draft_output_dir === drafts,
    'agent-context.json names the drafts folder',
  );
  // The file names the port the API really listens on: this test's client has one of its own.
  assert.equal(context.local_api.jobs_url, `http://127.0.0.1:${apiPort}/ai-editing/jobs`);
  assert.ok(context.skills['tarvo-video-template-skill'].install_dir.endsWith(join('skills', 'tarvo-video-template-skill')));
  // The kit's own skill file gives the version.
  assert.equal(context.skills['tarvo-video-template-skill'].version, '0.2.41');
  const index = JSON.parse(readFileSync(context.paths.local_video_template_index_file, 'utf8'));
  const template = index.templates.find((t) => t.slug === 'helloint');
  assert.ok(template, 'the local template is listed');

  // 2. /status: AI editing on and the drafts folder there.
  const status = await until(() => api('GET', '/status'), (s) => s.body.draft_output_dir === drafts, '/status names the drafts folder');
  assert.equal(status.status, 200);
  assert.equal(status.body.ai_editing_enabled, true);
  assert.equal(status.body.draft_output_dir_exists, true);
  assert.equal(status.body.agent_context_file, contextFile);

  // 3. The task folder: a real clip, its speech and the analysis for the template.
  const task = join(work, 'hello-task');
  mkdirSync(join(task, 'input'), { recursive: true });
  mkdirSync(join(task, 'speech'), { recursive: true });
  mkdirSync(join(task, 'output'), { recursive: true });
  const clip = join(task, 'input', 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=320x240:d=4:r=25', '-f', 'lavfi', '-i',
    'sine=frequency=440:duration=4', '-shortest', '-pix_fmt', 'yuv420p', clip]);
  writeFileSync(join(task, 'speech', 'segments.json'), JSON.stringify({
    segments: [{ start: 0, end: 1500, text: '第一句' }, { start: 1500, end: 4000, text: '第二句话' }],
  }));
  const analysis = join(task, 'output', 'video_template_analysis.json');
  writeFileSync(analysis, JSON.stringify({
    draft_name: '代理会话', template_slug: template.slug, template_dir: template.template_dir,
    template_config_file: template.template_config_file, source_video: { file_path: clip },
    subtitles: [{ text: '第一句', lines: ['第一句'] }, { text: '第二句话', lines: ['第二', '句话'] }],
    generation_plan: {},
  }));

  // 4. The workbench for the user, opened from the address the API gives.
  const opened = await api('POST', '/ai-editing/workbench/open', { task_dir: task });
  assert.equal(opened.status, 200);
  assert.equal(opened.body.url, `http://127.0.0.1:${apiPort}/tarvo/${opened.body.task_id}`);
  const workbench = await env.newPage();
  await workbench.goto(opened.body.url);
  await workbench.locator('.wb-line').first().waitFor({ timeout: 15000 });
  assert.deepEqual(await workbench.locator('.wb-line-text').allTextContents(), ['第一句', '第二句话']);

  // 5. The job, and its wait.
  const submitted = await api('POST', '/ai-editing/jobs', { mode: 'video_template', analysis_file: analysis, request_id: 'agent-session' });
  assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
  const jobId = submitted.body.job_id;
  assert.ok(jobId);
  const job = await until(() => api('GET', `/ai-editing/jobs/${jobId}`),
    (j) => !['queued', 'running'].includes(j.body.status), 'the job ends', 1200);

  // 6. The job as the agent reads it: the draft it wrote.
  assert.equal(job.status, 200);
  assert.equal(job.body.status, 'succeeded', JSON.stringify(job.body));
  const { result } = job.body;
  assert.equal(result.ok, true);
  assert.equal(result.request_id, 'agent-session');
  assert.equal(result.template_slug, 'helloint');
  assert.equal(result.draft.actual_draft_name, '代理会话');
  assert.equal(result.draft.actual_draft_dir, join(drafts, '代理会话'));
  const draft = JSON.parse(readFileSync(join(drafts, '代理会话', 'draft_content.json'), 'utf8'));
  assert.ok(draft.materials.videos.some((v) => v.path === clip), 'the clip is in the draft');
  const rootMeta = JSON.parse(readFileSync(join(drafts, 'root_meta_info.json'), 'utf8'));
  assert.ok(JSON.stringify(rootMeta).includes('代理会话'), 'the drafts index lists the draft');
  assert.equal((await api('GET', '/ai-editing/jobs/no-such-job')).status, 404);
});
