import { SearchBox } from './SearchBox';
import type { SearchScope } from './useMaterialSearch';
import type { SucaiLibrary } from './model';

export type BrowserView = 'grid' | 'list';

/** The search box, the scope (or library) and type filters, and the grid/list switch. */
export function BrowserToolbar({
  library,
  libraries,
  box,
  scope,
  libraryFilter,
  mediaType,
  view,
  onBox,
  onSubmit,
  onScope,
  onLibrary,
  onType,
  onView,
}: {
  library: SucaiLibrary | null;
  libraries: SucaiLibrary[];
  box: string;
  scope: SearchScope;
  libraryFilter: string;
  mediaType: string;
  view: BrowserView;
  onBox: (text: string) => void;
  onSubmit: (text: string) => void;
  onScope: (scope: SearchScope) => void;
  onLibrary: (id: string) => void;
  onType: (type: string) => void;
  onView: (view: BrowserView) => void;
}) {
  return (
    <div className="sucai-browser-tools">
      <SearchBox
        value={box}
        placeholder={library ? '搜索当前素材库中的画面…' : '搜索全部素材库中的画面…'}
        onChange={onBox}
        onSubmit={onSubmit}
      />
      {library ? (
        <select className="select-input" aria-label="搜索范围" value={scope} onChange={(e) => onScope(e.target.value as SearchScope)}>
          <option value="current">当前素材库</option>
          <option value="all">全部素材库</option>
        </select>
      ) : (
        <select className="select-input" aria-label="素材库" value={libraryFilter} onChange={(e) => onLibrary(e.target.value)}>
          <option value="">全部素材库</option>
          {libraries.map((l) => (
            <option key={l.id} value={l.id}>
              {l.name}
            </option>
          ))}
        </select>
      )}
      <select className="select-input" aria-label="素材类型" value={mediaType} onChange={(e) => onType(e.target.value)}>
        <option value="">全部类型</option>
        <option value="video">视频</option>
        <option value="image">图片</option>
      </select>
      <div className="sucai-view-buttons">
        <button type="button" className={view === 'grid' ? 'button active' : 'button'} aria-pressed={view === 'grid'} onClick={() => onView('grid')}>
          网格
        </button>
        <button type="button" className={view === 'list' ? 'button active' : 'button'} aria-pressed={view === 'list'} onClick={() => onView('list')}>
          列表
        </button>
      </div>
    </div>
  );
}
