import { ContextMenu } from '../../components/ContextMenu';
import type { HotTemplateItem } from './model';
import { ConfirmDialog } from '../../components/ConfirmDialog';

export interface Menu {
  item: HotTemplateItem;
  x: number;
  y: number;
}

export interface HotTemplateMenuProps {
  menu: Menu;
  source: 'online' | 'local';
  aiEnabled: boolean;
  onClose: () => void;
  onCopyName: (item: HotTemplateItem) => void;
  onCopyPrompt: (item: HotTemplateItem) => void;
  onDelete: (item: HotTemplateItem) => void;
}

/** A card's context menu: its name to copy, its prompt, and for a local template its deletion. */
export function HotTemplateMenu({ menu, source, aiEnabled, onClose, onCopyName, onCopyPrompt, onDelete }: HotTemplateMenuProps) {
  return (
    <ContextMenu
      at={menu}
      size={{ width: 240, height: source === 'local' ? 310 : 230 }}
      className="hot-menu"
      onClose={onClose}
    >
      <button type="button" role="menuitem" onClick={() => onCopyName(menu.item)}>
        {menu.item.name || menu.item.slug}
      </button>
      {aiEnabled ? (
        <button type="button" role="menuitem" onClick={() => onCopyPrompt(menu.item)}>
          复制提示词
          <small>复制后发送给 Codex、Workbuddy 开始剪辑</small>
        </button>
      ) : (
        <p>开启 AI 剪辑后可复制提示词。</p>
      )}
      {source === 'local' ? (
        <button type="button" role="menuitem" onClick={() => onDelete(menu.item)}>
          删除模板
        </button>
      ) : null}
    </ContextMenu>
  );
}

/** The question before a local template's record goes. */
export function DeleteLocalTemplateDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  return (
    <ConfirmDialog title="删除本地爆款模板？" label="确认删除" onConfirm={onConfirm} onClose={onCancel}>
      <p>只会删除 Tarvo 保存的模板参数和记录，不会删除剪映中的原预设。</p>
    </ConfirmDialog>
  );
}
