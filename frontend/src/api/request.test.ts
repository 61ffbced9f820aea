import { afterEach, describe, expect, it, vi } from 'vitest';
import { hang, json, stubFetch } from '../test/fakeFetch';
import { ApiRequestError } from './errors';
import { apiRequest, retryAfterSeconds } from './request';

const ORIGINS = ['https://a.test', 'https://b.test'];

async function failure(promise: Promise<unknown>): Promise<ApiRequestError> {
  const err = await promise.then(
    () => {
      throw new Error('expected a rejection');
    },
    (e: unknown) => e,
  );
  expect(err).toBeInstanceOf(ApiRequestError);
  return err as ApiRequestError;
}

afterEach(() => vi.useRealTimers());

describe('apiRequest', () => {
  it('returns the parsed body and sends the token and JSON body', async () => {
    const calls = stubFetch(() => json({ ok: 1 }));
    await expect(apiRequest('/api/x', { method: 'POST', body: { a: 1 }, token: 'tok' }, ORIGINS)).resolves.toEqual({ ok: 1 });
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe('https://a.test/api/x');
    expect(calls[0].init.method).toBe('POST');
    expect(calls[0].init.body).toBe('{"a":1}');
    expect(calls[0].init.headers).toEqual({ Authorization: 'Bearer tok', 'Content-Type': 'application/json' });
  });

  it('sends neither header without a token or a body', async () => {
    const calls = stubFetch(() => json({}));
    await apiRequest('/api/x', {}, ORIGINS);
    expect(calls[0].init.headers).toEqual({});
    expect(calls[0].init.body).toBeUndefined();
  });

  it.each([
    {
      name: 'error status with message',
      answer: () => json({ message: '手机号无效', error: 'bad_phone' }, { status: 500, headers: { 'Retry-After': '2.2' } }),
      expected: { message: '手机号无效', status: 500, code: 'bad_phone', retryAfter: 3, body: { message: '手机号无效', error: 'bad_phone' } },
    },
    {
      name: 'error status with only an error field',
      answer: () => json({ error: 'rate_limited' }, { status: 429 }),
      expected: { message: '服务器返回错误（HTTP 429：rate_limited），请稍后重试。', status: 429, code: 'rate_limited', retryAfter: 0 },
    },
    {
      name: 'a 404 whose message is the service\'s English',
      answer: () => json({ error: 'not_found', message: 'no such route' }, { status: 404 }),
      expected: { message: '服务器返回错误（HTTP 404：no such route），请稍后重试。', status: 404, code: 'not_found' },
    },
    {
      name: 'error status with neither',
      answer: () => json({}, { status: 502 }),
      expected: { message: '服务器返回错误（HTTP 502）', status: 502, code: '', body: {} },
    },
    {
      name: 'HTML answer',
      answer: () => new Response('<html>', { status: 502, headers: { 'Content-Type': 'text/html; charset=utf-8', 'Retry-After': '7' } }),
      expected: { message: '服务器响应异常（API https://a.test returned 502 text/html; charset=utf-8）', status: 502, code: 'invalid_response', retryAfter: 7 },
    },
    {
      name: 'answer without a content type',
      answer: () => new Response(null, { status: 204 }),
      expected: { message: '服务器响应异常（API https://a.test returned 204 non-JSON response）', code: 'invalid_response' },
    },
    {
      name: 'JSON content type with a broken body',
      answer: () => new Response('{oops', { status: 200, headers: { 'Content-Type': 'application/json' } }),
      expected: { message: '服务器响应异常，请稍后重试。', status: 200, code: 'invalid_response' },
    },
  ])('an answer is final: $name', async ({ answer, expected }) => {
    const calls = stubFetch(answer);
    const err = await failure(apiRequest('/api/templates', {}, ORIGINS));
    expect(err).toMatchObject(expected);
    expect(calls.map((call) => call.url)).toEqual(['https://a.test/api/templates']);
  });

  it('tries the next base URL when one does not answer', async () => {
    const calls = stubFetch((url) => (url.startsWith('https://a.test') ? Promise.reject(new TypeError('Failed to fetch')) : json({ n: 2 })));
    await expect(apiRequest('/api/list', {}, ORIGINS)).resolves.toEqual({ n: 2 });
    expect(calls.map((call) => call.url)).toEqual(['https://a.test/api/list', 'https://b.test/api/list']);
  });

  it('raises the last failure when no base URL answers, and a fixed text without any', async () => {
    stubFetch((url) => Promise.reject(new TypeError(`down ${new URL(url).host}`)));
    expect(await failure(apiRequest('/api/list', {}, ORIGINS))).toMatchObject({
      message: '网络连接失败，请检查网络后重试。', status: 0, code: 'network_error', cause: { message: 'down b.test' },
    });
    expect(await failure(apiRequest('/api/list', {}, []))).toMatchObject({ message: '无法连接服务，请稍后重试。', status: 0 });
  });

  it('does not try another base URL for SMS calls', async () => {
    const calls = stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    expect(await failure(apiRequest('/api/auth/sms/send', { method: 'POST' }, ORIGINS))).toMatchObject({ code: 'network_error' });
    expect(calls).toHaveLength(1);
  });

  it('times SMS calls out after 15 s without retrying', async () => {
    vi.useFakeTimers();
    const calls = stubFetch((_, init) => hang(init));
    const pending = failure(apiRequest('/api/auth/sms/verify', { method: 'POST' }, ORIGINS));
    await vi.advanceTimersByTimeAsync(14_999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toMatchObject({ message: '请求超时，请稍后重试。', status: 0, code: 'request_timeout' });
    expect(calls).toHaveLength(1);
  });

  it('times /api/auth/me out and then tries the next base URL', async () => {
    vi.useFakeTimers();
    const calls = stubFetch((url, init) => (url.startsWith('https://a.test') ? hang(init) : json({ user: 'u' })));
    const pending = apiRequest('/api/auth/me', {}, ORIGINS);
    await vi.advanceTimersByTimeAsync(15_000);
    await expect(pending).resolves.toEqual({ user: 'u' });
    expect(calls).toHaveLength(2);
  });

  it('has no time-out of its own for other paths but follows the caller abort', async () => {
    vi.useFakeTimers();
    const calls = stubFetch((_, init) => hang(init));
    const controller = new AbortController();
    const pending = failure(apiRequest('/api/presets', { signal: controller.signal }, ORIGINS));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(1);
    controller.abort();
    expect(await pending).toMatchObject({ status: 0, code: 'network_error' });
    expect(calls).toHaveLength(1);
  });
});

describe('retryAfterSeconds', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  it.each([
    [null, 0],
    ['', 0],
    ['5', 5],
    ['1.2', 2],
    ['-3', 0],
    ['Thu, 01 Jan 2026 00:00:30 GMT', 30],
    ['Wed, 31 Dec 2025 23:59:00 GMT', 0],
    ['soon', 0],
  ])('%s → %d', (header, seconds) => {
    expect(retryAfterSeconds(header, now)).toBe(seconds);
  });

  it('counts an HTTP date from now, rounding up', () => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse('2026-01-01T00:00:00.500Z'));
    expect(retryAfterSeconds('Thu, 01 Jan 2026 00:00:10 GMT')).toBe(10);
  });
});
