// The loopback ports of a bench written for node: taken from the range the
// bench is given (BENCH_PORT_COUNT ports from BENCH_PORT_BASE), as
// bench/lib.sh takes them, so that it never meets a client the user runs or
// another bench.
import { createServer } from 'node:net';

// The port the agent API takes unless it is moved (src/agent_context).
const AGENT_API_DEFAULT_PORT = 17651;

// The k-th port of the range; throws when that cannot serve.
export async function benchPort(k) {
  const base = Number(process.env.BENCH_PORT_BASE ?? 61000);
  const count = Number(process.env.BENCH_PORT_COUNT ?? 16);
  const port = base + k;
  if (!(k >= 0 && k < count) || port > 65535) {
    throw new Error(`bench: port ${k} is past the range given (${count} from BENCH_PORT_BASE=${base})`);
  }
  if (port === AGENT_API_DEFAULT_PORT) {
    throw new Error(`bench: BENCH_PORT_BASE=${base} covers the agent API's default port ${port}; give another`);
  }
  await new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', () => reject(new Error(
      `bench: port ${port} (BENCH_PORT_BASE=${base} + ${k}) is held already; give another BENCH_PORT_BASE`)));
    probe.listen(port, '127.0.0.1', () => probe.close(resolve));
  });
  return port;
}
