import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import { FILTER_LABELS, type FilterChip, type OnlineSort, type PresetItem, type Tab } from '../../state/presets/model';
import { openKeySubtitlePresets } from '../presets/open';
import { FilterButton, SortSelect } from '../presets/PresetGrid';
import type { FilterTopic } from '../../state/presets/service';

export interface MenuState {
  x: number;
  y: number;
  item: PresetItem;
}

export interface OnlinePresetMenuProps {
  menu: MenuState;
  favorite: boolean;
  /** The preset is a key-subtitle preset already. */
  keySubtitle: boolean;
  /** The key of the preset being added as a key-subtitle preset, '' for none. */
  adding: string;
  onClose: () => void;
  onCopyName: (name: string) => void;
  onToggleFavorite: (item: PresetItem) => void;
  onAddAsKeySubtitle: (item: PresetItem) => void;
}

/** A card's context menu: its name to copy, the favourite, and the key-subtitle presets. */
export function OnlinePresetMenu({
  menu,
  favorite,
  keySubtitle,
  adding,
  onClose,
  onCopyName,
  onToggleFavorite,
  onAddAsKeySubtitle,
}: OnlinePresetMenuProps) {
  return (
    <ContextMenu
      at={menu}
      size={{ width: 220, height: 160 }}
      className="preset-menu"
      style={{ width: 220, minHeight: 160 }}
      onClose={onClose}
    >
      <button type="button" role="menuitem" className="menu-name" onClick={() => onCopyName(menu.item.name)}>
        <span className="hint">名称</span>
        <span>{menu.item.name}</span>
      </button>
      <button type="button" role="menuitem" onClick={() => onToggleFavorite(menu.item)}>
        {favorite ? '取消收藏' : '添加到收藏'}
      </button>
      <button
        type="button"
        role="menuitem"
        disabled={adding !== ''}
        onClick={() => onAddAsKeySubtitle(menu.item)}
      >
        {adding === menu.item.key
          ? '正在分析并添加…'
          : keySubtitle
            ? '已是重点字幕预设'
            : '添加为重点字幕预设'}
      </button>
    </ContextMenu>
  );
}

export interface TopicFiltersProps {
  groups: [string, FilterTopic[]][];
  /** Group to the chosen topic's id ('' or none: all). */
  chosen: Record<string, string>;
  onChoose: (group: string, topic: string) => void;
}

/** The filter drawer's topics, one row a group. */
export function TopicFilters({ groups, chosen, onChoose }: TopicFiltersProps) {
  return (
    <>
      {groups.map(([group, topics]) => (
        <div key={group} className="filter-row" role="group" aria-label={group}>
          <span className="hint">{group}</span>
          <button
            type="button"
            className="pill"
            aria-pressed={!chosen[group]}
            onClick={() => onChoose(group, '')}
          >
            全部
          </button>
          {topics.map((topic) => (
            <button
              key={topic.id}
              type="button"
              className="pill"
              aria-pressed={chosen[group] === topic.id}
              onClick={() => onChoose(group, topic.id)}
            >
              {topic.name}
            </button>
          ))}
        </div>
      ))}
    </>
  );
}

/** Asked before an install into JianyingPro when no preset folder is known. */
export function NoPresetDirDialog({ onClose, onSettings, onAiOnly }: { onClose: () => void; onSettings: () => void; onAiOnly: () => void }) {
  return (
    <Modal
      title="未设置剪映预设目录"
      onClose={onClose}
      actions={
        <>
          <button
            type="button"
            className="button"
            onClick={onSettings}
          >
            去设置
          </button>
          <button
            type="button"
            className="button primary"
            onClick={onAiOnly}
          >
            仅供 AI 剪辑
          </button>
        </>
      }
    >
      <p>如果不设置剪映目录，预设只会下载到 Tarvo 中，仅供 AI 剪辑使用，不会出现在剪映个人预设里。</p>
    </Modal>
  );
}

export interface OnlinePresetsToolbarProps {
  tab: Tab;
  filter: FilterChip;
  sort: OnlineSort;
  /** What the list holds, in words. */
  count: string;
  filterActive: boolean;
  onTab: (tab: Tab) => void;
  onFilter: (filter: FilterChip) => void;
  onSort: (sort: OnlineSort) => void;
  onRefresh: () => void;
  onOpenFilters: () => void;
}

/** The online and favourites tabs, the type, the sort, the count, refresh, the filters and the way to the key-subtitle presets. */
export function OnlinePresetsToolbar({
  tab,
  filter,
  sort,
  count,
  filterActive,
  onTab,
  onFilter,
  onSort,
  onRefresh,
  onOpenFilters,
}: OnlinePresetsToolbarProps) {
  return (
    <div className="preset-toolbar">
      <div role="group" aria-label="在线预设页面" className="segmented">
        {(['online', 'favorites'] as const).map((t) => (
          <button key={t} type="button" className="button" aria-pressed={tab === t} onClick={() => onTab(t)}>
            {t === 'online' ? '在线预设' : '我的收藏'}
          </button>
        ))}
      </div>
      {tab === 'online' ? (
        <select className="select-input" aria-label="预设类型" value={filter} onChange={(e) => onFilter(e.target.value as FilterChip)}>
          {(Object.keys(FILTER_LABELS) as FilterChip[]).map((key) => (
            <option key={key} value={key}>
              {FILTER_LABELS[key]}
            </option>
          ))}
        </select>
      ) : null}
      <SortSelect value={sort} onChange={onSort} />
      <span className="preset-count">{count}</span>
      {tab === 'online' ? (
        <button type="button" className="button" title="刷新状态" onClick={onRefresh}>
          刷新
        </button>
      ) : null}
      {tab !== 'favorites' ? <FilterButton active={filterActive} onClick={onOpenFilters} /> : null}
      <button type="button" className="button" onClick={openKeySubtitlePresets}>
        重点字幕预设
      </button>
    </div>
  );
}
