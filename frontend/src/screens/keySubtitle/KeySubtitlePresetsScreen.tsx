import { useEffect, useState } from 'react';
import { copyText } from '../../bridge/clipboard';
import { TemplateImportDialog, usePresetScan, type KeySubtitleImportResult } from '../../components/templateImport';
import { readMirroredSetting } from '../../state/clientSettings';
import { useGateCheck } from '../../state/session';
import { importKeySubtitlePresets, keySubtitleImportRunning } from '../presets/keySubtitleImport';
import { useBridge } from '../../bridge';
import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import { useNotices } from '../../state/notices';
import { useInstallProgress } from '../../state/progressContext';
import { useRuntimeStore } from '../../state/runtimesContext';
import { useSession } from '../../state/session';
import type { SubPageProps } from '../../shell/subPages';
import type { PresetIndexEntry } from '../../state/presets/model';
import {
  changeAiPresetIndex,
  loadAiPresetIndex,
  removeAiPreset,
  setAiPresetEnabled,
  useAiPresetIndex,
} from '../../state/presets/aiPresetIndex';
import { presetCardLabels, recommendedSummary } from './labels';
import { FONT_THEMES, installRecommendedPresets, type FontTheme } from '../presets/recommended';
import '../presets/presets.css';
import { mediaSrc } from '../../bridge/media';

interface MenuState {
  x: number;
  y: number;
  entry: PresetIndexEntry;
}

export function KeySubtitlePresetsScreen({ onBack, backLabel }: SubPageProps) {
  const bridge = useBridge();
  const { showError, clearError, showNotice, clearNotice, showToast } = useNotices();
  const { setStepRunning } = useInstallProgress();
  const runtimes = useRuntimeStore();
  const { token } = useSession();
  const gateCheck = useGateCheck();
  const customDir = readMirroredSetting('korrindo.customPresetDir').trim() || null;
  const { index, loaded } = useAiPresetIndex();
  const [query, setQuery] = useState('');
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [deleting, setDeleting] = useState<PresetIndexEntry | null>(null);
  const [confirmReinstall, setConfirmReinstall] = useState(false);
  const [themeDialog, setThemeDialog] = useState(false);
  const [theme, setTheme] = useState<FontTheme>(FONT_THEMES[0]);
  const [installingTheme, setInstallingTheme] = useState(false);
  const [message, setMessage] = useState('');
  const [adding, setAdding] = useState(false);

  useEffect(() => {
    void loadAiPresetIndex(bridge);
  }, [bridge]);

  const save = (change: Parameters<typeof changeAiPresetIndex>[1]) => changeAiPresetIndex(bridge, change).catch(showError);

  const enabled = new Set(index.enabled_preset_ids);
  const q = query.trim().toLowerCase();
  const shown = q
    ? index.presets.filter((p) =>
        [p.preset_id, p.name, p.preset_path ?? '', ...p.tags].join(' ').toLowerCase().includes(q),
      )
    : index.presets;

  // The import dialog of kind `subtitle`: its paths are copied, analysed and
  // checked natively; what passes enters the index switched on.
  const importer = usePresetScan<KeySubtitleImportResult>(customDir);
  const openImport = () => {
    if (!gateCheck()) return;
    importer.start(adding || keySubtitleImportRunning());
  };
  const submitImport = async (paths: string[]) => {
    if (!gateCheck() || adding || installingTheme) return;
    setAdding(true);
    try {
      const { results } = await importKeySubtitlePresets(bridge, paths, {
        customDir,
        scanned: importer.presets,
        onNotice: showNotice,
      });
      if (results.length > 0) importer.setResults(results);
    } finally {
      setAdding(false);
    }
  };

  const installTheme = async (chosen: FontTheme) => {
    if (installingTheme) return;
    clearError();
    clearNotice();
    setMessage(`正在获取“${chosen.name}”推荐预设...`);
    setInstallingTheme(true);
    setStepRunning('presets', true);
    runtimes.setPresetsInstalling(true);
    try {
      const { added, skipped, failures } = await installRecommendedPresets(bridge, chosen, {
        token: token || null,
        onMessage: setMessage,
        save,
      });
      const summary = recommendedSummary(chosen.name, added, skipped, failures.length);
      setMessage(summary);
      runtimes.setPresetMessage(summary);
      showNotice(summary);
      setThemeDialog(false);
      if (failures.length) showError(failures.slice(0, 3).join('\n'));
    } catch (err) {
      setMessage('');
      showError(err);
    } finally {
      setInstallingTheme(false);
      setStepRunning('presets', false);
      runtimes.setPresetsInstalling(false);
    }
  };

  const busy = !loaded || installingTheme || adding;
  // Only presets of a recommended install make it a reinstall; the user's own ones do not.
  const hasRecommended = index.presets.some((entry) => entry.tags.some((tag) => FONT_THEMES.some((theme) => theme.tag === tag)));
  const openRecommended = () => (hasRecommended ? setConfirmReinstall(true) : setThemeDialog(true));
  // The screen's two ways to fill the list, the same in the toolbar and in
  // the empty list's line.
  const actions = (
    <>
      <button type="button" className="button" disabled={busy} onClick={openImport}>
        添加预设
      </button>
      <button
        type="button"
        className="button primary"
        title="查看并安装推荐的重点字幕预设"
        disabled={busy}
        onClick={openRecommended}
      >
        {installingTheme ? '安装中…' : '推荐预设'}
      </button>
    </>
  );

  return (
    <div className="screen key-subtitle-screen">
      <div className="preset-toolbar">
        <button type="button" className="button" onClick={onBack}>
          {backLabel}
        </button>
        <input className="text-input"
          type="search"
          placeholder="搜索预设"
          title="搜索预设 ID、名称和标签"
          aria-label="搜索预设"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <span className="preset-count" />
        {actions}
      </div>
      {q ? (
        <p className="hint">
          显示 {shown.length} / {index.presets.length}{' '}
          <button type="button" className="link-button" onClick={() => setQuery('')}>
            清除搜索
          </button>
        </p>
      ) : null}

      <section aria-label="重点字幕预设列表" aria-busy={!loaded}>
        {loaded && index.presets.length === 0 ? (
          <div className="empty-state">
            <p className="hint">还没有重点字幕预设，可添加剪映本地预设，或安装推荐预设。</p>
            {/* The way out of an empty list sits where the user looks. */}
            <div className="empty-state-actions">{actions}</div>
          </div>
        ) : null}
        {loaded && index.presets.length > 0 && shown.length === 0 ? <p className="hint">没有符合当前筛选条件的预设。</p> : null}
        <ul className="preset-grid">
          {shown.map((entry) => {
            const on = enabled.has(entry.preset_id);
            const labels = presetCardLabels(entry, on);
            return (
              <li
                key={entry.preset_id}
                className="preset-card card"
                aria-label={entry.name || entry.preset_id}
                onContextMenu={(event) => {
                  event.preventDefault();
                  setMenu({ x: event.clientX, y: event.clientY, entry });
                }}
              >
                <div className="preset-cover">
                  {entry.cover_path ? (
                    <img src={(mediaSrc(entry.cover_path, bridge.convertFileSrc) ?? '')} alt={entry.name} />
                  ) : (
                    <span className="image-placeholder">无封面</span>
                  )}
                </div>
                <div className="preset-body">
                  <h3 className="preset-name">{entry.name || entry.preset_id}</h3>
                  <p className="preset-meta" aria-label="预设信息">
                    {labels.join(' · ')}
                  </p>
                </div>
                <div className="preset-actions">
                  <label title={on ? '停用' : '启用'}>
                    <input
                      type="checkbox"
                      aria-label={`${on ? '停用' : '启用'} ${entry.name}`}
                      checked={on}
                      onChange={() => void save((current) => setAiPresetEnabled(current, entry.preset_id, !on))}
                    />
                  </label>
                </div>
              </li>
            );
          })}
        </ul>
      </section>

      {menu ? (
        <ContextMenu
          at={menu}
          size={{ width: 190, height: 120 }}
          className="preset-menu"
          style={{ width: 190 }}
          onClose={() => setMenu(null)}
        >
          <button
            type="button"
            role="menuitem"
            className="menu-name"
            onClick={() => {
              copyText(menu.entry.name).then(
                () => showToast('已复制。'),
                () => showToast('复制失败，请手动选择文本复制。'),
              );
              setMenu(null);
            }}
          >
            <span>{menu.entry.name}</span>
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              const on = enabled.has(menu.entry.preset_id);
              void save((current) => setAiPresetEnabled(current, menu.entry.preset_id, !on));
              setMenu(null);
            }}
          >
            {enabled.has(menu.entry.preset_id) ? '停用 AI 使用' : '启用 AI 使用'}
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setDeleting(menu.entry);
              setMenu(null);
            }}
          >
            删除预设
          </button>
        </ContextMenu>
      ) : null}

      {deleting ? (
        <Modal
          title="删除重点字幕预设？"
          onClose={() => setDeleting(null)}
          actions={
            <>
              <button type="button" className="button" onClick={() => setDeleting(null)}>
                取消
              </button>
              <button
                type="button"
                className="button danger"
                onClick={() => {
                  const id = deleting.preset_id;
                  setDeleting(null);
                  void save((current) => removeAiPreset(current, id));
                }}
              >
                删除
              </button>
            </>
          }
        >
          <p>会从 AI 剪辑的重点字幕预设列表中移除“{deleting.name || deleting.preset_id}”，不会删除剪映中的原预设。</p>
        </Modal>
      ) : null}

      {confirmReinstall ? (
        <Modal
          title="确认重新安装推荐预设？"
          onClose={() => setConfirmReinstall(false)}
          actions={
            <>
              <button type="button" className="button" onClick={() => setConfirmReinstall(false)}>
                取消
              </button>
              <button
                type="button"
                className="button primary"
                onClick={() => {
                  setConfirmReinstall(false);
                  setThemeDialog(true);
                }}
              >
                继续操作
              </button>
            </>
          }
        >
          <p>推荐预设已经下载过，重新安装会再次请求并下载预设包。</p>
          <p>如果当前可以正常使用，建议保留现有安装，避免重复下载。</p>
        </Modal>
      ) : null}

      {themeDialog ? (
        <Modal
          title="重点字幕预设"
          subtitle="选择一种字体主题后，只安装这一套推荐预设。"
          onClose={installingTheme ? undefined : () => setThemeDialog(false)}
          actions={
            <>
              <button type="button" className="button" disabled={installingTheme} onClick={() => setThemeDialog(false)}>
                取消
              </button>
              <button type="button" className="button primary" disabled={installingTheme} onClick={() => void installTheme(theme)}>
                {installingTheme ? '安装中' : '开始安装'}
              </button>
            </>
          }
        >
          <div className="theme-grid" role="group" aria-label="字体主题">
            {FONT_THEMES.map((t) => (
              <button
                key={t.id}
                type="button"
                className="card theme-card"
                aria-pressed={theme.id === t.id}
                disabled={installingTheme}
                onClick={() => setTheme(t)}
              >
                <img src={t.image} alt="" onError={(e) => ((e.target as HTMLImageElement).style.display = 'none')} />
                <span>{t.name}</span>
              </button>
            ))}
          </div>
          {message ? (
            <p className="hint" role="status">
              {message}
            </p>
          ) : null}
        </Modal>
      ) : null}

      {importer.open ? (
        <TemplateImportDialog
          kind="subtitle"
          presets={importer.presets}
          scanning={importer.scanning}
          busy={adding}
          results={importer.results}
          onRefresh={() => void importer.refresh()}
          onSubmit={submitImport}
          onClose={() => importer.setOpen(false)}
        />
      ) : null}
    </div>
  );
}
