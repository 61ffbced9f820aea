import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { ContextMenu } from '../../components/ContextMenu';
import { ListLoadFailure, PRESETS_FAILED } from '../../components/ListLoadFailure';
import { Modal } from '../../components/Modal';
import { useBusy } from '../../state/busy';
import { useNotices } from '../../state/notices';
import { useInstallProgress } from '../../state/progressContext';
import { useSession } from '../../state/session';
import { useNavigation } from '../../shell/navigation';
import { useTitleSearch } from '../../shell/titleSearch';
import { requestSettingsDialog } from '../settings/request';
import {
  jianyingPresetDir,
  notePresetInstallPlaces,
  scanBuiltinPresets,
  scanLocalPresets,
  scanOnlinePresetCache,
  usePresetScans,
} from '../../state/presetScans';
import type { PresetAnalysis, PresetInstallResult } from '../../state/presets/records';
import { changeAiPresetIndex, putAiPreset, useAiPresetIndex } from '../../state/presets/aiPresetIndex';
import { openKeySubtitlePresets } from '../presets/open';
import { changeFavorites, useFavorites } from '../../state/presets/favorites';
import {
  FILTER_LABELS,
  addFavorite,
  builtinInstalled,
  favoriteItem,
  isFavorite,
  listedItem,
  localisePaths,
  tagChoices,
  onlineItem,
  removeFavorite,
  visiblePresets,
  type FilterChip,
  type OnlineSort,
  type PresetItem,
  type Tab,
} from '../../state/presets/model';
import { PageCache, presetListQuery } from './model';
import {
  downloadOnlinePreset,
  fetchFilterOptions,
  fetchPresetPage,
  installPlace,
  readInstallPlaces,
  type FilterOptions,
  type FilterTopic,
  type OnlineListReply,
} from '../../state/presets/service';
import '../presets/presets.css';
import { mediaSrc } from '../../bridge/media';
import { TemplatePreviewDialog } from '../../components/TemplatePreviewDialog';
import { PresetCard } from '../presets/PresetCard';
import { FilterButton, FilterDrawer, PresetGrid, SortSelect, useFilterDrawer } from '../presets/PresetGrid';

const pageCache = new PageCache<OnlineListReply>();

/** Tests start from an empty page cache. */
export function resetOnlinePresetsScreen(): void {
  pageCache.clear();
}

// The preset whose download this tab started, kept across a reload: the
// download goes on natively and its card says so until it ends.
const RUNNING_INSTALL_KEY = 'korrindo.onlinePresetInstallRunning';

// A reload ends the page's wait for the install, not the install: what the
// ended wait leaves behind must not clear the note the next page reads.
let leaving = false;
window.addEventListener('pagehide', () => {
  leaving = true;
});
// A page brought back from the back-forward cache runs on.
window.addEventListener('pageshow', () => {
  leaving = false;
});

function noteRunningInstall(key: string | null): void {
  if (leaving) return;
  try {
    if (key) sessionStorage.setItem(RUNNING_INSTALL_KEY, key);
    else sessionStorage.removeItem(RUNNING_INSTALL_KEY);
  } catch {
    // Without session storage a reload only forgets which card it was.
  }
}

function runningInstall(): string | null {
  try {
    return sessionStorage.getItem(RUNNING_INSTALL_KEY);
  } catch {
    return null;
  }
}

interface MenuState {
  x: number;
  y: number;
  item: PresetItem;
}

interface Selection {
  topics: Record<string, string>; // group → topic id
  tags: string[];
}

export function OnlinePresetsScreen() {
  const bridge = useBridge();
  const { showError, clearError, showNotice, clearNotice, showToast } = useNotices();
  const { busyLabel, beginDownload, endDownload } = useBusy();
  const { setStepRunning, restored } = useInstallProgress();
  const { token } = useSession();
  const { navigate } = useNavigation();
  const favorites = useFavorites();
  const aiIndex = useAiPresetIndex();

  const [tab, setTab] = useState<Tab>('online');
  const [filter, setFilter] = useState<FilterChip>('all');
  const [sort, setSort] = useState<OnlineSort>('recommended');
  const search = useTitleSearch('discover');
  const { query } = search;
  const filterDrawer = useFilterDrawer<Selection>({ topics: {}, tags: [] });
  const { applied: selection, draft: drawer } = filterDrawer;
  const [options, setOptions] = useState<FilterOptions>({ tags: [], topics: [], category_options: [] });
  const [online, setOnline] = useState<{ presets: unknown[]; total: number; page: number }>({ presets: [], total: 0, page: 1 });
  const [loadingPage, setLoadingPage] = useState(false);
  // The page the service did not give; the screen says so and offers to ask again.
  const [failedPage, setFailedPage] = useState<number | null>(null);
  // The shell scanned the presets at start; this screen rescans through the same store.
  const { local: localScan, builtin: builtinScan, places } = usePresetScans();
  const [installing, setInstalling] = useState('');
  const [adding, setAdding] = useState('');
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [playing, setPlaying] = useState<string | null>(null);
  const [enlarged, setEnlarged] = useState<PresetItem | null>(null);
  const [confirm, setConfirm] = useState<{ item: PresetItem; thenFavorite: boolean } | null>(null);
  const inFlight = useRef<AbortController | null>(null);

  const categoryNames = useMemo(
    () => new Map(options.category_options.map((c) => [c.id, c.name] as [string, string])),
    [options.category_options],
  );
  const topicIds = useMemo(() => Object.values(selection.topics).filter(Boolean), [selection.topics]);

  // --- native scans -------------------------------------------------------------------
  const scanCache = useCallback(async () => {
    try {
      await scanOnlinePresetCache(bridge);
    } catch (err) {
      showError(err);
    }
  }, [bridge, showError]);

  const scanLocal = useCallback(async () => {
    try {
      await Promise.all([scanLocalPresets(bridge), scanBuiltinPresets(bridge)]);
    } catch (err) {
      showError(err);
    }
  }, [bridge, showError]);

  useEffect(() => {
    fetchFilterOptions()
      .then(setOptions)
      .catch((err: unknown) => console.warn('preset filter options failed', err));
    // Only at the first showing.
  }, []);

  // The title bar's search button reads "搜索中" while a page of results loads.
  const { setLoading: setSearchLoading } = search;
  useEffect(() => {
    setSearchLoading(loadingPage);
  }, [loadingPage, setSearchLoading]);
  useEffect(() => () => setSearchLoading(false), [setSearchLoading]);

  // --- online pages -------------------------------------------------------------------
  const loadPage = useCallback(
    async (page: number, force = false) => {
      setFailedPage(null);
      if (filter === 'default') {
        setOnline({ presets: [], total: 0, page: 1 });
        return;
      }
      const key = PageCache.key({ page, filter, sort, query, topics: topicIds, tags: selection.tags });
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
          presetListQuery(page, filter, sort, query, topicIds, selection.tags),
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
    [filter, sort, query, topicIds, selection.tags],
  );

  useEffect(() => {
    if (tab === 'online') void loadPage(1);
  }, [tab, loadPage]);

  const refresh = () => {
    pageCache.clear();
    void Promise.all([scanLocal(), scanCache(), loadPage(1, true), fetchFilterOptions().then(setOptions).catch(() => {})]);
  };

  // --- items --------------------------------------------------------------------------
  const onlineItems = useMemo(
    () => online.presets.map((raw) => onlineItem(raw, categoryNames)).filter((i): i is PresetItem => i !== null),
    [online.presets, categoryNames],
  );
  const builtinItems = useMemo(() => (builtinScan?.presets ?? []).map((e) => listedItem('builtin', e)), [builtinScan]);
  const localItems = useMemo(() => (localScan?.presets ?? []).map((e) => listedItem('local', e)), [localScan]);
  const current = useMemo(() => {
    const all = new Map<string, PresetItem>();
    for (const item of [...onlineItems, ...builtinItems, ...localItems]) all.set(item.key, item);
    return all;
  }, [onlineItems, builtinItems, localItems]);

  const listed = useMemo(
    () =>
      tab === 'favorites'
        ? favorites.index.presets.map((entry) => favoriteItem(entry, current.get(entry.preset_id)))
        : [...onlineItems, ...builtinItems],
    [tab, favorites.index.presets, current, onlineItems, builtinItems],
  );
  const selectedTopicTags = options.topics.filter((t) => topicIds.includes(t.id)).flatMap((t) => t.tags);
  const shown = visiblePresets(listed, {
    tab,
    filter,
    tags: new Set(tab === 'online' ? [...selectedTopicTags, ...selection.tags] : selection.tags),
    query,
    sort,
  });

  // A download begun before a reload: its card reads 安装中 until the dock
  // no longer lists it, then the scans tell what it left.
  const resumed = restored.has('presets') ? runningInstall() : null;
  const wasResumed = useRef(false);
  useEffect(() => {
    if (resumed) wasResumed.current = true;
    else if (wasResumed.current) {
      wasResumed.current = false;
      noteRunningInstall(null);
      void Promise.all([scanLocal(), scanCache()]);
    }
  }, [resumed, scanLocal, scanCache]);

  const isInstalled = (item: PresetItem) => {
    if (item.source === 'online') return installPlace(item, places) !== undefined;
    if (item.source === 'builtin') return builtinInstalled(item, localScan?.presets ?? []);
    return true;
  };
  // The folder the scan found counts, set by the user or at JianyingPro's default place.
  const jianyingDir = jianyingPresetDir(localScan);
  const jianyingConfigured = jianyingDir !== null;

  // --- installing ---------------------------------------------------------------------
  const install = async (item: PresetItem, sync: boolean, thenFavorite = false): Promise<string | undefined> => {
    if (item.source === 'local') return item.folderPath;
    if (sync && item.source === 'online' && !jianyingConfigured) {
      setConfirm({ item, thenFavorite });
      return undefined;
    }
    if (!beginDownload(sync ? `正在下载并安装：${item.name}` : `正在下载到 Tarvo ：${item.name}`)) return undefined;
    clearError();
    clearNotice();
    setInstalling(item.key);
    setStepRunning('presets', true);
    noteRunningInstall(item.key);
    try {
      let folder: string;
      if (item.source === 'online') {
        folder = (await downloadOnlinePreset(bridge, item, { sync, purpose: 'normal', customDir: jianyingDir, token: token || null }))
          .folder;
        notePresetInstallPlaces(readInstallPlaces());
      } else {
        if (!item.folderName) throw new Error('未找到内置预设目录。');
        const result = await bridge.invoke<PresetInstallResult>('install_builtin_preset', {
          folderName: item.folderName,
          customDir: jianyingDir,
        });
        folder = result.target_path;
      }
      if (isFavorite(favorites.index, item.key) || thenFavorite) {
        const localised = localisePaths(item, folder);
        await changeFavorites(bridge, (index) => addFavorite(index, localised, folder, Date.now())).catch(showError);
        if (thenFavorite) showNotice('已添加到收藏。');
      }
      if (sync) {
        await Promise.all([scanLocal(), scanCache()]);
        if (!thenFavorite) showNotice('安装完成，点击左侧「重启/打开剪映」才能在剪映中看到。');
      } else {
        await scanCache();
        if (!thenFavorite) showNotice('已下载到 Tarvo 中，仅供 AI 剪辑使用，不会出现在剪映个人预设里。');
      }
      return folder;
    } catch (err) {
      showError(err);
      return undefined;
    } finally {
      setInstalling('');
      noteRunningInstall(null);
      setStepRunning('presets', false);
      endDownload();
    }
  };

  const toggleFavorite = async (item: PresetItem, fromMenu: boolean) => {
    setMenu(null);
    if (isFavorite(favorites.index, item.key)) {
      await changeFavorites(bridge, (index) => removeFavorite(index, item.key, Date.now())).catch(showError);
      if (fromMenu) showNotice('已取消收藏。');
      return;
    }
    const folder = item.source === 'online' ? installPlace(item, places) : item.folderPath;
    if ((item.source === 'online' && !folder) || (fromMenu && item.source !== 'local' && !isInstalled(item))) {
      await install(item, jianyingConfigured, true);
      return;
    }
    const localised = folder ? localisePaths(item, folder) : item;
    await changeFavorites(bridge, (index) => addFavorite(index, localised, folder, Date.now())).catch(showError);
    if (fromMenu) showNotice('已添加到收藏。');
  };

  const addAsKeySubtitle = async (item: PresetItem) => {
    setMenu(null);
    if (adding) return;
    setAdding(item.key);
    clearError();
    clearNotice();
    let claimed = false;
    try {
      const entry = aiIndex.index.presets.find((p) => p.preset_id === item.key);
      let folder = entry?.preset_path || (item.source === 'online' ? installPlace(item, places) : item.folderPath);
      let target = item;
      if (!folder && item.source === 'online') {
        if (!beginDownload(`正在下载到 AI 剪辑：${item.name}`)) return;
        claimed = true;
        setStepRunning('presets', true);
        folder = (
          await downloadOnlinePreset(bridge, item, { sync: false, purpose: 'ai_recommended', customDir: null, token: token || null })
        ).folder;
        await scanCache();
      }
      if (!folder) throw new Error('未找到可用于 AI 剪辑的预设目录。');
      if (item.source === 'online') {
        const copy = await bridge.invoke<{ preset_path?: string; cover_path?: string | null; preview_path?: string | null }>(
          'cache_local_preset_as_ai_preset',
          { presetDir: folder, presetName: item.name },
        );
        folder = copy.preset_path || folder;
        target = { ...item, coverPath: copy.cover_path || item.coverPath, previewPath: copy.preview_path || item.previewPath };
      }
      const analysis = await bridge.invoke<PresetAnalysis>('analyze_ai_preset_from_dir', {
        presetDir: folder,
        presetName: item.folderName || item.name,
      });
      target = { ...localisePaths(target, folder), analysis, aiEditingReady: true };
      if (!analysis.slot_count) {
        showNotice('该预设未检测到可替换文字槽，不能添加为重点字幕预设。');
        return;
      }
      if (!analysis.slot_max_chars?.length) {
        showNotice('该预设未检测到文字槽字数上限，不能添加为重点字幕预设。');
        return;
      }
      const finalFolder = folder;
      await changeAiPresetIndex(bridge, (index) => putAiPreset(index, target, finalFolder, true));
      showNotice('已添加为重点字幕预设。');
    } catch (err) {
      showError(err);
    } finally {
      setAdding('');
      if (claimed) {
        setStepRunning('presets', false);
        endDownload();
      }
    }
  };

  // --- context menu -------------------------------------------------------------------
  const copyName = async (name: string) => {
    try {
      await copyText(name);
      showToast('已复制。');
    } catch {
      showToast('复制失败，请手动选择文本复制。');
    }
    setMenu(null);
  };

  // --- the filter drawer ---------------------------------------------------------------
  const offeredTags = useMemo(() => {
    const base =
      tab === 'online'
        ? [...options.tags, ...builtinItems.flatMap((i) => i.tags), ...selection.tags]
        : listed.flatMap((i) => i.tags);
    return tagChoices(base);
  }, [tab, options.tags, builtinItems, selection.tags, listed]);
  const topicGroups = useMemo(() => {
    const groups = new Map<string, FilterTopic[]>();
    for (const topic of options.topics) {
      const name = topic.group_name || '专题';
      groups.set(name, [...(groups.get(name) ?? []), topic]);
    }
    return [...groups.entries()];
  }, [options.topics]);

  const filterActive = drawer !== null || topicIds.length > 0 || selection.tags.length > 0;
  const count =
    tab === 'favorites'
      ? `收藏 ${favorites.index.presets.length} 个`
      : filter === 'default'
        ? `默认 ${builtinItems.length} 个`
        : `筛选 ${online.total || shown.length} 个`;
  const morePages = tab === 'online' && filter !== 'default' && online.page * 50 < online.total;

  return (
    <div className="screen online-presets-screen">
      <div className="preset-toolbar">
        <div role="group" aria-label="在线预设页面" className="segmented">
          {(['online', 'favorites'] as const).map((t) => (
            <button key={t} type="button" className="button" aria-pressed={tab === t} onClick={() => setTab(t)}>
              {t === 'online' ? '在线预设' : '我的收藏'}
            </button>
          ))}
        </div>
        {tab === 'online' ? (
          <select className="select-input" aria-label="预设类型" value={filter} onChange={(e) => setFilter(e.target.value as FilterChip)}>
            {(Object.keys(FILTER_LABELS) as FilterChip[]).map((key) => (
              <option key={key} value={key}>
                {FILTER_LABELS[key]}
              </option>
            ))}
          </select>
        ) : null}
        <SortSelect value={sort} onChange={setSort} />
        <span className="preset-count">{count}</span>
        {tab === 'online' ? (
          <button type="button" className="button" title="刷新状态" onClick={refresh}>
            刷新
          </button>
        ) : null}
        {tab !== 'favorites' ? <FilterButton active={filterActive} onClick={filterDrawer.open} /> : null}
        <button type="button" className="button" onClick={openKeySubtitlePresets}>
          重点字幕预设
        </button>
      </div>
      {loadingPage ? <p className="hint loading-bar">正在筛选预设...</p> : null}
      {tab === 'online' && failedPage !== null && !loadingPage ? (
        <ListLoadFailure text={PRESETS_FAILED} onRetry={() => void loadPage(failedPage, true)} />
      ) : null}

      <section aria-label={tab === 'online' ? '在线预设列表' : '我的收藏列表'}>
        <PresetGrid
          items={shown}
          showEmpty={!loadingPage}
          card={(item) => {
            const installed = isInstalled(item);
            const installingThis = installing === item.key || resumed === item.key;
            // The native download lock refuses a second one, also after a reload.
            const anyDownload = busyLabel !== null || restored.size > 0;
            return (
              <PresetCard
                key={item.key}
                item={item}
                favorite={isFavorite(favorites.index, item.key)}
                starDisabled={anyDownload}
                playing={playing === item.key}
                onTogglePreview={() => setPlaying((current) => (current === item.key ? null : item.key))}
                onEnlarge={() => {
                  setPlaying(null);
                  setEnlarged(item);
                }}
                onFavorite={() => void toggleFavorite(item, false)}
                onMenu={(event) => {
                  event.preventDefault();
                  setMenu({ x: event.clientX, y: event.clientY, item });
                }}
                action={
                  <button
                    type="button"
                    className="button primary"
                    disabled={item.source !== 'local' && (installed || installingThis || anyDownload)}
                    onClick={() => {
                      if (item.source === 'local') {
                        if (!item.folderPath) showError('未找到预设目录。');
                        else bridge.invoke('open_local_folder', { path: item.folderPath }).catch(showError);
                        return;
                      }
                      void install(item, true);
                    }}
                  >
                    {item.source === 'local' ? '管理' : installed ? '已安装' : installingThis ? '安装中' : '安装'}
                  </button>
                }
              />
            );
          }}
        />
        {morePages ? (
          <button type="button" className="button load-more" disabled={loadingPage} onClick={() => void loadPage(online.page + 1)}>
            {loadingPage ? '加载中' : '加载更多'}
          </button>
        ) : null}
      </section>

      {enlarged ? (
        <TemplatePreviewDialog
          name={enlarged.name}
          src={mediaSrc(enlarged.previewPath, bridge.convertFileSrc) ?? ''}
          onClose={() => setEnlarged(null)}
        />
      ) : null}
      {menu ? (
        <ContextMenu
          at={menu}
          size={{ width: 220, height: 160 }}
          className="preset-menu"
          style={{ width: 220, minHeight: 160 }}
          onClose={() => setMenu(null)}
        >
          <button type="button" role="menuitem" className="menu-name" onClick={() => void copyName(menu.item.name)}>
            <span className="hint">名称</span>
            <span>{menu.item.name}</span>
          </button>
          <button type="button" role="menuitem" onClick={() => void toggleFavorite(menu.item, true)}>
            {isFavorite(favorites.index, menu.item.key) ? '取消收藏' : '添加到收藏'}
          </button>
          <button
            type="button"
            role="menuitem"
            disabled={adding !== ''}
            onClick={() => void addAsKeySubtitle(menu.item)}
          >
            {adding === menu.item.key
              ? '正在分析并添加…'
              : aiIndex.index.presets.some((p) => p.preset_id === menu.item.key)
                ? '已是重点字幕预设'
                : '添加为重点字幕预设'}
          </button>
        </ContextMenu>
      ) : null}

      {drawer ? (
        <FilterDrawer
          offeredTags={offeredTags}
          chosenTags={drawer.tags}
          onTags={(tags) => filterDrawer.edit({ ...drawer, tags })}
          onReset={filterDrawer.reset}
          onApply={filterDrawer.apply}
          onClose={filterDrawer.close}
        >
          {tab === 'online'
            ? topicGroups.map(([group, topics]) => (
                <div key={group} className="filter-row" role="group" aria-label={group}>
                  <span className="hint">{group}</span>
                  <button
                    type="button"
                    className="pill"
                    aria-pressed={!drawer.topics[group]}
                    onClick={() => filterDrawer.edit({ ...drawer, topics: { ...drawer.topics, [group]: '' } })}
                  >
                    全部
                  </button>
                  {topics.map((topic) => (
                    <button
                      key={topic.id}
                      type="button"
                      className="pill"
                      aria-pressed={drawer.topics[group] === topic.id}
                      onClick={() => filterDrawer.edit({ ...drawer, topics: { ...drawer.topics, [group]: topic.id } })}
                    >
                      {topic.name}
                    </button>
                  ))}
                </div>
              ))
            : null}
        </FilterDrawer>
      ) : null}

      {confirm ? (
        <Modal
          title="未设置剪映预设目录"
          onClose={() => setConfirm(null)}
          actions={
            <>
              <button
                type="button"
                className="button"
                onClick={() => {
                  setConfirm(null);
                  requestSettingsDialog('presetDir');
                  navigate('settings');
                }}
              >
                去设置
              </button>
              <button
                type="button"
                className="button primary"
                onClick={() => {
                  const { item, thenFavorite } = confirm;
                  setConfirm(null);
                  void install(item, false, thenFavorite);
                }}
              >
                仅供 AI 剪辑
              </button>
            </>
          }
        >
          <p>如果不设置剪映目录，预设只会下载到 Tarvo 中，仅供 AI 剪辑使用，不会出现在剪映个人预设里。</p>
        </Modal>
      ) : null}
    </div>
  );
}
