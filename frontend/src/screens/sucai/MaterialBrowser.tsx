import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../api/errors';
import { useBridge } from '../../bridge';
import { copyText } from '../../bridge/clipboard';
import { usePlatform } from '../../state/platformContext';
import { copiedPath, emptyText, PAGE_SIZE, pageCount, rangeText, resultLine, type BrowserMaterial } from './browser';
import { BrowserToolbar, type BrowserView } from './BrowserToolbar';
import { useHoverCard } from './HoverCard';
import { MaterialDialog, useMaterialActions } from './MaterialDialog';
import { MaterialGrid } from './MaterialGrid';
import { MaterialPreview } from './MaterialPreview';
import { MaterialTable, SelectionBar } from './MaterialTable';
import type { SucaiLibrary, SucaiMaterial } from './model';
import { useDragOut } from './useDragOut';
import { useMaterialSearch, type SearchRequest } from './useMaterialSearch';
import { useScrollKeeper, type KeptScroll } from './useScrollKeeper';
import { useThumbnailJob } from './useThumbnailJob';
import { useThumbnails } from './useThumbnails';

export type { SearchRequest };

export interface MaterialBrowserProps {
  /** The library page's library; null on the search tab. */
  library: SucaiLibrary | null;
  libraries: SucaiLibrary[];
  visible: boolean;
  /** A search handed over from another search box. */
  request?: SearchRequest | null;
  /** The library status object: a change searches again. */
  refreshKey?: unknown;
  /** Raised by the library page's "补全缩略图". */
  thumbnailRequest?: number;
  /** A command's reply after an edit, a re-analysis or a delete (null: read the status again). */
  onChanged?: (reply: unknown) => void | Promise<void>;
}

/** The materials of a library or of every library: search, grid or table, preview, details and the thumbnail job. */
export function MaterialBrowser({
  library,
  libraries,
  visible,
  request,
  refreshKey,
  thumbnailRequest = 0,
  onChanged,
}: MaterialBrowserProps) {
  const bridge = useBridge();
  const { isWindows } = usePlatform();
  const root = useRef<HTMLDivElement>(null);
  const kept = useRef<KeptScroll | null>(null);
  const search = useMaterialSearch(library, libraries, request, refreshKey, kept);
  const { result, materials, loading, error, query, idle } = search;
  const scroll = useScrollKeeper(root, kept, result, loading);
  const [view, setView] = useState<BrowserView>('grid');
  const [note, setNote] = useState('');
  const [dragError, setDragError] = useState('');
  const [preview, setPreview] = useState<BrowserMaterial | null>(null);
  const [editing, setEditing] = useState<SucaiMaterial | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const actions = useMaterialActions(onChanged);

  // The selection belongs to one library, one filter and a shown tab.
  const clearSelection = () => setSelected([]);
  useEffect(clearSelection, [library?.id, search.libraryFilter, visible]);

  const shownIds = materials.map((m) => m.id).join('\n');
  useEffect(() => {
    const ids = new Set(shownIds.split('\n'));
    setSelected((held) => (held.every((id) => ids.has(id)) ? held : held.filter((id) => ids.has(id))));
  }, [shownIds]);
  const thumbs = useThumbnails(shownIds);

  const removeKeepingScroll = async (m: SucaiMaterial) => {
    scroll.remember();
    const done = await actions.remove(m);
    if (!done) scroll.forget();
    return done;
  };
  const afterDelete = () => {
    setPreview(null);
    search.searchAgain();
    clearSelection();
  };

  const reveal = async (m: BrowserMaterial) => {
    try {
      await bridge.invoke('reveal_sucai_material', { materialId: m.id });
    } catch (err) {
      setNote(errorText(err));
    }
  };
  const copyPath = async (m: BrowserMaterial) => {
    try {
      await copyText(copiedPath(m.path, isWindows ? '\\' : '/'));
      setNote('已复制素材路径。');
    } catch {
      setNote('复制失败，请从素材详情中复制文件路径。');
    }
  };

  const drag = useDragOut(setDragError);
  const hover = useHoverCard([preview, result, drag.dragging]);
  const job = useThumbnailJob(visible, library?.id ?? null, search.libraryId, thumbnailRequest, () => {
    setPreview(null);
  }, thumbs.refresh);

  const total = result?.total ?? 0;
  const page = search.page;
  const asTable = view === 'list' && Boolean(library || query);

  return (
    <div className="sucai-browser" data-testid="sucai-browser" ref={root}>
      <BrowserToolbar
        library={library}
        libraries={libraries}
        box={search.box}
        scope={search.scope}
        libraryFilter={search.libraryFilter}
        mediaType={search.mediaType}
        view={view}
        onBox={search.setBox}
        onSubmit={search.submit}
        onScope={search.chooseScope}
        onLibrary={(id) => {
          search.chooseLibrary(id);
          clearSelection();
        }}
        onType={search.chooseType}
        onView={(next) => {
          setView(next);
          if (next === 'grid') clearSelection();
        }}
      />
      {idle ? null : (
        <div className="sucai-result-line">
          <span>{resultLine(loading, query, total, result?.mode)}</span>
          {query ? (
            <button type="button" className="link-button" onClick={search.clearQuery}>
              清除搜索
            </button>
          ) : null}
        </div>
      )}
      {result?.message ? <p className="sucai-note">{result.message}</p> : null}
      {error ? <p className="sucai-error">{error}</p> : null}
      {thumbs.error ? <p className="sucai-error">缩略图暂不可用，可先预览原素材。{thumbs.error}</p> : null}
      {note ? <p className="sucai-note">{note}</p> : null}
      {dragError && !preview ? <p className="sucai-error">{dragError}</p> : null}

      {!loading && !error && materials.length === 0 && !idle && !asTable ? (
        <p className="sucai-empty-line">{emptyText(query, Boolean(library))}</p>
      ) : null}
      {idle ? <p className="sucai-empty-line">{emptyText('', false)}</p> : null}

      {asTable ? (
        <>
          <SelectionBar
            selected={selected}
            onDone={async () => {
              clearSelection();
              await onChanged?.(null);
            }}
          />
          {loading && materials.length === 0 ? null : (
            <MaterialTable
              materials={materials}
              libraryName={library?.name}
              selected={selected}
              onSelect={setSelected}
              onOpen={setEditing}
            />
          )}
        </>
      ) : (
        <MaterialGrid
          materials={materials}
          thumbnails={thumbs.thumbnails}
          drag={drag}
          hover={hover.surface}
          onPreview={setPreview}
          onReveal={(m) => void reveal(m)}
          onCopy={(m) => void copyPath(m)}
          onEdit={setEditing}
        />
      )}

      {result && total > PAGE_SIZE ? (
        <div className="sucai-paging">
          <span>{rangeText(result.offset, materials.length, total)}</span>
          <button type="button" className="button" disabled={loading || page <= 1} onClick={() => search.setPage(page - 1)}>
            上一页
          </button>
          <span>
            {page} / {pageCount(total)}
          </span>
          <button type="button" className="button" disabled={loading || !result.has_more} onClick={() => search.setPage(page + 1)}>
            下一页
          </button>
        </div>
      ) : null}

      {preview ? (
        <MaterialPreview
          material={preview}
          drag={drag}
          dragError={dragError}
          onClose={() => setPreview(null)}
          onReveal={() => void reveal(preview)}
          onCopy={() => void copyPath(preview)}
          note={note}
          hover={hover.surface}
          onHideHover={hover.hide}
          onDelete={async () => {
            const done = await removeKeepingScroll(preview);
            if (done) afterDelete();
            return done;
          }}
        />
      ) : null}
      {editing ? (
        <MaterialDialog
          key={editing.id}
          material={editing}
          actions={{ ...actions, remove: removeKeepingScroll }}
          onClose={() => setEditing(null)}
          onDeleted={afterDelete}
        />
      ) : null}
      {hover.card}
      {job.dialog}
    </div>
  );
}
