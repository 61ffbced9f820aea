import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import type { PresetIndexEntry } from '../../state/presets/model';
import { FONT_THEMES, type FontTheme } from '../presets/recommended';
import { ConfirmDialog } from '../../components/ConfirmDialog';

export interface MenuState {
  x: number;
  y: number;
  entry: PresetIndexEntry;
}

export interface KeySubtitleMenuProps {
  menu: MenuState;
  on: boolean;
  onClose: () => void;
  onCopyName: () => void;
  onToggle: () => void;
  onDelete: () => void;
}

/** A preset's context menu: its name to copy, its switch, its removal. */
export function KeySubtitleMenu({ menu, on, onClose, onCopyName, onToggle, onDelete }: KeySubtitleMenuProps) {
  return (
    <ContextMenu
      at={menu}
      size={{ width: 190, height: 120 }}
      className="preset-menu"
      style={{ width: 190 }}
      onClose={onClose}
    >
      <button
        type="button"
        role="menuitem"
        className="menu-name"
        onClick={onCopyName}
      >
        <span>{menu.entry.name}</span>
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={onToggle}
      >
        {on ? '停用 AI 使用' : '启用 AI 使用'}
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={onDelete}
      >
        删除预设
      </button>
    </ContextMenu>
  );
}

/** The question before a preset leaves the list. */
export function DeleteKeySubtitleDialog({ entry, onClose, onConfirm }: { entry: PresetIndexEntry; onClose: () => void; onConfirm: () => void }) {
  return (
    <ConfirmDialog title="删除重点字幕预设？" label="删除" onConfirm={onConfirm} onClose={onClose}>
      <p>会从 AI 剪辑的重点字幕预设列表中移除“{entry.name || entry.preset_id}”，不会删除剪映中的原预设。</p>
    </ConfirmDialog>
  );
}

/** The question before the recommended presets are downloaded again. */
export function ReinstallDialog({ onClose, onGoOn }: { onClose: () => void; onGoOn: () => void }) {
  return (
    <ConfirmDialog title="确认重新安装推荐预设？" label="继续操作" tone="primary" onConfirm={onGoOn} onClose={onClose}>
      <p>推荐预设已经下载过，重新安装会再次请求并下载预设包。</p>
      <p>如果当前可以正常使用，建议保留现有安装，避免重复下载。</p>
    </ConfirmDialog>
  );
}

export interface ThemeDialogProps {
  theme: FontTheme;
  installingTheme: boolean;
  /** The install's progress or outcome. */
  message: string;
  onTheme: (theme: FontTheme) => void;
  onInstall: (theme: FontTheme) => void;
  onClose: () => void;
}

/** The font themes of the recommended presets; one is installed. */
export function ThemeDialog({ theme, installingTheme, message, onTheme, onInstall, onClose }: ThemeDialogProps) {
  return (
    <Modal
      title="重点字幕预设"
      subtitle="选择一种字体主题后，只安装这一套推荐预设。"
      onClose={installingTheme ? undefined : onClose}
      actions={
        <>
          <button type="button" className="button" disabled={installingTheme} onClick={onClose}>
            取消
          </button>
          <button type="button" className="button primary" disabled={installingTheme} onClick={() => onInstall(theme)}>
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
            onClick={() => onTheme(t)}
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
  );
}
