// Starts the real client (`tarvo --web`) and the fake web service for one
// test file, and a headless Debian Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
export const root = join(here, '..', '..');
const build = process.env.BUILD_DIR ? join(root, process.env.BUILD_DIR) : join(root, 'build');
const require = createRequire(join(root, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

// Runs a program and resolves with the child and the first stdout line that matches.
function startAndWaitForLine(program, args, env, pattern) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${stderr}`)), 30000);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = line.match(pattern);
      if (m) { clearTimeout(timer); resolve({ child, match: m }); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${program} exited ${code}: ${stderr}`)); });
  });
}

// The PATH of this process without the folders that hold `tool`: a client
// that must not find the machine's own python3 (and so downloads its runtime).
export function pathWithout(tool) {
  return (process.env.PATH ?? '').split(':').filter((dir) => dir && !existsSync(join(dir, tool))).join(':');
}

// A loopback port nobody holds now, so clients side by side do not meet.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// clientEnv adds to the client's environment (a test may hide tools on PATH from it).
// agentApi gives the client's agent API a port of this test's own (apiPort, api).
// clientWrapper runs the client under another program (`prlimit ... --`), which must exec it.
// dataRootFiles are written into the data root before the client starts: { 'relative/path': 'text' }.
// ports fixes the ports of the client's page (web), its agent API (api) and the fake service (service)
// instead of the ones the system picks: a bench passes ports of its own range.
export async function startEnvironment({ scenario = { routes: {} }, clientEnv = {}, agentApi = false,
  clientWrapper = [], dataRootFiles = {}, ports = {} } = {}) {
  const apiPort = ports.api ?? (agentApi ? await freePort() : undefined);
  if (apiPort !== undefined) clientEnv = { TARVO_AGENT_API_PORT: String(apiPort), ...clientEnv };
  const work = mkdtempSync(join(tmpdir(), 'tarvo-e2e-'));
  const scenarioFile = join(work, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const servicePort = ports.service === undefined ? [] : ['--port', String(ports.service)];
  const fake = await startAndWaitForLine(join(build, 'fake_web_service'), [...servicePort, '--scenario', scenarioFile], {},
    /^Fake web service: (http:\/\/127\.0\.0\.1:\d+)$/);
  const serviceOrigin = fake.match[1];
  const localAppData = join(work, 'localappdata');
  mkdirSync(localAppData, { recursive: true });
  const dataRoot = join(localAppData, 'com.korrindo.rivano');
  for (const [relative, text] of Object.entries(dataRootFiles)) {
    const file = join(dataRoot, relative);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, text);
  }
  const clientCommand = [...clientWrapper, join(build, 'tarvo'), '--web', '--port', String(ports.web ?? 0)];
  const client = await startAndWaitForLine(clientCommand[0], clientCommand.slice(1),
    { LOCALAPPDATA: localAppData, TARVO_WEB_SERVICE_ORIGIN: serviceOrigin, TARVO_PRESET_DOWNLOAD_ORIGIN: serviceOrigin,
      TARVO_AI_SERVICE_ORIGIN: serviceOrigin,
      DISPLAY: '', ...clientEnv },
    /^Tarvo web host: (http:\/\/127\.0\.0\.1:(\d+)\/#secret=([0-9a-f]+))$/);
  const [, url, port, secret] = client.match;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    url, port: Number(port), secret, serviceOrigin, browser, clientPid: client.child.pid,
    apiPort, api: apiPort !== undefined ? `http://127.0.0.1:${apiPort}` : undefined,
    dataRoot,
    async newPage(options = {}) {
      const context = await browser.newContext(options);
      const page = await context.newPage();
      page.consoleErrors = [];
      page.on('console', (msg) => { if (msg.type() === 'error') page.consoleErrors.push(msg.text()); });
      page.on('pageerror', (err) => page.consoleErrors.push(String(err)));
      return page;
    },
    async stop() {
      await browser.close().catch(() => {});
      for (const p of [client.child, fake.child]) p.kill('SIGTERM');
      rmSync(work, { recursive: true, force: true });
    },
  };
}
