import { useCallback, useRef, useState } from 'react';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { TEMPLATES_FAILED } from '../../components/ListLoadFailure';
import { localListWarnings } from '../../components/templateImport';
import {
  PAGE_SIZE,
  cacheKey,
  hasMorePages,
  mergeBySlug,
  parseHotTemplateList,
  parseLocalTemplates,
  readCachedList,
  readInstallMap,
  refreshInstallMap,
  writeCachedList,
  writeInstallMap,
  type CategoryOption,
  type HotTemplateItem,
  type HotTemplateList,
  type TemplateInstallInfo,
} from './model';

export interface Shown {
  key: string;
  data: HotTemplateList;
}

const FIRST_PAGE_FAILED = TEMPLATES_FAILED;
const NEXT_PAGE_FAILED = '加载更多失败，请重试。';

/**
 * The lists the screen shows: the online pages of one category (cached, a
 * stale load dropped), the local records, and where each template is installed.
 */
export function useHotTemplateList(showNotice: (text: string) => void) {
  const bridge = useBridge();
  const [shown, setShown] = useState<Shown | null>(null);
  const [categories, setCategories] = useState<CategoryOption[]>([]);
  const [localList, setLocalList] = useState<HotTemplateItem[]>([]);
  const [loading, setLoading] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [loadError, setLoadError] = useState<{ text: string; append: boolean } | null>(null);
  const [installMap, setInstallMap] = useState<Record<string, TemplateInstallInfo>>(() => readInstallMap());
  const sequence = useRef(0);
  const currentKey = useRef(cacheKey(''));
  const inFlight = useRef(false);
  const shownRef = useRef<Shown | null>(null);
  shownRef.current = shown;

  const updateInstallMap = useCallback((next: Record<string, TemplateInstallInfo>) => {
    setInstallMap(next);
    writeInstallMap(next);
  }, []);

  const refreshInstalls = useCallback(
    async (templates: HotTemplateItem[]) => {
      let next: Record<string, TemplateInstallInfo>;
      try {
        next = refreshInstallMap(readInstallMap(), templates, await bridge.invoke('scan_hot_template_cache'));
      } catch {
        next = {};
      }
      updateInstallMap(next);
    },
    [bridge, updateInstallMap],
  );

  const loadPage = useCallback(
    async (forCategory: string, force: boolean, append: boolean) => {
      const key = cacheKey(forCategory);
      if (key !== currentKey.current) return;
      const last = shownRef.current;
      if (append) {
        if (inFlight.current || !last || last.key !== key) return;
        if (!hasMorePages(last.data.pagination.page, last.data.pagination.total)) return;
      }
      const seq = ++sequence.current;
      if (!append && !force) {
        const cached = readCachedList(key);
        if (cached) {
          setShown({ key, data: cached });
          setCategories(cached.category_options);
          void refreshInstalls(cached.templates);
          return;
        }
      }
      inFlight.current = true;
      if (append) setLoadingMore(true);
      else setLoading(true);
      setLoadError(null);
      const page = append && last ? last.data.pagination.page + 1 : 1;
      const query = new URLSearchParams({ page: String(page), page_size: String(PAGE_SIZE) });
      if (forCategory) query.set('category', forCategory);
      try {
        const reply = parseHotTemplateList(await apiRequest(`/api/hot-templates?${query.toString()}`));
        if (seq !== sequence.current || key !== currentKey.current) return;
        const data: HotTemplateList =
          append && last ? { ...reply, templates: mergeBySlug(last.data.templates, reply.templates) } : reply;
        setShown({ key, data });
        setCategories(data.category_options);
        void refreshInstalls(data.templates);
        writeCachedList(key, data);
      } catch {
        if (seq !== sequence.current || key !== currentKey.current) return;
        setLoadError({ text: append ? NEXT_PAGE_FAILED : FIRST_PAGE_FAILED, append });
      } finally {
        if (seq === sequence.current) {
          inFlight.current = false;
          setLoading(false);
          setLoadingMore(false);
        }
      }
    },
    [refreshInstalls],
  );

  const loadLocal = useCallback(async () => {
    try {
      const reply = await bridge.invoke('list_local_hot_templates');
      setLocalList(parseLocalTemplates(reply));
      const told = localListWarnings(reply);
      if (told) showNotice(told);
    } catch {
      setLocalList([]);
    }
  }, [bridge, showNotice]);

  /** A change of source or category: older loads become stale. */
  const startOver = useCallback((category: string) => {
    setLoadError(null);
    setLoading(false);
    setLoadingMore(false);
    inFlight.current = false;
    sequence.current += 1;
    currentKey.current = cacheKey(category);
  }, []);

  return {
    shown,
    categories,
    localList,
    setLocalList,
    loading,
    loadingMore,
    loadError,
    installMap,
    updateInstallMap,
    refreshInstalls,
    loadPage,
    loadLocal,
    startOver,
  };
}
