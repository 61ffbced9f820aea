import { useCallback, useEffect, useRef, useState } from 'react';
import type { FilterChip, OnlineSort } from '../../state/presets/model';
import { fetchFilterOptions, fetchPresetPage, type FilterOptions, type OnlineListReply } from '../../state/presets/service';
import { PageCache, presetListQuery } from './model';

const pageCache = new PageCache<OnlineListReply>();

/** Forgets every cached page: a refresh (and each test) asks the service again. */
export function clearPageCache(): void {
  pageCache.clear();
}

/**
 * The online list's pages for one filter, sort, query and topic choice (cached
 * for a while, a newer load aborting an older one) and the filter options.
 */
export function useOnlinePages(filter: FilterChip, sort: OnlineSort, query: string, topicIds: string[], tags: string[]) {
  const [options, setOptions] = useState<FilterOptions>({ tags: [], topics: [], category_options: [] });
  const [online, setOnline] = useState<{ presets: unknown[]; total: number; page: number }>({ presets: [], total: 0, page: 1 });
  const [loadingPage, setLoadingPage] = useState(false);
  // The page the service did not give; the screen says so and offers to ask again.
  const [failedPage, setFailedPage] = useState<number | null>(null);
  const inFlight = useRef<AbortController | null>(null);

  useEffect(() => {
    fetchFilterOptions()
      .then(setOptions)
      .catch((err: unknown) => console.warn('preset filter options failed', err));
    // Only at the first showing.
  }, []);

  const loadPage = useCallback(
    async (page: number, force = false) => {
      setFailedPage(null);
      if (filter === 'default') {
        setOnline({ presets: [], total: 0, page: 1 });
        return;
      }
      const key = PageCache.key({ page, filter, sort, query, topics: topicIds, tags: tags });
      const cached = force ? undefined : pageCache.get(key, Date.now());
      const apply = (reply: OnlineListReply) =>
        setOnline((current) => ({
          presets: page === 1 ? reply.presets : [...current.presets, ...reply.presets],
          total: reply.pagination?.total ?? reply.presets.length,
          page,
        }));
      if (cached) {
        apply(cached);
        return;
      }
      inFlight.current?.abort();
      const controller = new AbortController();
      inFlight.current = controller;
      setLoadingPage(true);
      try {
        const reply = await fetchPresetPage(
          presetListQuery(page, filter, sort, query, topicIds, tags),
          controller.signal,
        );
        pageCache.set(key, reply, Date.now());
        if (!controller.signal.aborted) apply(reply);
      } catch (err) {
        if (!controller.signal.aborted) {
          console.warn('online presets failed', err);
          if (page === 1) setOnline({ presets: [], total: 0, page: 1 });
          setFailedPage(page);
        }
      } finally {
        if (inFlight.current === controller) {
          inFlight.current = null;
          setLoadingPage(false);
        }
      }
    },
    [filter, sort, query, topicIds, tags],
  );

  return { options, setOptions, online, loadingPage, failedPage, loadPage };
}
