import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import { listedItem, type PresetItem } from '../../state/presets/model';
import type { PresetListEntry } from '../../state/presets/records';
import { presetKey } from './model';
import type { SavedTemplate } from './useLocalPresetActions';

export interface MenuState {
  x: number;
  y: number;
  preset: PresetListEntry;
}

export interface LocalPresetMenuProps {
  menu: MenuState;
  favorite: boolean;
  /** The preset is a key-subtitle preset already. */
  keySubtitle: boolean;
  /** The key of the preset being added as a key-subtitle preset, '' for none. */
  adding: string;
  /** `kind:key` of the template save under way, '' for none. */
  templateSave: string;
  onClose: () => void;
  onCopyName: (name: string) => void;
  onToggleFavorite: (item: PresetItem) => void;
  onAddAsKeySubtitle: (preset: PresetListEntry) => void;
  onSaveAsTemplate: (preset: PresetListEntry, kind: 'hot' | 'video') => void;
}

/** A local preset's context menu: its name, the favourite, the key-subtitle presets, and saving it as a template. */
export function LocalPresetMenu({
  menu,
  favorite,
  keySubtitle,
  adding,
  templateSave,
  onClose,
  onCopyName,
  onToggleFavorite,
  onAddAsKeySubtitle,
  onSaveAsTemplate,
}: LocalPresetMenuProps) {
  return (
    <ContextMenu
      at={menu}
      size={{ width: 220, height: 310 }}
      closeOnScroll
      className="preset-menu"
      style={{ width: 220, minHeight: 310 }}
      onClose={onClose}
    >
      <button type="button" role="menuitem" className="menu-name" onClick={() => onCopyName(menu.preset.name)}>
        <span className="hint">名称</span>
        <span>{menu.preset.name}</span>
      </button>
      <button type="button" role="menuitem" onClick={() => onToggleFavorite(listedItem('local', menu.preset))}>
        {favorite ? '取消收藏' : '添加到收藏'}
      </button>
      {(() => {
        const key = listedItem('local', menu.preset).key;
            return (
          <button
            type="button"
            role="menuitem"
            disabled={adding === key}
            onClick={() => onAddAsKeySubtitle(menu.preset)}
          >
            {keySubtitle ? '已是重点字幕预设' : '添加为重点字幕预设'}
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
          onClick={() => onSaveAsTemplate(menu.preset, kind)}
        >
          {templateSave === `${kind}:${presetKey('local', menu.preset)}`
            ? '正在保存并分析…'
            : kind === 'hot'
              ? '保存为爆款模板'
              : '保存为 AI 模板'}
        </button>
      ))}
    </ContextMenu>
  );
}

/** What a template save made, with the way to the template's screen. */
export function SavedTemplateDialog({ saved, onClose, onGo }: { saved: SavedTemplate; onClose: () => void; onGo: () => void }) {
  return (
    <Modal
      title={saved.kind === 'hot' ? '已保存为爆款模板' : '已保存为 AI 模板'}
      onClose={onClose}
      closeLabel="关闭提示"
      actions={
        <>
          <button type="button" className="button" onClick={onClose}>
            留在当前页
          </button>
          <button
            type="button"
            className="button primary"
            onClick={onGo}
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
  );
}
