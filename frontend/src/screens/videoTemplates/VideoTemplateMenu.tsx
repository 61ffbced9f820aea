import { ContextMenu } from '../../components/ContextMenu';
import { displayName, type TemplateSource, type VideoTemplateItem } from './model';
import { ConfirmDialog } from '../../components/ConfirmDialog';

export interface Menu {
  template: VideoTemplateItem;
  x: number;
  y: number;
}

export interface VideoTemplateMenuProps {
  menu: Menu;
  source: TemplateSource;
  aiEnabled: boolean;
  onClose: () => void;
  onCopyName: (item: VideoTemplateItem) => void;
  onCopyPrompt: (item: VideoTemplateItem) => void;
  onOpenEditor: (item: VideoTemplateItem) => void;
  onDelete: (item: VideoTemplateItem) => void;
}

/** A card's context menu: its name to copy, its prompt, and for a local template its structure and deletion. */
export function VideoTemplateMenu({
  menu,
  source,
  aiEnabled,
  onClose,
  onCopyName,
  onCopyPrompt,
  onOpenEditor,
  onDelete,
}: VideoTemplateMenuProps) {
  return (
    <ContextMenu
      at={menu}
      size={{ width: 240, height: source === 'local' ? 310 : 230 }}
      closeOnScroll
      className="video-template-menu"
      onClose={onClose}
    >
      <button
        type="button"
        role="menuitem"
        onClick={() => onCopyName(menu.template)}
      >
        {displayName(menu.template)}
      </button>
      {aiEnabled ? (
        <button type="button" role="menuitem" onClick={() => onCopyPrompt(menu.template)}>
          复制提示词
          <small>复制后发送给 Codex、Workbuddy 开始剪辑</small>
        </button>
      ) : (
        <p>开启 AI 剪辑后可复制提示词。</p>
      )}
      {source === 'local' ? (
        <>
          <button type="button" role="menuitem" onClick={() => onOpenEditor(menu.template)}>
            编辑模板结构
          </button>
          <button type="button" role="menuitem" onClick={() => onDelete(menu.template)}>
            删除模板
          </button>
        </>
      ) : null}
    </ContextMenu>
  );
}

/** The question before a local template's record goes. */
export function DeleteLocalVideoTemplateDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  return (
    <ConfirmDialog title="删除本地视频模板？" label="确认删除" tone="primary danger" onConfirm={onConfirm} onClose={onCancel}>
      <p>只会删除 Tarvo 保存的视频模板参数和记录，不会删除剪映中的原预设。</p>
    </ConfirmDialog>
  );
}
