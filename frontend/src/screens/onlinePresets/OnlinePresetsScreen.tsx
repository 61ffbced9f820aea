import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { ListLoadFailure, PRESETS_FAILED } from '../../components/ListLoadFailure';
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
import type { PresetInstallResult } from '../../state/presets/records';
import { useAiPresetIndex } from '../../state/presets/aiPresetIndex';
import { changeFavorites, useFavorites } from '../../state/presets/favorites';
import {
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
import { NoPresetDirDialog, OnlinePresetMenu, OnlinePresetsToolbar, TopicFilters, type MenuState } from './OnlinePresetParts';
import { noteRunningInstall, runningInstall } from './runningInstall';
import { useAddAsKeySubtitle } from './useAddAsKeySubtitle';
import { clearPageCache, useOnlinePages } from './useOnlinePages';
import {
  downloadOnlinePreset,
  fetchFilterOptions,
  installPlace,
  readInstallPlaces,
  type FilterTopic,
} from '../../state/presets/service';
import '../presets/presets.css';
import { mediaSrc } from '../../bridge/media';
import { TemplatePreviewDialog } from '../../components/TemplatePreviewDialog';
import { PresetCard } from '../presets/PresetCard';
import { FilterDrawer, PresetGrid, useFilterDrawer } from '../presets/PresetGrid';

/** Tests start from an empty page cache. */
export const resetOnlinePresetsScreen = clearPageCache;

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
  // The shell scanned the presets at start; this screen rescans through the same store.
  const { local: localScan, builtin: builtinScan, places } = usePresetScans();
  const [installing, setInstalling] = useState('');
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [playing, setPlaying] = useState<string | null>(null);
  const [enlarged, setEnlarged] = useState<PresetItem | null>(null);
  const [confirm, setConfirm] = useState<{ item: PresetItem; thenFavorite: boolean } | null>(null);

  const topicIds = useMemo(() => Object.values(selection.topics).filter(Boolean), [selection.topics]);
  const { options, setOptions, online, loadingPage, failedPage, loadPage } = useOnlinePages(
    filter,
    sort,
    query,
    topicIds,
    selection.tags,
  );

  const categoryNames = useMemo(
    () => new Map(options.category_options.map((c) => [c.id, c.name] as [string, string])),
    [options.category_options],
  );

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

  // The title bar's search button reads "搜索中" while a page of results loads.
  const { setLoading: setSearchLoading } = search;
  useEffect(() => {
    setSearchLoading(loadingPage);
  }, [loadingPage, setSearchLoading]);
  useEffect(() => () => setSearchLoading(false), [setSearchLoading]);

  useEffect(() => {
    if (tab === 'online') void loadPage(1);
  }, [tab, loadPage]);

  const refresh = () => {
    clearPageCache();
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

  const closeMenu = useCallback(() => setMenu(null), []);
  const { adding, addAsKeySubtitle } = useAddAsKeySubtitle(places, scanCache, closeMenu);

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
      <OnlinePresetsToolbar
        tab={tab}
        filter={filter}
        sort={sort}
        count={count}
        filterActive={filterActive}
        onTab={setTab}
        onFilter={setFilter}
        onSort={setSort}
        onRefresh={refresh}
        onOpenFilters={filterDrawer.open}
      />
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
        <OnlinePresetMenu
          menu={menu}
          favorite={isFavorite(favorites.index, menu.item.key)}
          keySubtitle={aiIndex.index.presets.some((p) => p.preset_id === menu.item.key)}
          adding={adding}
          onClose={() => setMenu(null)}
          onCopyName={(name) => void copyName(name)}
          onToggleFavorite={(item) => void toggleFavorite(item, true)}
          onAddAsKeySubtitle={(item) => void addAsKeySubtitle(item)}
        />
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
          {tab === 'online' ? (
            <TopicFilters
              groups={topicGroups}
              chosen={drawer.topics}
              onChoose={(group, topic) => filterDrawer.edit({ ...drawer, topics: { ...drawer.topics, [group]: topic } })}
            />
          ) : null}
        </FilterDrawer>
      ) : null}

      {confirm ? (
        <NoPresetDirDialog
          onClose={() => setConfirm(null)}
          onSettings={() => {
            setConfirm(null);
            requestSettingsDialog('presetDir');
            navigate('settings');
          }}
          onAiOnly={() => {
            const { item, thenFavorite } = confirm;
            setConfirm(null);
            void install(item, false, thenFavorite);
          }}
        />
      ) : null}
    </div>
  );
}
