import type { ReactNode } from 'react';
import type { CategoryOption } from './model';

export interface HotToolbarProps {
  source: 'online' | 'local';
  category: string;
  categories: CategoryOption[];
  multi: boolean;
  hasItems: boolean;
  /** A first page or a further one is loading. */
  loading: boolean;
  addButton: ReactNode;
  onSource: (source: 'online' | 'local') => void;
  onCategory: (category: string) => void;
  onToggleMulti: () => void;
  onRefresh: () => void;
}

/** The source tabs, the category of the online list, multi-select, add and refresh. */
export function HotToolbar({
  source,
  category,
  categories,
  multi,
  hasItems,
  loading,
  addButton,
  onSource,
  onCategory,
  onToggleMulti,
  onRefresh,
}: HotToolbarProps) {
  return (
    <div className="hot-toolbar">
      <div className="hot-tabs" role="tablist" aria-label="爆款模板来源">
        {(['online', 'local'] as const).map((tab) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={source === tab}
            className={source === tab ? 'button active' : 'button'}
            onClick={() => onSource(tab)}
          >
            {tab === 'online' ? '在线模板' : '本地模板'}
          </button>
        ))}
      </div>
      {source === 'online' ? (
        <label className="hot-category">
          <span>爆款模板分类</span>
          <select className="select-input" aria-label="爆款模板分类" value={category} onChange={(e) => onCategory(e.target.value)}>
            <option value="">全部</option>
            {categories.map((option) => (
              <option key={option.id} value={option.id}>
                {option.name}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {source === 'online' || hasItems ? (
        <button
          type="button"
          className={multi ? 'button active' : 'button'}
          onClick={onToggleMulti}
        >
          多选
        </button>
      ) : null}
      {source === 'local' ? addButton : null}
      <button className="button"
        type="button"
        aria-label="刷新爆款模板"
        title={loading ? '加载中' : '刷新'}
        disabled={source === 'online' && loading}
        onClick={onRefresh}
      >
        刷新
      </button>
    </div>
  );
}
