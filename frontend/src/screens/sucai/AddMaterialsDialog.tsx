import { Modal } from '../../components/Modal';
import type { SucaiLibrary } from './model';

export interface AddMaterialsDialogProps {
  library: SucaiLibrary;
  busy: boolean;
  sources: string;
  hint: string;
  onSources: (sources: string) => void;
  onPick: (directory: boolean) => void;
  onImport: () => void;
  onClose: () => void;
}

/** The sources of new materials: picked, dropped or pasted, one path a line. */
export function AddMaterialsDialog({ library, busy, sources, hint, onSources, onPick, onImport, onClose }: AddMaterialsDialogProps) {
  return (
    <Modal
      title="添加素材"
      subtitle={`当前素材库：${library.name}`}
      closeLabel="关闭素材库面板"
      onClose={busy ? undefined : onClose}
      actions={
        <button type="button" className="button primary" disabled={busy} onClick={onImport}>
          {busy ? '添加中...' : '添加素材'}
        </button>
      }
    >
      <p>素材会先登记到待整理列表，处理完成后才保存到正式素材库。</p>
      <div className="sucai-drop" data-testid="sucai-drop">
        把文件或文件夹拖到这里
        <div className="sucai-actions">
          <button type="button" className="button" onClick={() => onPick(false)}>
            选择文件
          </button>
          <button type="button" className="button" onClick={() => onPick(true)}>
            选择文件夹
          </button>
        </div>
      </div>
      <label className="sucai-field">
        <span>素材来源路径</span>
        <textarea className="text-input"
          rows={5}
          value={sources}
          placeholder="等待拖入目录..."
          onChange={(event) => onSources(event.target.value)}
        />
      </label>
      {hint ? <p className="sucai-hint">{hint}</p> : null}
    </Modal>
  );
}
