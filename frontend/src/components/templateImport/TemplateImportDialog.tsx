import { useEffect, useRef, useState, type DragEvent } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../Modal';
import { errorText } from '../../api/errors';
import {
  IMPORT_KIND_TEXTS,
  dropSignature,
  lastComponent,
  pathsFromDrop,
  resultMark,
  resultSummary,
  uniquePaths,
  type ImportKind,
  type ImportResult,
  type ReplaceQuestion,
} from './model';
import './templateImport.css';

/** A JianyingPro preset the scan found. */
export interface ScannedPreset {
  folder_path: string;
  name?: string;
  folder_name?: string;
}

export interface TemplateImportDialogProps {
  kind: ImportKind;
  presets: readonly ScannedPreset[];
  scanning: boolean;
  busy: boolean;
  results: readonly ImportResult[];
  onRefresh(): void;
  onSubmit(paths: string[]): Promise<void>;
  onClose(): void;
  /** Asked while an import waits for the user's word to replace templates of the same names. */
  question?: ReplaceQuestion | null;
}

const SAME_DROP_MS = 2000;

export function TemplateImportDialog(props: TemplateImportDialogProps) {
  const { kind, presets, scanning, busy, results, onRefresh, onSubmit, onClose, question } = props;
  const texts = IMPORT_KIND_TEXTS[kind];
  const bridge = useBridge();
  const [selected, setSelected] = useState('');
  const [pending, setPending] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [over, setOver] = useState(false);
  const lastDrop = useRef<{ signature: string; at: number } | null>(null);
  const running = busy || pending.length > 0;

  useEffect(() => {
    if (!presets.some((preset) => preset.folder_path === selected)) setSelected(presets[0]?.folder_path ?? '');
  }, [presets, selected]);

  const submit = async (paths: string[]) => {
    if (running) return;
    const unique = uniquePaths(paths.map((path) => path.trim()).filter(Boolean));
    if (unique.length === 0) {
      setError('未能读取拖入文件的路径，请重新拖入，或使用上方下拉选择剪映本地预设。');
      return;
    }
    setError('');
    setPending(unique);
    try {
      await onSubmit(unique);
    } catch (err) {
      setError(errorText(err, '添加失败，请重试。'));
    } finally {
      setPending([]);
    }
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setOver(false);
    if (running) return;
    const data = event.dataTransfer;
    const files = Array.from(data.files ?? [])
      .map((file) => (file as File & { path?: string }).path ?? '')
      .filter(Boolean);
    const paths = pathsFromDrop(files, data.getData('text/uri-list'), data.getData('text/plain'));
    const signature = dropSignature(paths);
    const now = Date.now();
    if (lastDrop.current && lastDrop.current.signature === signature && now - lastDrop.current.at < SAME_DROP_MS) return;
    lastDrop.current = { signature, at: now };
    void submit(paths);
  };

  const choose = async () => {
    const paths = await bridge.dialog.open({
      multiple: true,
      title: '选择 ZIP 或预设文件夹',
      filters: [{ name: 'ZIP', extensions: ['zip'] }],
      foldersToo: true,
    });
    if (paths) void submit(paths);
  };

  const close = running ? undefined : onClose;
  const presetLabel = (preset: ScannedPreset) => preset.name || preset.folder_name || lastComponent(preset.folder_path);

  return (
    <Modal title={texts.title} subtitle="选择剪映本地预设，点击「加载解析」添加。" onClose={close} className="template-import">
      <section className="template-import-presets" aria-label="剪映本地预设">
        <div className="template-import-row">
          <h3>剪映本地预设</h3>
          <button type="button" className="button" onClick={onRefresh} disabled={scanning || running}>
            {scanning ? '扫描中…' : '刷新预设'}
          </button>
        </div>
        <div className="template-import-row">
          <select className="select-input" aria-label="剪映本地预设" value={selected} onChange={(event) => setSelected(event.target.value)} disabled={presets.length === 0 || running}>
            {presets.length === 0 ? (
              <option value="">{scanning ? '正在扫描本地预设…' : '暂无本地预设，可拖入 ZIP 或文件夹'}</option>
            ) : (
              presets.map((preset) => (
                <option key={preset.folder_path} value={preset.folder_path}>
                  {presetLabel(preset)}
                </option>
              ))
            )}
          </select>
          <button type="button" className="button" disabled={!selected || running} onClick={() => void submit([selected])}>
            加载解析
          </button>
        </div>
      </section>
      <div
        className={['template-import-drop', over ? 'is-over' : ''].filter(Boolean).join(' ')}
        onDragEnter={(event) => {
          event.preventDefault();
          if (!running) setOver(true);
        }}
        onDragOver={(event) => {
          event.preventDefault();
          if (!running) setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={onDrop}
      >
        <span>也可拖入 ZIP 或预设文件夹</span>
        <button type="button" className="button" disabled={running} onClick={() => void choose()}>
          选择 ZIP 或文件夹
        </button>
      </div>
      {error ? (
        <p className="template-import-error" role="alert">
          {error}
        </p>
      ) : null}
      {pending.length > 0 ? (
        <section aria-label="正在解析">
          <p>{pending.length > 1 ? `正在解析 ${pending.length} 个来源…` : `正在解析${texts.itemName}…`}</p>
          <ul className="template-import-results">
            {pending.map((path) => (
              <li key={path}>
                <span>{lastComponent(path)}</span>
                <span>处理中…</span>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {results.length > 0 || running ? (
        <section aria-label="添加结果">
          <h3>添加结果</h3>
          <p>{running ? '正在处理，请稍候…' : resultSummary(results)}</p>
          <ul className="template-import-results">
            {results.map((result, index) => (
              <li key={`${result.source_path}-${index}`} data-ok={result.ok}>
                <strong>{result.name || result.folder_name || lastComponent(result.source_path)}</strong>
                <span>{result.message || (result.ok ? `${texts.itemName}已添加` : '添加失败')}</span>
                <span className="template-import-mark">{resultMark(result)}</span>
                {(result.warnings ?? []).length > 0 ? (
                  <ul className="template-import-warnings">
                    {(result.warnings ?? []).map((warning) => (
                      <li key={warning}>{warning}</li>
                    ))}
                  </ul>
                ) : null}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {question ? (
        <Modal
          title="替换已有模板？"
          onClose={() => question.answer(false)}
          actions={
            <>
              <button type="button" className="button" onClick={() => question.answer(false)}>
                保留原模板
              </button>
              <button type="button" className="button primary danger" onClick={() => question.answer(true)}>
                替换
              </button>
            </>
          }
        >
          <p>{`${texts.listName}中已有同名模板：${question.names.join('、')}。替换后原模板将被新导入的模板取代，无法恢复。`}</p>
        </Modal>
      ) : null}
      <footer className="template-import-footer">
        <span>{running ? '处理期间请保持窗口打开' : `添加成功后可在${texts.listName}中使用`}</span>
        <button type="button" className="button" disabled={running} onClick={onClose}>
          {running ? '处理中…' : '完成'}
        </button>
      </footer>
    </Modal>
  );
}
