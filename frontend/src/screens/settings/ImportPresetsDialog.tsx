import { useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { lastComponent } from '../../components/templateImport/model';
import { readMirroredSetting } from '../../state/clientSettings';
import { useNotices } from '../../state/notices';
import { installImportedPresets, type PathActionResult } from '../../state/presets/records';
import { droppedImportPaths, useDropZone } from './dropZone';
import { importDropPaths } from './model';

export interface ImportPresetsDialogProps {
  results: PathActionResult[];
  onResults(results: PathActionResult[]): void;
  /** Rescans the local presets after a successful import. */
  rescan(): Promise<unknown>;
  onClose(): void;
}

export function ImportPresetsDialog({ results, onResults, rescan, onClose }: ImportPresetsDialogProps) {
  const bridge = useBridge();
  const { showError, showNotice, clearError } = useNotices();
  const [importing, setImporting] = useState(false);

  const submit = async (paths: string[]) => {
    if (importing) return;
    if (paths.length === 0) {
      showError('没有读取到导入路径，可以直接粘贴或重新拖入 zip / 文件夹。');
      return;
    }
    setImporting(true);
    clearError();
    try {
      const customDir = readMirroredSetting('korrindo.customPresetDir').trim();
      const { results: list, summary } = await installImportedPresets(bridge, paths, customDir || null);
      onResults(list);
      if (summary.ok) {
        await rescan();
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

  const { zoneProps } = useDropZone((data) => void submit(droppedImportPaths(data)));

  const status = importing ? '正在导入...' : results.length > 0 ? `${results.length} 条记录` : '暂无记录';

  return (
    <Modal title="导入剪映预设" subtitle="把第三方预设导入到剪映" onClose={onClose} closeLabel="关闭设置">
      <div
        {...zoneProps}
        data-testid="import-drop-zone"
        tabIndex={0}
        onPaste={(event) => {
          event.preventDefault();
          void submit(importDropPaths([], '', event.clipboardData.getData('text/plain')));
        }}
      >
        <strong>拖入 zip 或文件夹</strong>
        <span>支持直接拖入一个预设目录或多个预设目录。</span>
        <span>导入完成后刷新预设，才能在个人预设中看到。</span>
      </div>
      <section aria-label="导入结果" className="result-list">
        <div className="row-title">
          <h3>导入结果</h3>
          <span className="pill">{status}</span>
        </div>
        {results.length === 0 ? (
          <p className="empty-line">还没有导入记录。</p>
        ) : (
          <ul>
            {results.map((result, index) => (
              <li key={`${result.source_path}-${index}`} className="result-row">
                <strong>{lastComponent(result.source_path || '') || '未命名预设'}</strong>
                <span>{result.message}</span>
                <span className={result.ok ? 'pill on' : 'pill warn'}>{result.ok ? '成功' : '失败'}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </Modal>
  );
}
