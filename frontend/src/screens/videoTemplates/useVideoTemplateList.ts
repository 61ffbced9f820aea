import { useCallback, useEffect, useRef, useState } from 'react';
import { webServiceBaseUrls } from '../../api/baseUrls';
import { fetchJsonFromList } from '../../api/listFetch';
import { useBridge } from '../../bridge';
import { localListWarnings } from '../../components/templateImport';
import {
  cacheList,
  freshCachedList,
  readInstallMap,
  refreshedInstallMap,
  stripDownloadFields,
  writeInstallMap,
  type CacheEntryReply,
  type CategoryOption,
  type InstallMap,
  type VideoTemplateItem,
} from './model';

/**
 * The lists the screen shows: the online templates of one category (cached,
 * a failed fetch falling back to the cache), the local records, and where each
 * template is installed. A load that ends after the screen has gone changes nothing.
 */
export function useVideoTemplateList(showNotice: (text: string) => void) {
  const bridge = useBridge();
  const [online, setOnline] = useState<VideoTemplateItem[]>([]);
  const [local, setLocal] = useState<VideoTemplateItem[]>([]);
  const [options, setOptions] = useState<CategoryOption[]>([]);
  const [loading, setLoading] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [installMap, setInstallMapState] = useState<InstallMap>(() => readInstallMap());
  const alive = useRef(true);
  const mapRef = useRef(installMap);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const setInstallMap = useCallback((next: InstallMap) => {
    mapRef.current = next;
    writeInstallMap(next);
    setInstallMapState(next);
  }, []);

  const refreshInstallMap = useCallback(
    async (templates: readonly VideoTemplateItem[]) => {
      try {
        const cache = await bridge.invoke<Record<string, CacheEntryReply>>('scan_video_template_cache');
        setInstallMap(refreshedInstallMap(mapRef.current, templates, cache ?? {}));
      } catch {
        setInstallMap({});
      }
    },
    [bridge, setInstallMap],
  );

  const loadLocalVideoTemplates = useCallback(async () => {
    try {
      const reply = await bridge.invoke<{ templates?: VideoTemplateItem[] }>('list_local_video_templates');
      if (!alive.current) return;
      setLocal(Array.isArray(reply?.templates) ? reply.templates : []);
      const told = localListWarnings(reply);
      if (told) showNotice(told);
    } catch {
      if (alive.current) setLocal([]);
    }
  }, [bridge, showNotice]);

  const loadVideoTemplates = useCallback(
    async (force: boolean, chosen: string) => {
      const show = (list: { templates: VideoTemplateItem[]; category_options: CategoryOption[] }) => {
        setOnline(list.templates);
        setOptions(list.category_options);
        void refreshInstallMap(list.templates);
      };
      const cached = force ? null : freshCachedList(chosen);
      if (cached) {
        show(cached);
        return;
      }
      setLoading(true);
      setLoadFailed(false);
      try {
        const query = `page=1&page_size=100${chosen ? `&category=${encodeURIComponent(chosen)}` : ''}`;
        const urls = webServiceBaseUrls().map((base) => `${base}/api/video-templates?${query}`);
        const reply = stripDownloadFields(await fetchJsonFromList(urls, undefined, '视频模板'));
        if (!alive.current) return;
        cacheList(chosen, reply);
        show(reply);
      } catch {
        const fallback = freshCachedList(chosen);
        if (!alive.current) return;
        if (fallback) show(fallback);
        else {
          setOnline([]);
          setOptions([]);
          setLoadFailed(true);
        }
      } finally {
        if (alive.current) setLoading(false);
      }
    },
    [refreshInstallMap],
  );

  return {
    online,
    local,
    setLocal,
    options,
    loading,
    loadFailed,
    installMap,
    mapRef,
    setInstallMap,
    refreshInstallMap,
    loadLocalVideoTemplates,
    loadVideoTemplates,
  };
}
