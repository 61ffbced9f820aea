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
    await expect(fetchJsonFromList(URLS, undefined, 'update info')).resolves.toEqual({ version: '1' });
    expect(calls.map((call) => call.url)).toEqual(URLS);
    expect(calls.every((call) => call.init.cache === 'no-store')).toBe(true);
  });

  it('raises the last failure when every URL fails', async () => {
    stubFetch((url) => json({}, { status: url.includes('c.test') ? 404 : 500 }));
    await expect(fetchJsonFromList(URLS, undefined, 'app config')).rejects.toThrow('Failed to load app config: 404');
  });

  it('stops at once when the caller aborts', async () => {
    const calls = stubFetch((_, init) => hang(init));
    const controller = new AbortController();
    const pending = fetchJsonFromList(URLS, controller.signal, 'update info');
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(calls).toHaveLength(1);
  });
});
