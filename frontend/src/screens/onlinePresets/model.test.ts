import { describe, expect, it } from 'vitest';
import { PAGE_CACHE_SIZE, PAGE_CACHE_TTL_MS, PageCache } from './model';

describe('page cache', () => {
  it('hits within 30 minutes, expires after, and evicts the least recently used', () => {
    const cache = new PageCache<number>();
    const key = (page: number) => PageCache.key({ page, filter: 'all', sort: 'latest', query: '', topics: [], tags: [] });
    expect(PageCache.key({ page: 1, filter: 'all', sort: 'x', query: ' a ', topics: ['b', 'a'], tags: [] })).toBe(
      PageCache.key({ page: 1, filter: 'all', sort: 'x', query: 'a', topics: ['a', 'b'], tags: [] }),
    );
    cache.set(key(1), 1, 0);
    expect(cache.get(key(1), PAGE_CACHE_TTL_MS)).toBe(1);
    expect(cache.get(key(1), PAGE_CACHE_TTL_MS + 1)).toBeUndefined();
    for (let page = 1; page <= PAGE_CACHE_SIZE; page += 1) cache.set(key(page), page, 0);
    expect(cache.get(key(1), 0)).toBe(1); // now the most recently used
    cache.set(key(PAGE_CACHE_SIZE + 1), 0, 0);
    expect(cache.has(key(1))).toBe(true);
    expect(cache.has(key(2))).toBe(false);
  });
});
