// The title bar's search box. The shell owns the text and the applied query
// of each page that has the box; the preset screens read the query and filter
// their lists with it, and say while their results load.

import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import type { ShownPageId } from './pages';

interface PageSearch {
  input: string;
  query: string;
}

const EMPTY: PageSearch = { input: '', query: '' };

export interface TitleSearch {
  /** The typed text. */
  input: string;
  /** The applied query (trimmed). */
  query: string;
  loading: boolean;
  setInput(text: string): void;
  /** Enter: the trimmed text becomes the query when it differs. */
  apply(): void;
  /** Escape: text and query are cleared. */
  clear(): void;
  /** A screen reports while the results of its query load. */
  setLoading(loading: boolean): void;
}

interface SearchStore {
  page: ShownPageId | undefined;
  byPage: Partial<Record<ShownPageId, PageSearch>>;
  loading: Partial<Record<ShownPageId, boolean>>;
  update(page: ShownPageId, next: PageSearch): void;
  setLoading(page: ShownPageId, loading: boolean): void;
}

const SearchContext = createContext<SearchStore | null>(null);

export function TitleSearchProvider({ page, children }: { page: ShownPageId | undefined; children: ReactNode }) {
  const [byPage, setByPage] = useState<SearchStore['byPage']>({});
  const [loading, setLoadingMap] = useState<SearchStore['loading']>({});
  const update = useCallback((id: ShownPageId, next: PageSearch) => setByPage((old) => ({ ...old, [id]: next })), []);
  const setLoading = useCallback(
    (id: ShownPageId, value: boolean) =>
      setLoadingMap((old) => (Boolean(old[id]) === value ? old : { ...old, [id]: value })),
    [],
  );
  const value = useMemo(() => ({ page, byPage, loading, update, setLoading }), [page, byPage, loading, update, setLoading]);
  return <SearchContext.Provider value={value}>{children}</SearchContext.Provider>;
}

const NO_STORE: SearchStore = {
  page: undefined,
  byPage: {},
  loading: {},
  update: () => undefined,
  setLoading: () => undefined,
};

/**
 * The search of one page; by default the page that is shown. A screen names
 * its own page so that it keeps its query while another page is shown.
 */
export function useTitleSearch(page?: ShownPageId): TitleSearch {
  const store = useContext(SearchContext) ?? NO_STORE;
  const id = page ?? store.page;
  const current = (id && store.byPage[id]) || EMPTY;
  const { update, setLoading } = store;
  // Stable while the page is: a screen reports its loading from an effect,
  // and a new function at every change of the loading map would run that
  // effect (and its clean-up) again without end.
  const setPageLoading = useCallback(
    (value: boolean) => {
      if (id) setLoading(id, value);
    },
    [id, setLoading],
  );
  return useMemo(
    () => ({
      input: current.input,
      query: current.query,
      loading: Boolean(id && store.loading[id]),
      setInput: (text: string) => {
        if (id) update(id, { ...current, input: text });
      },
      apply: () => {
        const trimmed = current.input.trim();
        if (id && trimmed !== current.query) update(id, { ...current, query: trimmed });
      },
      clear: () => {
        if (id) update(id, EMPTY);
      },
      setLoading: setPageLoading,
    }),
    [id, current, store.loading, update, setPageLoading],
  );
}

/** The button beside the box: "搜索中" while results load, "搜索" while there is text to apply, else "清除". */
export function searchButtonLabel(search: Pick<TitleSearch, 'input' | 'query' | 'loading'>): '搜索中' | '搜索' | '清除' {
  if (search.loading) return '搜索中';
  if (search.input !== '' || search.input.trim() !== search.query) return '搜索';
  return '清除';
}
