import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { errorText } from '../../state/errors';
import type { SubPageProps } from '../../shell/subPages';
import {
  IMPORT_HINT,
  droppedPaths,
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

interface Preset {
  folderPath: string;
  name: string;
}

function parsePresets(value: unknown): Preset[] {
  const list = value && typeof value === 'object' ? (value as { presets?: unknown }).presets : undefined;
  if (!Array.isArray(list)) return [];
  return list.flatMap((item) => {
    const p = (item ?? {}) as Record<string, unknown>;
    const folderPath = typeof p.folder_path === 'string' ? p.folder_path : '';
    if (!folderPath) return [];
    return [{ folderPath, name: typeof p.name === 'string' && p.name ? p.name : lastComponent(folderPath) }];
  });
}

export function CoverTemplatesScreen({ onBack }: SubPageProps) {
  const bridge = useBridge();
  const [library, setLibrary] = useState<CoverLibrary | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [query, setQuery] = useState('');
  const [dialog, setDialog] = useState(false);
  const [presets, setPresets] = useState<Preset[]>([]);
  const [scanning, setScanning] = useState(false);
  const [selected, setSelected] = useState('');
  const [rows, setRows] = useState<ImportRow[]>([]);
  const [pending, setPending] = useState<string[]>([]);
  const busyRef = useRef(false);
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

  // One command at a time; a request made while one runs is dropped.
  const run = useCallback(
    async (name: string, args?: Record<string, unknown>) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      try {
        const reply = parseCoverLibrary(await bridge.invoke(name, args));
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
    [bridge],
  );

  useEffect(() => {
    void run('get_cover_template_library');
  }, [run]);

  const scanPresets = useCallback(async () => {
    setScanning(true);
    try {
      const found = parsePresets(await bridge.invoke('scan_local_presets', { customDir: null }));
      if (!alive.current) return;
      setPresets(found);
      setSelected(found[0]?.folderPath ?? '');
    } catch (err) {
      if (!alive.current) return;
      setRows((current) =>
        current.length > 0 || busyRef.current
          ? current
          : [{ path: '', ok: false, name: '读取本地预设', message: errorText(err), warnings: [] }],
      );
    } finally {
      if (alive.current) setScanning(false);
    }
  }, [bridge]);

  const openDialog = () => {
    if (busyRef.current) return;
    setRows([]);
    setDialog(true);
    void scanPresets();
  };
  const closeDialog = () => {
    if (!busyRef.current) setDialog(false);
  };

  const submit = async (submitted: string[]) => {
    const paths = normalizeImportPaths(submitted);
    if (paths.length === 0 || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setPending(paths);
    const results: ImportRow[] = [];
    try {
      for (const path of paths) {
        const preset = presets.find((p) => p.folderPath === path);
        const displayName = preset?.name ?? lastComponent(path);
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
      busyRef.current = false;
      if (alive.current) {
        setRows(results);
        setPending([]);
        setBusy(false);
      }
    }
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    if (busyRef.current) return;
    const lines: string[] = [];
    for (const type of ['text/uri-list', 'text/plain']) {
      lines.push(...event.dataTransfer.getData(type).split(/\r?\n/));
    }
    void submit(droppedPaths(lines));
  };

  const templates = library?.templates ?? [];
  const shown = filterCovers(templates, query);
  const searching = query.trim() !== '';
  const defaultId = library?.defaultTemplateId ?? '';
  const noDefault = library !== null && defaultId === '';
  const succeeded = rows.filter((r) => r.ok).length;
  const withWarnings = rows.filter((r) => r.ok && r.warnings.length > 0).length;

  return (
    <div className="covers-screen" aria-busy={busy}>
      <div className="covers-toolbar">
        <button type="button" className="button" disabled={busy} onClick={onBack}>
          返回 AI 剪辑设置
        </button>
        <input
          type="search"
          className="covers-search"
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
                  <img src={bridge.convertFileSrc(t.previewPath)} alt={`${t.name} 样式预览`} />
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
                <span className="cover-name">{t.name}</span>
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
      {dialog ? (
        <Modal
          className="cover-import"
          title="添加封面模板"
          subtitle="选择剪映本地预设，点击「加载解析」添加。"
          onClose={busy ? undefined : closeDialog}
          actions={
            <>
              <span className="cover-import-footer">{busy ? '处理期间请保持窗口打开' : '添加成功后可在封面模板列表中使用'}</span>
              <button type="button" className="button primary" disabled={busy} onClick={closeDialog}>
                {busy ? '处理中…' : '完成'}
              </button>
            </>
          }
        >
          <section className="cover-import-presets">
            <h3>剪映本地预设</h3>
            <button type="button" className="button" disabled={scanning} onClick={() => void scanPresets()}>
              {scanning ? '扫描中…' : '刷新预设'}
            </button>
            <select aria-label="剪映本地预设" value={selected} onChange={(event) => setSelected(event.target.value)}>
              {presets.length === 0 ? (
                <option value="">{scanning ? '正在扫描本地预设…' : '暂无本地预设，可拖入 ZIP 或文件夹'}</option>
              ) : (
                presets.map((p) => (
                  <option key={p.folderPath} value={p.folderPath}>
                    {p.name}
                  </option>
                ))
              )}
            </select>
            <button type="button" className="button" disabled={busy || !selected} onClick={() => void submit([selected])}>
              加载解析
            </button>
          </section>
          <div
            className="cover-drop"
            data-testid="cover-drop"
            onDragOver={(event) => event.preventDefault()}
            onDrop={onDrop}
          >
            也可拖入 ZIP 或预设文件夹
          </div>
          {pending.length > 0 ? (
            <div className="cover-import-pending">
              <p>{pending.length > 1 ? `正在解析 ${pending.length} 个来源…` : '正在解析模板…'}</p>
              {pending.map((p) => (
                <p key={p}>
                  {lastComponent(p)} 处理中…
                </p>
              ))}
            </div>
          ) : null}
          {rows.length > 0 || busy ? (
            <section className="cover-import-results" aria-label="添加结果">
              <h3>添加结果</h3>
              <p>
                {busy
                  ? '正在处理，请稍候…'
                  : `成功 ${succeeded} 个 · 失败 ${rows.length - succeeded} 个${withWarnings > 0 ? ` · 有提示 ${withWarnings} 个` : ''}`}
              </p>
              <ul>
                {rows.map((r, i) => (
                  <li key={`${r.path}-${i}`} className={r.ok ? 'ok' : 'failed'}>
                    <strong>{r.name || lastComponent(r.path)}</strong> <span>{r.message || (r.ok ? '模板已添加' : '添加失败')}</span>{' '}
                    <em>{r.ok ? (r.warnings.length > 0 ? '已添加 · 有提示' : '成功') : '失败'}</em>
                    {r.warnings.length > 0 ? (
                      <ul>
                        {r.warnings.map((w) => (
                          <li key={w}>{w}</li>
                        ))}
                      </ul>
                    ) : null}
                  </li>
                ))}
              </ul>
            </section>
          ) : null}
        </Modal>
      ) : null}
    </div>
  );
}
