import { describe, expect, it } from 'vitest';
import { hang, json, stubFetch } from '../test/fakeFetch';
import { fetchJsonFromList } from './listFetch';

const URLS = ['https://a.test/api/update', 'https://b.test/api/update', 'https://c.test/api/update'];

describe('fetchJsonFromList', () => {
  it('moves past bad statuses and failures to the first URL that works, without caching', async () => {
    const calls = stubFetch((url) => {
      if (url.includes('a.test')) return json({}, { status: 503 });
      if (url.includes('b.test')) return Promise.reject(new TypeError('Failed to fetch'));
      return json({ version: '1' });
    });
    await expect(fetchJsonFromList(URLS, undefined, '更新信息')).resolves.toEqual({ version: '1' });
    expect(calls.map((call) => call.url)).toEqual(URLS);
    expect(calls.every((call) => call.init.cache === 'no-store')).toBe(true);
  });

  it('raises the last failure when every URL fails', async () => {
    stubFetch((url) => json({}, { status: url.includes('c.test') ? 404 : 500 }));
    await expect(fetchJsonFromList(URLS, undefined, '应用配置')).rejects.toThrow('应用配置加载失败（HTTP 404），请稍后重试。');
  });

  // What reaches the user is Chinese, never the browser's own reason.
  it.each([
    ['no answer', [URLS[0]], () => Promise.reject(new TypeError('Failed to fetch')), '更新信息加载失败，请检查网络后重试。'],
    ['a body that is not JSON', [URLS[0]], () => new Response('<html>', { status: 200 }), '更新信息加载失败：服务器响应异常。'],
    ['no address at all', [], () => json({}), '更新信息加载失败：没有可用的服务地址。'],
  ])('names the failure in Chinese: %s', async (_, urls, answer, text) => {
    stubFetch(answer);
    const err = await fetchJsonFromList(urls, undefined, '更新信息').catch((e: unknown) => e as Error);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(text);
  });

  it('stops at once when the caller aborts', async () => {
    const calls = stubFetch((_, init) => hang(init));
    const controller = new AbortController();
    const pending = fetchJsonFromList(URLS, controller.signal, '更新信息');
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(calls).toHaveLength(1);
  });
});
