import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEnvironment } from './harness.mjs';

// The agent's context file is damaged before the client starts: the start
// sets it aside and makes it anew, with no page open to tell.
const damaged = '{"paths":';
let env;
before(async () => {
  env = await startEnvironment({
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
      },
    },
    dataRootFiles: { 'agent-context.json': damaged },
  });
});
after(async () => {
  await env?.stop();
});

test('a store set aside before the page opened is named once in the notice dock', async () => {
  const aside = readdirSync(env.dataRoot).filter((name) => name.startsWith('agent-context.json.broken-'));
  assert.equal(aside.length, 1, readdirSync(env.dataRoot).join(', '));
  assert.equal(readFileSync(join(env.dataRoot, aside[0]), 'utf8'), damaged);

  const page = await env.newPage();
  await page.goto(env.url);
  const line = page.locator('.dock-store');
  await line.first().waitFor();
  assert.equal(await line.count(), 1);
  assert.ok((await line.textContent()).includes(join(env.dataRoot, aside[0])), await line.textContent());

  // Shown once: a page opened later is not told again.
  const later = await env.newPage();
  const asked = later.waitForResponse((response) => response.url().includes('/ipc/take_store_notices'));
  await later.goto(env.url);
  assert.deepEqual(await (await asked).json(), []);
  await later.getByRole('button', { name: 'AI 剪辑' }).first().waitFor();
  assert.equal(await later.locator('.dock-store').count(), 0);
  // The first page keeps it until the user closes it.
  await line.getByRole('button', { name: '关闭提醒' }).click();
  await line.waitFor({ state: 'detached' });
  await page.context().close();
  await later.context().close();
});
