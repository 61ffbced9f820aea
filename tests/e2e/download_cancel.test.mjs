// A download whose server goes silent: the page shows the stall, the user
// can leave the set-up dialog (or reload the page) and stop the download from
// the dialog or the notice dock, the stop is named as the user's cancel, and
// the next install is not refused by a download lock that a hung transfer
// still holds.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './agent_calls.mjs';
import { pathWithout, startEnvironment } from './harness.mjs';
import { storedZip } from './stored_zip.mjs';

const STALL_TEXT = '下载停滞：已 15 秒没有收到数据，正在等待服务器…';
const STALL_WAIT = 40000;

/**
 * A loopback server for one package. `answer(request, socket)` decides what a
 * connection gets; a connection it leaves alone stays open and silent.
 */
async function packageServer(answer) {
  const sockets = new Set();
  const requests = [];
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let head = '';
    socket.on('data', (chunk) => {
      if (head.includes('\r\n\r\n')) return;
      head += chunk.toString('latin1');
      if (head.includes('\r\n\r\n')) {
        requests.push(head);
        answer(head, socket);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: (path) => `http://127.0.0.1:${server.address().port}${path}`,
    requests,
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

/** Every file below the folder (recursively) whose name is `name`. */
function findFiles(folder, name) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...findFiles(path, name));
    else if (entry.name === name) found.push(path);
  }
  return found;
}

// A client whose Python runtime comes from a server that takes the request
// and never says a word (`digit` makes the expected digest of its own).
async function hungRuntimeEnvironment(digit) {
  const hung = await packageServer(() => {});
  cleanups.push(hung.close);
  const env = await startEnvironment({
    // The machine's own python3 would make the runtime needless.
    clientEnv: { PATH: pathWithout('python3') },
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': {
          json: { enabled: true, download_url: hung.url('/python-3.9.zip'), sha256: digit.repeat(32), version: '2.0' },
        },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
      },
    },
  });
  cleanups.push(() => env.stop());
  return { hung, env };
}

async function openSetup(page, env) {
  await page.goto(env.url);
  await page.getByRole('button', { name: /^AI 剪辑环境/ }).click();
  return page.getByRole('dialog', { name: '配置 AI 剪辑环境' });
}

test('a server that never answers shows a stall; 取消下载 stops it and the next install is not refused', async () => {
  const { hung, env } = await hungRuntimeEnvironment('ab');
  const page = await env.newPage();
  const dialog = await openSetup(page, env);
  const row = dialog.locator('[data-step="aiRuntime"]');
  await dialog.getByRole('button', { name: '安装缺失组件' }).click();

  await row.getByText(`${STALL_TEXT}（已下载 0.0 MB）`).waitFor({ timeout: STALL_WAIT });
  await row.getByRole('button', { name: '取消下载' }).click();
  await row.getByText('已取消下载。').waitFor();
  await row.locator('.pill').getByText('已取消', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'AI 剪辑环境 已取消' }).waitFor();
  assert.equal(await row.getByRole('alert').count(), 0);
  assert.equal(hung.requests.length, 1);

  // The lock went with the cancel: the retry downloads again at once.
  await dialog.getByRole('button', { name: '重新配置' }).click();
  await row.getByText('安装中').waitFor();
  await until(() => hung.requests.length, (asked) => asked >= 2, 'the server is asked again');
  assert.equal(await dialog.getByText('另一个资源包正在下载或安装').count(), 0);

  // Leaving the dialog leaves the download running, with its progress and its cancel in the dock.
  await dialog.getByRole('button', { name: '关闭' }).click();
  await dialog.waitFor({ state: 'detached' });
  const dock = page.locator('.dock-progress');
  await dock.getByText(/^下载 AI 运行环境：/).waitFor();
  await page.getByRole('button', { name: 'AI 剪辑环境 配置中' }).waitFor();
  await dock.getByRole('button', { name: '取消下载' }).click();
  await page.getByRole('button', { name: 'AI 剪辑环境 已取消' }).waitFor();
  await page.locator('.dock-notice').getByText('已取消下载。').waitFor();
  assert.equal(await page.locator('.dock-error').count(), 0);
  await dock.waitFor({ state: 'detached' });
  await page.context().close();
});

test('a download that stalls half-way is stopped from the dock, keeps what arrived, and resumes from there', async () => {
  const tool = (name) => Buffer.from(`#!/bin/sh\necho "${name} version 6.0-e2e"\n`);
  const zip = storedZip([
    { name: 'ffmpeg-6.0/bin/ffmpeg', data: tool('ffmpeg'), mode: 0o100755 },
    { name: 'ffmpeg-6.0/bin/ffprobe', data: tool('ffprobe'), mode: 0o100755 },
    { name: 'ffmpeg-6.0/share/padding.bin', data: randomBytes(1024 * 1024) },
  ]);
  const sent = 300 * 1024;
  let serveWhole = false;
  const etag = '"e2e-ffmpeg"';
  // First the head and part of the body, then silence; once told, the rest by range.
  const stalling = await packageServer((request, socket) => {
    const range = /\r\nrange: bytes=(\d+)-/i.exec(request);
    if (serveWhole && range) {
      const from = Number(range[1]);
      socket.end(Buffer.concat([
        Buffer.from(`HTTP/1.1 206 Partial Content\r\nContent-Length: ${zip.length - from}\r\nETag: ${etag}\r\n` +
          `Content-Range: bytes ${from}-${zip.length - 1}/${zip.length}\r\nConnection: close\r\n\r\n`),
        zip.subarray(from),
      ]));
      return;
    }
    socket.write(`HTTP/1.1 200 OK\r\nContent-Length: ${zip.length}\r\nETag: ${etag}\r\nConnection: close\r\n\r\n`);
    socket.write(zip.subarray(0, sent));
  });
  cleanups.push(stalling.close);
  const work = mkdtempSync(join(tmpdir(), 'tarvo-stall-'));
  cleanups.push(() => rmSync(work, { recursive: true, force: true }));
  // The client must not find the computer's own FFmpeg on PATH.
  const emptyBin = join(work, 'bin');
  mkdirSync(emptyBin);
  const url = stalling.url('/ffmpeg-linux.zip');
  const env = await startEnvironment({
    clientEnv: { PATH: emptyBin },
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': {
          json: { enabled: true, download_url: url, sha256: createHash('sha256').update(zip).digest('hex') },
        },
      },
    },
  });
  cleanups.push(() => env.stop());
  const page = await env.newPage();
  const dialog = await openSetup(page, env);
  const row = dialog.locator('[data-step="ffmpeg"]');
  await dialog.getByRole('button', { name: '安装缺失组件' }).click();
  await row.getByText('安装中').waitFor({ timeout: 20000 });
  await until(() => stalling.requests.length, (asked) => asked >= 1, 'the server is asked');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  const dock = page.locator('.dock-progress');
  await dock.getByText(`下载 FFmpeg 运行组件：${STALL_TEXT}（已下载 0.3 MB）`).waitFor({ timeout: STALL_WAIT });
  await dock.getByRole('button', { name: '取消下载' }).click();
  await page.locator('.dock-notice').getByText('已取消下载。').waitFor();
  assert.equal(stalling.requests.length, 1);
  const id = createHash('sha256').update(url).digest('hex');
  const parts = findFiles(env.dataRoot, `${id}.part`);
  assert.equal(parts.length, 1, 'the part file is kept for a resume');
  assert.equal(statSync(parts[0]).size, sent);

  // The next install asks for the rest only.
  serveWhole = true;
  // The AI step the service has not enabled failed in the same run: the failure is what the pill names.
  await page.getByRole('button', { name: 'AI 剪辑环境 配置失败' }).click();
  const again = page.getByRole('dialog', { name: '配置 AI 剪辑环境' });
  await again.locator('[data-step="ffmpeg"]').getByText('已取消下载。').waitFor();
  await again.locator('[data-step="ffmpeg"] .pill').getByText('已取消', { exact: true }).waitFor();
  await again.getByRole('button', { name: '重试失败' }).click();
  await again.locator('[data-step="ffmpeg"]').getByText('已完成').waitFor({ timeout: 60000 });
  assert.equal(stalling.requests.length, 2);
  assert.match(stalling.requests[1], new RegExp(`\\r\\nrange: bytes=${sent}-`, 'i'));
  await page.context().close();
});

test('a reload while a download hangs finds it in the dock, where 取消下载 stops it and frees the next install', async () => {
  const { hung, env } = await hungRuntimeEnvironment('cd');
  const page = await env.newPage();
  const dialog = await openSetup(page, env);
  await dialog.getByRole('button', { name: '安装缺失组件' }).click();
  await until(() => hung.requests.length, (asked) => asked >= 1, 'the server is asked');

  await page.reload();
  const dock = page.locator('.dock-progress');
  await dock.getByText(/^下载 AI 运行环境：已下载 0\.0 MB$/).waitFor();
  assert.ok(await dock.getByRole('button', { name: '取消下载' }).isVisible());
  // The home names the work running, and its set-up waits for it instead of meeting the download lock.
  await page.getByRole('button', { name: 'AI 剪辑环境 配置中' }).click();
  const found = page.getByRole('dialog', { name: '配置 AI 剪辑环境' });
  const row = found.locator('[data-step="aiRuntime"]');
  await row.locator('.pill').getByText('安装中', { exact: true }).waitFor();
  assert.ok(await row.getByRole('button', { name: '取消下载' }).isVisible());
  assert.ok(await found.getByRole('button', { name: '配置中' }).isDisabled());
  await found.getByRole('button', { name: '关闭' }).click();
  await found.waitFor({ state: 'detached' });

  await dock.getByRole('button', { name: '取消下载' }).click();
  await page.locator('.dock-notice').getByText('已取消下载。').waitFor();
  await dock.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.dock-error').count(), 0);
  // The user's own cancel is named as such, not as a failure.
  await page.getByRole('button', { name: 'AI 剪辑环境 已取消' }).waitFor();

  // The lock went with the cancel: a new install downloads again at once.
  const again = await openSetup(page, env);
  const againRow = again.locator('[data-step="aiRuntime"]');
  await againRow.locator('.pill').getByText('已取消', { exact: true }).waitFor();
  assert.equal(await againRow.getByRole('alert').count(), 0);
  await again.getByRole('button', { name: '重新配置' }).click();
  await againRow.getByText('安装中').waitFor();
  await until(() => hung.requests.length, (asked) => asked >= 2, 'the server is asked again');
  assert.equal(await again.getByText('另一个资源包正在下载或安装').count(), 0);
  await again.getByRole('button', { name: '关闭' }).click();
  await dock.getByRole('button', { name: '取消下载' }).click();
  await dock.waitFor({ state: 'detached' });
  await page.context().close();
});

test('a recommended preset download cancelled in the set-up stops the presets there and reads 已取消, not 失败', async () => {
  const hung = await packageServer(() => {});
  cleanups.push(hung.close);
  const presets = [1, 2].map((n) => ({ id: n, slug: `hei-${n}`, name: `标准黑 ${n}`, ai_editing_ready: true, tags: ['AI适配标准黑'] }));
  const env = await startEnvironment({
    clientEnv: { TARVO_PRESET_DOWNLOAD_ORIGIN: hung.url('') },
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
        'GET /api/app/layout-runtime': { json: { enabled: false } },
        'GET /api/presets': { json: { presets, total: presets.length } },
        'POST /api/templates/download': { json: { download_url: hung.url('/down/presets/hei-1.zip') } },
      },
    },
  });
  cleanups.push(() => env.stop());
  const page = await env.newPage();
  const dialog = await openSetup(page, env);
  const row = dialog.locator('[data-step="presets"]');
  await dialog.getByRole('button', { name: '安装缺失组件' }).click();
  await row.locator('.pill').getByText('安装中', { exact: true }).waitFor({ timeout: 20000 });
  await until(() => hung.requests.length, (asked) => asked >= 1, 'the server is asked');
  const dock = page.locator('.dock-progress');
  await dock.getByText(/^下载在线预设：/).waitFor();
  await dock.getByRole('button', { name: '取消下载' }).click();

  await row.locator('.pill').getByText('已取消', { exact: true }).waitFor();
  await row.getByText('已取消下载。').waitFor();
  assert.equal(await row.getByRole('alert').count(), 0);
  // The step is named only once the install gave up: the second preset was never asked for.
  assert.equal(hung.requests.length, 1);
  await dock.waitFor({ state: 'detached' });

  // The lock went with the cancel: a new run downloads again at once.
  await dialog.getByRole('button', { name: '重试失败' }).click();
  await row.locator('.pill').getByText('安装中', { exact: true }).waitFor();
  await until(() => hung.requests.length, (asked) => asked >= 2, 'the server is asked again');
  assert.equal(await dialog.getByText('另一个资源包正在下载或安装').count(), 0);
  await dock.getByRole('button', { name: '取消下载' }).click();
  await row.locator('.pill').getByText('已取消', { exact: true }).waitFor();
  await page.context().close();
});

test('a reload while an online preset downloads keeps its card at 安装中 until the dock stops it', async () => {
  const hung = await packageServer(() => {});
  cleanups.push(hung.close);
  const presets = [1, 2].map((n) => ({ id: n, slug: `wait-${n}`, name: `等候 ${n}` }));
  const env = await startEnvironment({
    clientEnv: { TARVO_PRESET_DOWNLOAD_ORIGIN: hung.url('') },
    scenario: {
      routes: {
        'GET /api/presets': { json: { presets, total: presets.length } },
        'POST /api/templates/download': { json: { download_url: hung.url('/down/presets/wait-1.zip') } },
      },
    },
  });
  cleanups.push(() => env.stop());
  const page = await env.newPage();
  const open = async () => {
    await page.getByRole('navigation', { name: '导航' }).getByRole('button', { name: '在线预设' }).click();
    return page.getByRole('region', { name: '在线预设列表' });
  };
  await page.goto(env.url);
  let list = await open();
  await list.getByRole('listitem', { name: '等候 1' }).getByRole('button', { name: '安装' }).click();
  await page.getByRole('button', { name: '仅供 AI 剪辑' }).click();
  await until(() => hung.requests.length, (asked) => asked >= 1, 'the server is asked');

  await page.reload();
  list = await open();
  const card = list.getByRole('listitem', { name: '等候 1' });
  await card.getByRole('button', { name: '安装中' }).waitFor();
  assert.ok(await card.getByRole('button', { name: '安装中' }).isDisabled());
  // No second install that the download lock would refuse.
  assert.ok(await list.getByRole('listitem', { name: '等候 2' }).getByRole('button', { name: '安装', exact: true }).isDisabled());

  const dock = page.locator('.dock-progress');
  await dock.getByRole('button', { name: '取消下载' }).click();
  const install = card.getByRole('button', { name: '安装', exact: true });
  await install.waitFor();
  assert.ok(await install.isEnabled());
  await page.context().close();
});
