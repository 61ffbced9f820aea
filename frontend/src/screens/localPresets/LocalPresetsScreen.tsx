import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import { readMirroredSetting } from '../../state/clientSettings';
import { currentPresetScans, resetPresetScans, scanLocalPresets, scanOnlinePresetCache, usePresetScans } from '../../state/presetScans';
import { useNotices } from '../../state/notices';
import { useNavigation } from '../../shell/navigation';
import { useTitleSearch } from '../../shell/titleSearch';
import { presetKey } from './model';
import { installImportedPresets, type PathActionResult, type PresetListEntry } from '../../state/presets/records';
import { changeAiPresetIndex, currentAiPresetIndex, loadAiPresetIndex, putAiPreset, useAiPresetIndex } from '../../state/presets/aiPresetIndex';
import { importKeySubtitlePresets, keySubtitleImportRunning, textSlotProblem } from '../presets/keySubtitleImport';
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

interface MenuState {
  x: number;
  y: number;
  preset: PresetListEntry;
}

interface SavedTemplate {
  kind: 'hot' | 'video';
  templateKind: string;
  warnings: string[];
}


/** Tests start from a page that has not scanned yet. */
export function resetLocalPresetsScreen(): void {
  resetPresetScans();
}

function customDirArg(): string | null {
  return readMirroredSetting('korrindo.customPresetDir').trim() || null;
}

// How the client refuses to replace a library template without the user's word.
const EXISTING_TEMPLATE_PREFIX = '模板库中已有同名模板：';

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
  const [templateSave, setTemplateSave] = useState('');
  const [adding, setAdding] = useState('');
  const aiPresets = useAiPresetIndex();
  const [saved, setSaved] = useState<SavedTemplate | null>(null);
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

  // One add at a time. A preset with a folder goes through the key-subtitle
  // import (copied and analysed natively); one without is analysed where the
  // AI preset index has it.
  const addAsKeySubtitle = async (preset: PresetListEntry) => {
    if (adding || keySubtitleImportRunning()) return;
    const item = listedItem('local', preset);
    setAdding(item.key);
    // The outcome of an earlier add never stands beside this one's.
    clearError();
    clearNotice();
    try {
      await loadAiPresetIndex(bridge);
      if (preset.folder_path) {
        const { results, added } = await importKeySubtitlePresets(bridge, [preset.folder_path], {
          customDir: customDirArg(),
          preset,
          onNotice: showNotice,
        });
        const warnings = results.filter((result) => result.ok).flatMap((result) => result.warnings ?? []);
        if (results.length > 0 && added.length === 0) showError(results[0].message ?? '');
        else if (added.length > 0 && warnings.length > 0) showNotice(`已添加为重点字幕预设。提示：${warnings.join('；')}`);
        return;
      }
      const entry = currentAiPresetIndex().index.presets.find((p) => p.preset_id === item.key);
      const folder = entry?.preset_path || preset.folder_path;
      if (!folder) {
        showError('未找到可用于 AI 剪辑的预设目录。');
        return;
      }
      const analysis = await bridge.invoke<PresetListEntry['analysis']>('analyze_ai_preset_from_dir', {
        presetDir: folder,
        presetName: preset.folder_name || preset.name,
      });
      const problem = textSlotProblem(analysis);
      if (problem) {
        showNotice(problem);
        return;
      }
      const ready = { ...item, folderPath: folder, analysis, aiEditingReady: true };
      await changeAiPresetIndex(bridge, (index) => putAiPreset(index, ready, folder, true));
      showNotice('已添加为重点字幕预设。');
    } catch (err) {
      showError(err);
    } finally {
      setAdding('');
      setMenu(null);
    }
  };

  const saveAsTemplate = async (preset: PresetListEntry, kind: 'hot' | 'video') => {
    if (templateSave) return;
    setTemplateSave(`${kind}:${presetKey('local', preset)}`);
    type Saved = { template_kind?: string; import_warnings?: string[] };
    const command = kind === 'hot' ? 'save_local_preset_as_hot_template' : 'save_local_preset_as_video_template';
    const args = { presetDir: preset.folder_path, templateName: preset.name };
    try {
      let record: Saved;
      try {
        record = await bridge.invoke<Saved>(command, args);
      } catch (err) {
        // A library template of the same folder name is replaced only when the user says so.
        const text = errorText(err);
        if (!text.startsWith(EXISTING_TEMPLATE_PREFIX)) throw err;
        if (!window.confirm(`${text}\n确定用“${preset.name}”替换它吗？`)) return;
        record = await bridge.invoke<Saved>(command, { ...args, replaceExisting: true });
      }
      setSaved({ kind, templateKind: record?.template_kind ?? '', warnings: record?.import_warnings ?? [] });
    } catch (err) {
      showError(err);
    } finally {
      setTemplateSave('');
      setMenu(null);
    }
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
        <ContextMenu
          at={menu}
          size={{ width: 220, height: 310 }}
          closeOnScroll
          className="preset-menu"
          style={{ width: 220, minHeight: 310 }}
          onClose={() => setMenu(null)}
        >
          <button type="button" role="menuitem" className="menu-name" onClick={() => void copyName(menu.preset.name)}>
            <span className="hint">名称</span>
            <span>{menu.preset.name}</span>
          </button>
          <button type="button" role="menuitem" onClick={() => void toggleFavorite(listedItem('local', menu.preset), true)}>
            {isFavorite(favorites.index, listedItem('local', menu.preset).key) ? '取消收藏' : '添加到收藏'}
          </button>
          {(() => {
            const key = listedItem('local', menu.preset).key;
            const known = aiPresets.index.presets.some((p) => p.preset_id === key);
            return (
              <button
                type="button"
                role="menuitem"
                disabled={adding === key}
                onClick={() => void addAsKeySubtitle(menu.preset)}
              >
                {known ? '已是重点字幕预设' : '添加为重点字幕预设'}
              </button>
            );
          })()}
          <hr />
          {(['hot', 'video'] as const).map((kind) => (
            <button
              key={kind}
              type="button"
              role="menuitem"
              disabled={templateSave !== ''}
              onClick={() => void saveAsTemplate(menu.preset, kind)}
            >
              {templateSave === `${kind}:${presetKey('local', menu.preset)}`
                ? '正在保存并分析…'
                : kind === 'hot'
                  ? '保存为爆款模板'
                  : '保存为 AI 模板'}
            </button>
          ))}
        </ContextMenu>
      ) : null}

      {saved ? (
        <Modal
          title={saved.kind === 'hot' ? '已保存为爆款模板' : '已保存为 AI 模板'}
          onClose={() => setSaved(null)}
          closeLabel="关闭提示"
          actions={
            <>
              <button type="button" className="button" onClick={() => setSaved(null)}>
                留在当前页
              </button>
              <button
                type="button"
                className="button primary"
                onClick={() => {
                  setSaved(null);
                  const screen = saved.kind === 'hot' ? 'hotTemplates' : 'videoTemplates';
                  requestLocalTab(screen);
                  navigate(screen);
                }}
              >
                前往查看
              </button>
            </>
          }
        >
          <p>
            {saved.kind === 'hot'
              ? '模板已保存到本地爆款模板中，可以现在前往查看，也可以继续留在当前页面。'
              : `系统已完成分析并识别为${saved.templateKind === 'replica' ? '复刻模板' : '通用模板'}，可以现在前往查看。`}
          </p>
          {saved.warnings.length > 0 ? (
            <>
              <p>模板已保存，以下问题请留意</p>
              <ul>
                {saved.warnings.map((warning, index) => (
                  <li key={index}>{warning}</li>
                ))}
              </ul>
            </>
          ) : null}
        </Modal>
      ) : null}
    </div>
  );
}

