import { useCallback, useEffect, useRef, useState } from 'react';
import { useBridge } from '../../bridge';
import { TemplateImportDialog, usePresetScan, type ImportResult } from '../../components/templateImport';
import { saveAgentContextFile } from '../../state/agentContext';
import { readMirroredSetting } from '../../state/clientSettings';
import { errorText } from '../../api/errors';
import type { SubPageProps } from '../../shell/subPages';
import {
  IMPORT_HINT,
  filterCovers,
  importedRow,
  lastComponent,
  normalizeImportPaths,
  parseCoverLibrary,
  slotSummary,
  type CoverLibrary,
  type ImportRow,
} from './model';
import './covers.css';
import { mediaSrc } from '../../bridge/media';

function importResult(row: ImportRow): ImportResult {
  return { source_path: row.path, name: row.name, ok: row.ok, message: row.message, warnings: row.warnings };
}

export function CoverTemplatesScreen({ onBack, backLabel }: SubPageProps) {
  const bridge = useBridge();
  const [library, setLibrary] = useState<CoverLibrary | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [query, setQuery] = useState('');
  const busyRef = useRef(false);
  // The shared import dialog of kind `cover`; a failed scan shows no row over results or while a command runs.
  const importer = usePresetScan(
    readMirroredSetting('korrindo.customPresetDir').trim() || null,
    (rows) => rows.length > 0 || busyRef.current,
  );
  const libraryRef = useRef<CoverLibrary | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const adopt = (next: CoverLibrary) => {
    libraryRef.current = next;
    setLibrary(next);
  };

  // The agent's cover skill reads the default template from agent-context.json:
  // it is written again after every change of the library, not at the next start.
  const contextChanged = useCallback(() => {
    saveAgentContextFile(bridge).catch((err) => console.warn('save_agent_context_file failed', err));
  }, [bridge]);

  // One command at a time; a request made while one runs is dropped.
  const run = useCallback(
    async (name: string, args?: Record<string, unknown>) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      try {
        const reply = parseCoverLibrary(await bridge.invoke(name, args));
        if (name !== 'get_cover_template_library') contextChanged();
        if (alive.current) {
          adopt(reply);
          setError('');
        }
      } catch (err) {
        if (alive.current) setError(errorText(err));
      } finally {
        busyRef.current = false;
        if (alive.current) setBusy(false);
      }
    },
    [bridge, contextChanged],
  );

  useEffect(() => {
    void run('get_cover_template_library');
  }, [run]);

  const openDialog = () => importer.start(busyRef.current);
  const closeDialog = () => {
    if (!busyRef.current) importer.setOpen(false);
  };

  const submit = async (submitted: string[]) => {
    const paths = normalizeImportPaths(submitted);
    if (paths.length === 0 || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    const results: ImportRow[] = [];
    try {
      for (const path of paths) {
        const preset = importer.presets.find((p) => p.folder_path === path);
        const displayName = preset?.name || lastComponent(path);
        const before = libraryRef.current ?? { defaultTemplateId: '', templates: [], warnings: [] };
        try {
          const reply = parseCoverLibrary(await bridge.invoke('import_cover_template', { path }));
          results.push(importedRow(path, displayName, before, reply));
          if (alive.current) adopt(reply);
        } catch (err) {
          results.push({ path, ok: false, name: displayName, message: errorText(err) + IMPORT_HINT, warnings: [] });
        }
      }
    } finally {
      if (results.some((row) => row.ok)) contextChanged();
      busyRef.current = false;
      if (alive.current) {
        importer.setResults(results.map(importResult));
        setBusy(false);
      }
    }
  };

  const templates = library?.templates ?? [];
  const shown = filterCovers(templates, query);
  const searching = query.trim() !== '';
  const defaultId = library?.defaultTemplateId ?? '';
  const noDefault = library !== null && defaultId === '';

  return (
    <div className="covers-screen" aria-busy={busy}>
      <div className="covers-toolbar">
        <button type="button" className="button" disabled={busy} onClick={onBack}>
          {backLabel}
        </button>
        <input
          type="search"
          className="text-input covers-search"
          placeholder="搜索封面模板"
          aria-label="搜索封面模板"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        <button type="button" className="button primary" disabled={busy} onClick={openDialog}>
          添加模板
        </button>
      </div>
      {busy ? (
        <p className="covers-busy" role="status">
          正在处理…
        </p>
      ) : null}
      {error ? (
        <p className="covers-error" role="alert">
          {error}
        </p>
      ) : null}
      {searching ? (
        <div className="covers-search-state">
          <span>
            显示 {shown.length} / {templates.length}
          </span>
          <button type="button" className="button" disabled={busy} onClick={() => setQuery('')}>
            清除搜索
          </button>
        </div>
      ) : null}
      <ul className="covers-grid">
        <li className={noDefault ? 'cover-card selected' : 'cover-card'} data-cover-id="">
          <button
            type="button"
            className="cover-none"
            disabled={busy}
            onClick={() => void run('set_default_cover_template', { templateId: '' })}
          >
            <strong>不使用通用模板</strong>
            <span>（保留模板自带封面）</span>
          </button>
          <div className="cover-card-row">
            <input
              type="radio"
              name="default-cover"
              aria-label="不使用通用封面"
              checked={noDefault}
              disabled={busy}
              onChange={() => void run('set_default_cover_template', { templateId: '' })}
            />
            <span className="cover-name">不使用通用封面</span>
          </div>
        </li>
        {shown.map((t) => {
          const isDefault = t.templateId === defaultId;
          return (
            <li key={t.templateId} className={isDefault ? 'cover-card selected' : 'cover-card'} data-cover-id={t.templateId}>
              <div className="cover-preview">
                {t.previewPath ? (
                  <img src={(mediaSrc(t.previewPath, bridge.convertFileSrc) ?? '')} alt={`${t.name} 样式预览`} />
                ) : (
                  <span className="cover-no-preview" role="img" aria-label="暂无预览图">
                    暂无预览图
                  </span>
                )}
              </div>
              <div className="cover-card-row">
                <input
                  type="radio"
                  name="default-cover"
                  title={isDefault ? '默认模板' : '设为默认'}
                  aria-label={`${isDefault ? '默认模板' : '设为默认'} ${t.name}`}
                  checked={isDefault}
                  disabled={busy}
                  onChange={() => void run('set_default_cover_template', { templateId: t.templateId })}
                />
                <span className="cover-name" title={t.name}>
                  {t.name}
                </span>
                <details className="cover-details">
                  <summary>模板详情</summary>
                  <p>{t.hasBackground ? '自带背景' : '项目画面作背景'}</p>
                  <p>{slotSummary(t.firstSlots)}</p>
                </details>
                <button
                  type="button"
                  className="button"
                  disabled={busy}
                  onClick={() => void run('delete_cover_template', { templateId: t.templateId })}
                >
                  移除
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      {shown.length === 0 && library !== null ? (
        <p className="covers-empty">
          {searching ? '没有找到匹配的封面模板。' : '还没有封面模板，请添加模板文件夹或 ZIP。'}
        </p>
      ) : null}
      {importer.open ? (
        <TemplateImportDialog
          kind="cover"
          presets={importer.presets}
          scanning={importer.scanning}
          busy={busy}
          results={importer.results}
          onRefresh={() => void importer.refresh()}
          onSubmit={submit}
          onClose={closeDialog}
        />
      ) : null}
    </div>
  );
}
