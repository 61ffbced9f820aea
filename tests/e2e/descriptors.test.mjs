// Started under the usual soft limit of 1,024 descriptors, the client takes
// its hard limit; and 1,100 idle connections to the agent API leave the
// page's own calls and the agent's next request answered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { startEnvironment } from './harness.mjs';

let env;
const idle = [];
const lowered = ['prlimit', '--nofile=1024:', '--'];

// The soft and hard "Max open files" of a process.
function openFileLimits(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.replace('Max open files', '').trim().split(/\s+/);
  return { soft, hard };
}

before(async () => {
  env = await startEnvironment({ agentApi: true, clientWrapper: lowered });
});

after(async () => {
  for (const socket of idle) socket.destroy();
  await env?.stop();
});

test('the client raises its soft descriptor limit to the hard one', () => {
  // What any other program started so is left with.
  const [program, ...args] = lowered;
  assert.equal(execFileSync(program, [...args, 'sh', '-c', 'ulimit -Sn'], { encoding: 'utf8' }).trim(), '1024');
  const { soft, hard } = openFileLimits(env.clientPid);
  assert.equal(soft, hard);
  assert.notEqual(soft, '1024');
});

test('1,100 idle agent API connections leave the page and the agent answered', async () => {
  await Promise.all(Array.from({ length: 1100 }, () => new Promise((resolve) => {
    const socket = connect(env.apiPort, '127.0.0.1', resolve);
    socket.on('error', resolve);
    idle.push(socket);
  })));
  const within = { signal: AbortSignal.timeout(10000) };
  const health = await fetch(`${env.api}/health`, within);
  assert.equal(health.status, 200);
  assert.equal((await health.json()).ok, true);

  const page = await env.newPage();
  await page.goto(env.url);
  const answer = await page.evaluate(async ({ port, secret }) => {
    const r = await fetch(`http://127.0.0.1:${port}/ipc/get_runtime_platform`, {
      method: 'POST', headers: { 'X-Tarvo-Secret': secret }, signal: AbortSignal.timeout(10000),
    });
    return { status: r.status, body: await r.text() };
  }, { port: env.port, secret: env.secret });
  assert.equal(answer.status, 200, answer.body);
  await page.context().close();
});

test('at a hard limit of 1,024, the page is answered while agents open and close connections without end', async () => {
  const tight = await startEnvironment({ agentApi: true, clientWrapper: ['prlimit', '--nofile=1024:1024', '--'] });
  const held = [];
  let churning = true;
  try {
    assert.equal(openFileLimits(tight.clientPid).hard, '1024');
    const open = () => new Promise((resolve) => {
      const socket = connect(tight.apiPort, '127.0.0.1', () => resolve(socket));
      socket.on('error', () => resolve(socket));
    });
    for (let i = 0; i < 1100; i += 1) held.push(await open());
    // Agents that keep coming: every new connection closes an old one.
    const churn = (async () => {
      while (churning) {
        const socket = await open();
        held.push(socket);
        held.shift()?.destroy();
      }
    })();
    const answers = [];
    for (let i = 0; i < 40; i += 1) {
      const answer = await fetch(`http://127.0.0.1:${tight.port}/ipc/get_runtime_platform`, {
        method: 'POST', headers: { 'X-Tarvo-Secret': tight.secret, Connection: 'close' },
        signal: AbortSignal.timeout(10000),
      }).then(async (r) => `${r.status} ${await r.text()}`, (err) => String(err));
      answers.push(answer);
    }
    churning = false;
    await churn;
    assert.deepEqual(answers.filter((answer) => !answer.startsWith('200 ')), []);
  } finally {
    churning = false;
    for (const socket of held) socket.destroy();
    await tight.stop();
  }
});
