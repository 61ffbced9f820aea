// What only the online presets screen keeps: the query of one page of the
// web service's list and the memory cache of the pages already fetched.

import type { FilterChip, OnlineSort } from '../../state/presets/model';

/** The query of GET /api/presets for one page. */
export function presetListQuery(
  page: number,
  filter: FilterChip,
  sort: OnlineSort,
  query: string,
  topics: readonly string[],
  tags: readonly string[],
): string {
  const params = new URLSearchParams();
  params.set('page', String(page));
  params.set('page_size', '50');
  params.set('sort', sort === 'hot' ? 'hot' : sort === 'name' ? 'name' : 'latest');
  if (filter === 'ai') params.set('ai_editing_ready', '1');
  if (query.trim()) params.set('keyword', query.trim());
  if (topics.length) params.set('topic', topics.join(','));
  if (tags.length) params.set('tags', tags.join(','));
  return params.toString();
}

// --- the online page cache (memory only) -----------------------------------------

export const PAGE_CACHE_TTL_MS = 30 * 60 * 1000;
export const PAGE_CACHE_SIZE = 30;

export class PageCache<V> {
  private readonly entries = new Map<string, { value: V; at: number }>();

  static key(parts: { page: number; filter: string; sort: string; query: string; topics: string[]; tags: string[] }) {
    return JSON.stringify({
      page: parts.page,
      filter: parts.filter,
      sort: parts.sort,
      query: parts.query.trim(),
      topics: [...parts.topics].sort(),
      tags: [...parts.tags].sort(),
    });
  }

  get(key: string, now: number): V | undefined {
    const entry = this.entries.get(key);
    if (!entry) return undefined;
    this.entries.delete(key);
    if (now - entry.at > PAGE_CACHE_TTL_MS) return undefined;
    this.entries.set(key, entry);
    return entry.value;
  }

  set(key: string, value: V, now: number): void {
    this.entries.delete(key);
    this.entries.set(key, { value, at: now });
    while (this.entries.size > PAGE_CACHE_SIZE) {
      const oldest = this.entries.keys().next().value as string;
      this.entries.delete(oldest);
    }
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }

  clear(): void {
    this.entries.clear();
  }
}
