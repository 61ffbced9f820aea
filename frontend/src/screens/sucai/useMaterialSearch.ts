import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { errorText } from '../../api/errors';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { useSession } from '../../state/session';
import {
  clipQuery,
  EmbeddingCache,
  embeddingRequestBody,
  offsetOfPage,
  PAGE_SIZE,
  pageAfterTotal,
  queryEmbeddingOf,
  rememberSearch,
  searchRequestId,
  type QueryEmbedding,
  type SucaiSearchResult,
} from './browser';
import type { SucaiLibrary } from './model';

// One cache for every browser of the page: the vectors belong to the token.
const embeddings = new EmbeddingCache();

export interface SearchRequest {
  query: string;
  version: number;
}

export type SearchScope = 'current' | 'all';

type Shown = { key: string; result: SucaiSearchResult };

/**
 * What the browser searches for (the box, the applied query, scope, library
 * filter, type and page) and the result it shows. A new result replaces the
 * shown one; while `holdShown` is set (a delete waiting to put the scroll
 * back) the old one stays until the new one comes.
 */
export function useMaterialSearch(
  library: SucaiLibrary | null,
  libraries: SucaiLibrary[],
  request: SearchRequest | null | undefined,
  refreshKey: unknown,
  holdShown: RefObject<unknown>,
) {
  const bridge = useBridge();
  const session = useSession();
  const [box, setBox] = useState('');
  const [query, setQuery] = useState('');
  const [scope, setScope] = useState<SearchScope>('current');
  const [libraryFilter, setLibraryFilter] = useState('');
  const [mediaType, setMediaType] = useState('');
  const [page, setPage] = useState(1);
  const [retry, setRetry] = useState(0);
  const [shown, setShown] = useState<Shown | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const version = useRef(0);

  // A filter naming a library that is gone is reset.
  useEffect(() => {
    if (libraryFilter && !libraries.some((l) => l.id === libraryFilter)) setLibraryFilter('');
  }, [libraries, libraryFilter]);

  // A search handed over by another box resets the library filter.
  const handled = useRef<number | null>(null);
  useEffect(() => {
    if (!request || handled.current === request.version) return;
    handled.current = request.version;
    setLibraryFilter('');
    setBox(request.query);
    setQuery(request.query);
    setPage(1);
    setRetry((n) => n + 1);
  }, [request]);

  const libraryId = library ? (scope === 'current' ? library.id : null) : libraryFilter || null;
  const embeddedInScope = libraryId
    ? (libraries.find((l) => l.id === libraryId)?.embedded_count ?? 0)
    : libraries.reduce((sum, l) => sum + (l.embedded_count || 0), 0);
  const idle = !library && !query && !libraryId;
  const requestKey = JSON.stringify([library?.id ?? null, query, libraryId, mediaType, page]);

  useEffect(() => {
    if (idle) {
      setShown(null);
      setLoading(false);
      return;
    }
    const mine = ++version.current;
    setShown((held) => (held && (held.key === requestKey || holdShown.current) ? held : null));
    setLoading(true);
    setError('');
    const token = session.token.trim();
    const run = async () => {
      let vector: QueryEmbedding | null = null;
      let vectorFailed = false;
      if (query && token && embeddedInScope > 0) {
        try {
          vector = await embeddings.get(token, query, async () =>
            queryEmbeddingOf(
              await apiRequest('/api/sucai/embeddings', {
                method: 'POST',
                token,
                body: embeddingRequestBody(query, searchRequestId()),
              }),
            ),
          );
        } catch {
          vectorFailed = true;
        }
      }
      const result = await bridge.invoke<SucaiSearchResult>('search_sucai_materials', {
        query,
        libraryId,
        mediaType: mediaType || null,
        offset: offsetOfPage(page),
        limit: PAGE_SIZE,
        queryEmbedding: vector?.vector ?? null,
        embeddingProvider: vector?.provider ?? null,
        embeddingModel: vector?.model ?? null,
      });
      if (vectorFailed && result.mode === 'keyword') result.message = '智能搜索暂不可用，当前使用关键词搜索。';
      return result;
    };
    run().then(
      (result) => {
        if (mine !== version.current) return;
        const last = pageAfterTotal(page, result.total);
        if (last !== null) {
          setPage(last);
          return;
        }
        setShown({ key: requestKey, result });
        setLoading(false);
      },
      (err: unknown) => {
        if (mine !== version.current) return;
        setError(errorText(err));
        setLoading(false);
      },
    );
    // A search runs for a new request (requestKey holds what it asks), a retry or
    // a new library status; a new token or embedding count alone does not search again.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by requestKey, see above
  }, [requestKey, retry, refreshKey, idle]);

  const materials = useMemo(() => shown?.result.materials ?? [], [shown]);

  /** Applies the box's text (clipped) as the query, from page 1, and remembers it. */
  const submit = (text: string) => {
    const applied = clipQuery(text.trim());
    setBox(applied);
    setQuery(applied);
    setPage(1);
    setRetry((n) => n + 1);
    if (applied) rememberSearch(applied);
  };

  const clearQuery = () => {
    setBox('');
    setQuery('');
    setPage(1);
  };

  return {
    box,
    setBox,
    query,
    scope,
    libraryFilter,
    mediaType,
    page,
    setPage,
    libraryId,
    idle,
    result: shown?.result,
    materials,
    loading,
    error,
    submit,
    clearQuery,
    /** A new scope, filter or type searches from page 1. */
    chooseScope(next: SearchScope) {
      setScope(next);
      setPage(1);
    },
    chooseLibrary(id: string) {
      setLibraryFilter(id);
      setPage(1);
    },
    chooseType(type: string) {
      setMediaType(type);
      setPage(1);
    },
    searchAgain: () => setRetry((n) => n + 1),
  };
}
