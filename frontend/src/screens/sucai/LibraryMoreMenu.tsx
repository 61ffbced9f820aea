import { useRef, useState } from 'react';
import { ContextMenu } from '../../components/ContextMenu';
import type { SucaiLibrary } from './model';

export interface LibraryMoreMenuProps {
  library: SucaiLibrary;
  indexing: boolean;
  indexLabel: string;
  onIndex: () => void;
  onThumbnails: () => void;
  onDelete: () => void;
}

/** The library page's "更多": open while hovered or focused, for the index, the thumbnails and the deletion. */
export function LibraryMoreMenu({ library, indexing, indexLabel, onIndex, onThumbnails, onDelete }: LibraryMoreMenuProps) {
  const [moreOpen, setMoreOpen] = useState(false);
  const more = useRef<HTMLDivElement>(null);
  return (
    <div
      className="sucai-more"
      ref={more}
      onMouseEnter={() => setMoreOpen(true)}
      onMouseLeave={() => setMoreOpen(false)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setMoreOpen(false);
      }}
      onKeyDown={(event) => {
        if (event.key === 'Escape') setMoreOpen(false);
      }}
    >
      <button type="button" className="button" aria-expanded={moreOpen} onClick={() => setMoreOpen(true)}>
        更多
      </button>
      {moreOpen ? (
        <ContextMenu className="sucai-menu" within={more} onClose={() => setMoreOpen(false)}>
          <button
            type="button"
            role="menuitem"
            className="button"
            disabled={indexing}
            onClick={() => {
              setMoreOpen(false);
              onIndex();
            }}
          >
            {indexing ? '索引处理中…' : indexLabel}
          </button>
          <button
            type="button"
            role="menuitem"
            className="button"
            disabled={library.material_count === 0}
            onClick={() => {
              setMoreOpen(false);
              onThumbnails();
            }}
          >
            补全缩略图
          </button>
          <button type="button" role="menuitem" className="button danger" onClick={onDelete}>
            删除此素材库
          </button>
        </ContextMenu>
      ) : null}
    </div>
  );
}
