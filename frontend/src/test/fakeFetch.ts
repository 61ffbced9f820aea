import { vi } from 'vitest';

export interface FetchCall {
  url: string;
  init: RequestInit;
}

type Answer = (url: string, init: RequestInit) => Response | Promise<Response>;

/** Replaces global fetch; every call is recorded and answered by `answer`. */
export function stubFetch(answer: Answer) {
  const calls: FetchCall[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    calls.push({ url, init });
    return answer(url, init);
  });
  vi.stubGlobal('fetch', fn);
  return calls;
}

export function json(body: unknown, init: ResponseInit = {}): Response {
  return new Response(JSON.stringify(body), {
    ...init,
    headers: { 'Content-Type': 'application/json', ...(init.headers as Record<string, string>) },
  });
}

/** A fetch that only ends when its signal aborts, like a server that never answers. */
export function hang(init: RequestInit): Promise<Response> {
  return new Promise((_, reject) => {
    init.signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
  });
}
