import { useCallback, useEffect, useState } from 'react';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { currentPresetScans, resetPresetScans, scanLocalPresets, scanOnlinePresetCache, usePresetScans } from '../../state/presetScans';
import { useNotices } from '../../state/notices';
import { useNavigation } from '../../shell/navigation';
import { useTitleSearch } from '../../shell/titleSearch';
import { LocalPresetMenu, SavedTemplateDialog, type MenuState } from './LocalPresetParts';
import { customDirArg, useAddAsKeySubtitle, useSaveAsTemplate } from './useLocalPresetActions';
import { installImportedPresets, type PathActionResult, type PresetListEntry } from '../../state/presets/records';
import { useAiPresetIndex } from '../../state/presets/aiPresetIndex';
import { TemplatePreviewDialog } from '../../components/TemplatePreviewDialog';
import { changeFavorites, loadFavorites, useFavorites } from '../../state/presets/favorites';
import {
  addFavorite,
  isFavorite,
  listedItem,
  removeFavorite,
  tagChoices,
  visiblePresets,
  type OnlineSort,
  type PresetItem,
} from '../../state/presets/model';
import { PresetCard } from '../presets/PresetCard';
import { FilterButton, FilterDrawer, PresetGrid, SortSelect, useFilterDrawer } from '../presets/PresetGrid';
import '../presets/presets.css';
import { mediaSrc } from '../../bridge/media';
import { requestLocalTab } from '../../state/requestedTab';

/** Tests start from a page that has not scanned yet. */
export function resetLocalPresetsScreen(): void {
  resetPresetScans();
}

export function LocalPresetsScreen() {
  const bridge = useBridge();
  const { showError, clearError, showNotice, clearNotice, showToast } = useNotices();
  const { navigate } = useNavigation();
  // The shell scanned everything at start; this screen rescans JianyingPro's folder.
  const { local, scanning } = usePresetScans();
  const { query } = useTitleSearch('local');
  const [sort, setSort] = useState<OnlineSort>('recommended');
  const [playing, setPlaying] = useState<string | null>(null);
  const [enlarged, setEnlarged] = useState<PresetItem | null>(null);
  const filter = useFilterDrawer<string[]>([]);
  const favorites = useFavorites();
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [importing, setImporting] = useState(false);
  const [importResults, setImportResults] = useState<PathActionResult[]>([]);
  const aiPresets = useAiPresetIndex();
  const closeMenu = useCallback(() => setMenu(null), []);
  const { adding, addAsKeySubtitle } = useAddAsKeySubtitle(closeMenu);
  const { templateSave, saveAsTemplate, saved, setSaved } = useSaveAsTemplate(closeMenu);
  const scanLocal = useCallback(async () => {
    try {
      await scanLocalPresets(bridge);
    } catch (err) {
      showError(err);
    }
  }, [bridge, showError]);

  useEffect(() => {
    void loadFavorites(bridge);
  }, [bridge]);

  // Shown while the scan at start still runs, its reply is what this showing needs.
  useEffect(() => {
    if (!currentPresetScans().scanning) void scanLocal();
  }, [scanLocal]);

  const refresh = async () => {
    clearNotice();
    await Promise.all([
      scanLocal(),
      scanOnlinePresetCache(bridge).catch((err: unknown) => showError(err)),
    ]);
  };

  const importPresets = async () => {
    if (importing) return;
    let paths: string[] | null;
    try {
      paths = await bridge.dialog.open({ multiple: true, directory: true, title: '选择预设文件夹或 zip 预设包' });
    } catch (err) {
      showError(err);
      return;
    }
    const picked = (paths ?? []).map((path) => path.trim()).filter(Boolean);
    if (picked.length === 0) return;
    setImporting(true);
    clearError();
    try {
      const { results, summary } = await installImportedPresets(bridge, picked, customDirArg());
      setImportResults(results);
      if (summary.ok) {
        await scanLocal();
        showNotice(summary.text);
      } else {
        showError(summary.text);
      }
    } catch (err) {
      showError(err);
    } finally {
      setImporting(false);
    }
  };

  const openMenu = (event: React.MouseEvent, preset: PresetListEntry) => {
    event.preventDefault();
    setMenu({ x: event.clientX, y: event.clientY, preset });
  };

  const copyName = async (name: string) => {
    try {
      await copyText(name);
      showToast('已复制。');
    } catch {
      showToast('复制失败，请手动选择文本复制。');
    }
    setMenu(null);
  };

  // Local and built-in presets join the one favourite index that 我的收藏 lists.
  const toggleFavorite = async (item: PresetItem, fromMenu: boolean) => {
    setMenu(null);
    const wasFavorite = isFavorite(favorites.index, item.key);
    await changeFavorites(bridge, (index) =>
      wasFavorite ? removeFavorite(index, item.key, Date.now()) : addFavorite(index, item, item.folderPath, Date.now()),
    ).catch(showError);
    if (fromMenu) showNotice(wasFavorite ? '已取消收藏。' : '已添加到收藏。');
  };

  const entries = new Map<string, PresetListEntry>();
  const listed = (local?.presets ?? []).map((entry) => {
    const item = listedItem('local', entry);
    entries.set(item.key, entry);
    return item;
  });
  // The grid rule of every preset screen: the chosen tags, the title bar's
  // search and the sort; the count is what they leave.
  const shown = visiblePresets(listed, { tab: 'local', filter: 'all', tags: new Set(filter.applied), query, sort });
  const loading = scanning;
  const card = (item: PresetItem) => {
    const preset = entries.get(item.key) as PresetListEntry;
    const slots = preset.analysis?.slot_count ?? 0;
    return (
      <PresetCard
        key={item.key}
        item={item}
        favorite={isFavorite(favorites.index, item.key)}
        playing={playing === item.key}
        meta={[item.category, slots > 0 ? `${slots} 个文字槽` : '无文字槽'].filter(Boolean).join(' · ')}
        action={
          <button
            type="button"
            className="button"
            onClick={() =>
              item.folderPath
                ? bridge.invoke('open_local_folder', { path: item.folderPath }).catch(showError)
                : showError('未找到预设目录。')
            }
          >
            管理
          </button>
        }
        onFavorite={() => void toggleFavorite(item, false)}
        onMenu={(event) => openMenu(event, preset)}
        onTogglePreview={() => setPlaying((current) => (current === item.key ? null : item.key))}
        onEnlarge={() => {
          setPlaying(null);
          setEnlarged(item);
        }}
      />
    );
  };

  return (
    <div className="screen local-presets-screen">
      <div className="preset-toolbar">
        <SortSelect value={sort} onChange={setSort} />
        <span className="preset-count">本地 {shown.length} 个</span>
        <button type="button" className="button" title="刷新本地预设" onClick={() => void refresh()}>
          刷新
        </button>
        <FilterButton active={filter.draft !== null || filter.applied.length > 0} onClick={filter.open} />
        <button type="button" className="button primary" disabled={importing} onClick={() => void importPresets()}>
          {importing ? '导入中…' : '导入预设'}
        </button>
      </div>
      {filter.draft ? (
        <FilterDrawer
          offeredTags={tagChoices(listed.flatMap((item) => item.tags))}
          chosenTags={filter.draft}
          onTags={filter.edit}
          onReset={filter.reset}
          onApply={filter.apply}
          onClose={filter.close}
        />
      ) : null}
      {importResults.length > 0 ? (
        <ul className="import-results" aria-label="导入结果">
          {importResults.map((result, index) => (
            <li key={index} className={result.ok ? 'ok' : 'failed'}>
              <span className="path-text">{result.source_path || '—'}</span> {result.message}
            </li>
          ))}
        </ul>
      ) : null}

      <section aria-label="剪映预设" aria-busy={loading}>
        {local && !local.exists ? (
          <p className="hint">未检测到剪映组合预设目录，请先在设置中填写剪映预设目录。</p>
        ) : null}
        {local?.preset_dir ? <p className="path-text preset-dir">{local.preset_dir}</p> : null}
        {loading && !local ? <p className="hint">正在读取预设…</p> : null}
        <PresetGrid items={shown} showEmpty={!loading && !!local?.exists} card={card} />
      </section>

      {enlarged ? (
        <TemplatePreviewDialog
          name={enlarged.name}
          src={mediaSrc(enlarged.previewPath, bridge.convertFileSrc) ?? ''}
          onClose={() => setEnlarged(null)}
        />
      ) : null}
      {menu ? (
        <LocalPresetMenu
          menu={menu}
          favorite={isFavorite(favorites.index, listedItem('local', menu.preset).key)}
          keySubtitle={aiPresets.index.presets.some((p) => p.preset_id === listedItem('local', menu.preset).key)}
          adding={adding}
          templateSave={templateSave}
          onClose={() => setMenu(null)}
          onCopyName={(name) => void copyName(name)}
          onToggleFavorite={(item) => void toggleFavorite(item, true)}
          onAddAsKeySubtitle={(preset) => void addAsKeySubtitle(preset)}
          onSaveAsTemplate={(preset, kind) => void saveAsTemplate(preset, kind)}
        />
      ) : null}

      {saved ? (
        <SavedTemplateDialog
          saved={saved}
          onClose={() => setSaved(null)}
          onGo={() => {
            setSaved(null);
            const screen = saved.kind === 'hot' ? 'hotTemplates' : 'videoTemplates';
            requestLocalTab(screen);
            navigate(screen);
          }}
        />
      ) : null}
    </div>
  );
}

