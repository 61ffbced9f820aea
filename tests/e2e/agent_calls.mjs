// Calls an e2e test makes as the page and as an agent: the page's IPC over
// the web host (a connection of its own for each call, since a long job can
// leave the last one idle past the host's keep-alive), the local API, and
// polling until a reply holds what the test waits for.
import { request as httpRequest } from 'node:http';

export function ipc(env, name, args) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(args);
    const request = httpRequest({
      host: '127.0.0.1', port: env.port, path: `/ipc/${name}`, method: 'POST', agent: false,
      headers: { 'X-Tarvo-Secret': env.secret, 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => (response.statusCode === 200 ? resolve(JSON.parse(text))
        : reject(new Error(`${name}: ${response.statusCode} ${text}`))));
    });
    request.on('error', reject);
    request.end(body);
  });
}

export async function api(env, method, path, body) {
  const response = await fetch(`http://127.0.0.1:${env.apiPort}${path}`, {
    method, headers: body ? { 'Content-Type': 'application/json' } : undefined, body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, body: await response.json() };
}

export async function until(read, check, what, tries = 1200) {
  let last;
  for (let i = 0; i < tries; i++) {
    last = await read();
    if (check(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: ${JSON.stringify(last)}`);
}

/** Polls a queued job of the local API until it has ended; its record. */
export async function jobEnd(env, jobId) {
  const job = await until(() => api(env, 'GET', `/ai-editing/jobs/${jobId}`),
    (j) => !['queued', 'running'].includes(j.body.status), `job ${jobId} ends`);
  return job.body;
}
