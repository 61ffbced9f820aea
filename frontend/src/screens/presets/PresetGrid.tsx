// The parts every preset grid shares (在线预设, 我的收藏, 本地预设): the sort
// selector, the 筛选 button and its drawer, and the grid with its empty line.
// One set of parts keeps the screens from drifting apart.

import { useState, type ReactNode } from 'react';
import { Modal } from '../../components/Modal';
import { SORT_LABELS, type OnlineSort, type PresetItem } from '../../state/presets/model';
import { TagChips } from './TagChips';

export function SortSelect({ value, onChange }: { value: OnlineSort; onChange(sort: OnlineSort): void }) {
  return (
    <select className="select-input" aria-label="排序" value={value} onChange={(event) => onChange(event.target.value as OnlineSort)}>
      {(Object.keys(SORT_LABELS) as OnlineSort[]).map((key) => (
        <option key={key} value={key}>
          {SORT_LABELS[key]}
        </option>
      ))}
    </select>
  );
}

/**
 * What a filter drawer edits: a copy of the applied choice, which "确定"
 * applies and any other close discards.
 */
export function useFilterDrawer<T>(empty: T) {
  const [applied, setApplied] = useState<T>(empty);
  const [draft, setDraft] = useState<T | null>(null);
  return {
    applied,
    draft,
    open: () => setDraft(applied),
    edit: setDraft,
    reset: () => setDraft(empty),
    apply: () => {
      if (draft !== null) setApplied(draft);
      setDraft(null);
    },
    close: () => setDraft(null),
  };
}

/** "筛选": marked while its drawer is open or something is chosen. */
export function FilterButton({ active, onClick }: { active: boolean; onClick(): void }) {
  return (
    <button type="button" className={active ? 'button active' : 'button'} aria-pressed={active} onClick={onClick}>
      筛选
    </button>
  );
}

/** The drawer: rows of its screen's own (topics) above the tag chips. */
export function FilterDrawer({
  offeredTags,
  chosenTags,
  onTags,
  onReset,
  onApply,
  onClose,
  children,
}: {
  offeredTags: readonly string[];
  chosenTags: readonly string[];
  onTags(tags: string[]): void;
  onReset(): void;
  onApply(): void;
  onClose(): void;
  children?: ReactNode;
}) {
  return (
    <Modal
      title="筛选"
      onClose={onClose}
      closeLabel="关闭筛选"
      actions={
        <>
          <button type="button" className="button" onClick={onReset}>
            重置
          </button>
          <button type="button" className="button primary" onClick={onApply}>
            确定
          </button>
        </>
      }
    >
      {children}
      <TagChips offered={offeredTags} chosen={chosenTags} onChange={onTags} />
    </Modal>
  );
}

/** The cards, or the line that says the filter or the scan left none. */
export function PresetGrid({
  items,
  showEmpty,
  card,
}: {
  items: readonly PresetItem[];
  showEmpty: boolean;
  card(item: PresetItem): ReactNode;
}) {
  return (
    <>
      {items.length === 0 && showEmpty ? <p className="hint">暂无预设，换个筛选或重新扫描试试。</p> : null}
      <ul className="preset-grid">{items.map(card)}</ul>
    </>
  );
}
