import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { errorText } from '../../api/errors';
import { usePlatform } from '../../state/platformContext';
import { useSession } from '../../state/session';
import {
  clampedScroll,
  clearRecentSearches,
  clipQuery,
  continueLibrary,
  copiedPath,
  DRAG_RESERVED_BAND,
  durationText,
  EmbeddingCache,
  embeddingRequestBody,
  emptyText,
  hoverCardLines,
  matchingSearches,
  movedFarEnough,
  offsetOfPage,
  PAGE_SIZE,
  pageAfterTotal,
  pageCount,
  previewFrame,
  previewRatio,
  queryEmbeddingOf,
  queryTooLong,
  rangeText,
  readRecentSearches,
  rememberSearch,
  resultLine,
  searchRequestId,
  thumbnailJobRunning,
  thumbnailJobTitle,
  type BrowserMaterial,
  type QueryEmbedding,
  type SucaiSearchResult,
  type SucaiThumbnailJob,
} from './browser';
import { useHoverCard, type HoverSurface } from './HoverCard';
import { MaterialDialog, useMaterialActions } from './MaterialDialog';
import { MaterialTable, SelectionBar } from './MaterialTable';
import { copyText } from '../../bridge/clipboard';
import { type SucaiLibrary, type SucaiMaterial } from './model';
import { mediaSrc } from '../../bridge/media';

// One cache for every browser of the page: the vectors belong to the token.
const embeddings = new EmbeddingCache();

export interface SearchRequest {
  query: string;
  version: number;
}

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

type Shown = { key: string; result: SucaiSearchResult };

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
  const session = useSession();
  const { isWindows } = usePlatform();
  const [box, setBox] = useState('');
  const [query, setQuery] = useState('');
  const [scope, setScope] = useState<'current' | 'all'>('current');
  const [libraryFilter, setLibraryFilter] = useState('');
  const [mediaType, setMediaType] = useState('');
  const [page, setPage] = useState(1);
  const [view, setView] = useState<'grid' | 'list'>('grid');
  const [retry, setRetry] = useState(0);
  const [shown, setShown] = useState<Shown | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [thumbnails, setThumbnails] = useState<Record<string, string>>({});
  const [thumbError, setThumbError] = useState('');
  const [thumbCounter, setThumbCounter] = useState(0);
  const [note, setNote] = useState('');
  const [dragError, setDragError] = useState('');
  const [preview, setPreview] = useState<BrowserMaterial | null>(null);
  const [editing, setEditing] = useState<SucaiMaterial | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const version = useRef(0);
  const root = useRef<HTMLDivElement>(null);
  // The page's scroll offset before a delete, put back once the new result shows.
  const restoring = useRef<{ scroller: Element; top: number } | null>(null);
  const actions = useMaterialActions(onChanged);

  // The selection belongs to one library, one filter and a shown tab.
  const clearSelection = () => setSelected([]);
  useEffect(clearSelection, [library?.id, libraryFilter, visible]);

  // A filter naming a library that is gone is reset.
  useEffect(() => {
    if (libraryFilter && !libraries.some((l) => l.id === libraryFilter)) setLibraryFilter('');
  }, [libraries, libraryFilter]);

  // A search handed over by another box resets the library filter.
  const handled = useRef<number | null>(null);
  useEffect(() => {
    if (!request || handled.current === request.version) return;
    handled.current = request.version;
    setLibraryFilter('');
    setBox(request.query);
    setQuery(request.query);
    setPage(1);
    setRetry((n) => n + 1);
  }, [request]);

  const libraryId = library ? (scope === 'current' ? library.id : null) : libraryFilter || null;
  const embeddedInScope = libraryId
    ? (libraries.find((l) => l.id === libraryId)?.embedded_count ?? 0)
    : libraries.reduce((sum, l) => sum + (l.embedded_count || 0), 0);
  const idle = !library && !query && !libraryId;
  const requestKey = JSON.stringify([library?.id ?? null, query, libraryId, mediaType, page]);

  useEffect(() => {
    if (idle) {
      setShown(null);
      setLoading(false);
      return;
    }
    const mine = ++version.current;
    setShown((held) => (held && (held.key === requestKey || restoring.current) ? held : null));
    setLoading(true);
    setError('');
    const token = session.token.trim();
    const run = async () => {
      let vector: QueryEmbedding | null = null;
      let vectorFailed = false;
      if (query && token && embeddedInScope > 0) {
        try {
          vector = await embeddings.get(token, query, async () =>
            queryEmbeddingOf(
              await apiRequest('/api/sucai/embeddings', {
                method: 'POST',
                token,
                body: embeddingRequestBody(query, searchRequestId()),
              }),
            ),
          );
        } catch {
          vectorFailed = true;
        }
      }
      const result = await bridge.invoke<SucaiSearchResult>('search_sucai_materials', {
        query,
        libraryId,
        mediaType: mediaType || null,
        offset: offsetOfPage(page),
        limit: PAGE_SIZE,
        queryEmbedding: vector?.vector ?? null,
        embeddingProvider: vector?.provider ?? null,
        embeddingModel: vector?.model ?? null,
      });
      if (vectorFailed && result.mode === 'keyword') result.message = '智能搜索暂不可用，当前使用关键词搜索。';
      return result;
    };
    run().then(
      (result) => {
        if (mine !== version.current) return;
        const last = pageAfterTotal(page, result.total);
        if (last !== null) {
          setPage(last);
          return;
        }
        setShown({ key: requestKey, result });
        setLoading(false);
      },
      (err: unknown) => {
        if (mine !== version.current) return;
        setError(errorText(err));
        setLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestKey, retry, refreshKey, idle]);

  const materials = useMemo(() => shown?.result.materials ?? [], [shown]);
  const shownIds = materials.map((m) => m.id).join('\n');

  useEffect(() => {
    const ids = new Set(shownIds.split('\n'));
    setSelected((held) => (held.every((id) => ids.has(id)) ? held : held.filter((id) => ids.has(id))));
  }, [shownIds]);

  useLayoutEffect(() => {
    const held = restoring.current;
    if (!held || loading || !shown) return;
    restoring.current = null;
    held.scroller.scrollTop = clampedScroll(held.top, held.scroller.scrollHeight, held.scroller.clientHeight);
  }, [shown, loading]);

  const rememberScroll = () => {
    const scroller = scrollParent(root.current);
    restoring.current = { scroller, top: scroller.scrollTop };
  };
  const removeKeepingScroll = async (m: SucaiMaterial) => {
    rememberScroll();
    const done = await actions.remove(m);
    if (!done) restoring.current = null;
    return done;
  };
  const afterDelete = () => {
    setPreview(null);
    setRetry((n) => n + 1);
    clearSelection();
  };

  useEffect(() => {
    setThumbnails({});
    setThumbError('');
    if (!shownIds) return;
    let live = true;
    bridge
      .invoke<{ thumbnails: Record<string, string> }>('get_sucai_thumbnails', { materialIds: shownIds.split('\n') })
      .then(
        (reply) => live && setThumbnails(reply.thumbnails ?? {}),
        (err: unknown) => live && setThumbError(errorText(err)),
      );
    return () => {
      live = false;
    };
  }, [bridge, shownIds, thumbCounter]);

  const submit = (text: string) => {
    const applied = clipQuery(text.trim());
    setBox(applied);
    setQuery(applied);
    setPage(1);
    setRetry((n) => n + 1);
    if (applied) rememberSearch(applied);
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
  const hover = useHoverCard([preview, shown, drag.dragging]);
  const job = useThumbnailJob(visible, library?.id ?? null, libraryId, thumbnailRequest, () => {
    setPreview(null);
  }, () => setThumbCounter((n) => n + 1));

  const result = shown?.result;
  const total = result?.total ?? 0;
  const asTable = view === 'list' && Boolean(library || query);

  return (
    <div className="sucai-browser" data-testid="sucai-browser" ref={root}>
      <div className="sucai-browser-tools">
        <SearchBox
          value={box}
          placeholder={library ? '搜索当前素材库中的画面…' : '搜索全部素材库中的画面…'}
          onChange={setBox}
          onSubmit={submit}
        />
        {library ? (
          <select className="select-input" aria-label="搜索范围" value={scope} onChange={(e) => { setScope(e.target.value as 'current' | 'all'); setPage(1); }}>
            <option value="current">当前素材库</option>
            <option value="all">全部素材库</option>
          </select>
        ) : (
          <select className="select-input"
            aria-label="素材库"
            value={libraryFilter}
            onChange={(e) => {
              setLibraryFilter(e.target.value);
              setPage(1);
              clearSelection();
            }}
          >
            <option value="">全部素材库</option>
            {libraries.map((l) => (
              <option key={l.id} value={l.id}>
                {l.name}
              </option>
            ))}
          </select>
        )}
        <select className="select-input" aria-label="素材类型" value={mediaType} onChange={(e) => { setMediaType(e.target.value); setPage(1); }}>
          <option value="">全部类型</option>
          <option value="video">视频</option>
          <option value="image">图片</option>
        </select>
        <div className="sucai-view-buttons">
          <button type="button" className={view === 'grid' ? 'button active' : 'button'} aria-pressed={view === 'grid'} onClick={() => { setView('grid'); clearSelection(); }}>
            网格
          </button>
          <button type="button" className={view === 'list' ? 'button active' : 'button'} aria-pressed={view === 'list'} onClick={() => setView('list')}>
            列表
          </button>
        </div>
      </div>
      {idle ? null : (
        <div className="sucai-result-line">
          <span>{resultLine(loading, query, total)}</span>
          {query ? (
            <button
              type="button"
              className="link-button"
              onClick={() => {
                setBox('');
                setQuery('');
                setPage(1);
              }}
            >
              清除搜索
            </button>
          ) : null}
        </div>
      )}
      {result?.message ? <p className="sucai-note">{result.message}</p> : null}
      {error ? <p className="sucai-error">{error}</p> : null}
      {thumbError ? <p className="sucai-error">缩略图暂不可用，可先预览原素材。{thumbError}</p> : null}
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
        <div className="sucai-grid">
          {materials.map((m) => (
            <article key={m.id} className="sucai-grid-card" data-material={m.id}>
              <button
                type="button"
                className={drag.dragging === m.id ? 'sucai-media dragging' : 'sucai-media'}
                aria-label={`预览或拖出 ${m.file_name}`}
                onClick={() => {
                  if (drag.swallowClick()) return;
                  setPreview(m);
                }}
                {...withHover(drag.surface(m, 0), hover.surface(hoverCardLines(m, false)))}
              >
                <Thumb path={thumbnails[m.id]} />
                {m.type === 'video' && durationText(m.duration_sec) ? (
                  <span className="sucai-duration">{durationText(m.duration_sec)}</span>
                ) : null}
              </button>
              <div className="sucai-grid-name" title={m.file_name}>
                {m.file_name}
              </div>
              <div className="sucai-actions">
                <button type="button" className="link-button" onClick={() => void reveal(m)}>
                  定位文件
                </button>
                <button type="button" className="link-button" onClick={() => void copyPath(m)}>
                  复制路径
                </button>
                <button type="button" className="link-button" onClick={() => setEditing(m)}>
                  编辑详情
                </button>
              </div>
            </article>
          ))}
        </div>
      )}

      {result && total > PAGE_SIZE ? (
        <div className="sucai-paging">
          <span>{rangeText(result.offset, materials.length, total)}</span>
          <button type="button" className="button" disabled={loading || page <= 1} onClick={() => setPage(page - 1)}>
            上一页
          </button>
          <span>
            {page} / {pageCount(total)}
          </span>
          <button type="button" className="button" disabled={loading || !result.has_more} onClick={() => setPage(page + 1)}>
            下一页
          </button>
        </div>
      ) : null}

      {preview ? (
        <Preview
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

function Thumb({ path }: { path?: string }) {
  const bridge = useBridge();
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [path]);
  if (!path || broken) return <span className="sucai-thumb-placeholder">暂无缩略图</span>;
  return <img className="sucai-thumb" src={(mediaSrc(path, bridge.convertFileSrc) ?? '')} alt="" loading="lazy" draggable={false} onError={() => setBroken(true)} />;
}

function SearchBox({
  value,
  placeholder,
  onChange,
  onSubmit,
}: {
  value: string;
  placeholder: string;
  onChange: (text: string) => void;
  onSubmit: (text: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [recent, setRecent] = useState<string[]>(() => readRecentSearches());
  const [confirming, setConfirming] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const show = () => {
    const list = readRecentSearches();
    setRecent(list);
    setOpen(list.length > 0);
  };
  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (!wrap.current?.contains(event.target as Node)) setOpen(false);
    };
    window.addEventListener('pointerdown', onDown);
    return () => window.removeEventListener('pointerdown', onDown);
  }, [open]);
  const matches = matchingSearches(recent, value);
  const search = (text: string) => {
    setOpen(false);
    onSubmit(text);
    setRecent(readRecentSearches());
    input.current?.focus();
  };
  return (
    <div
      className="sucai-search-box"
      ref={wrap}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <form
        role="search"
        onSubmit={(event) => {
          event.preventDefault();
          search(value);
        }}
      >
        <input className="text-input"
          ref={input}
          aria-label="搜索素材内容"
          value={value}
          placeholder={placeholder}
          onFocus={show}
          onClick={show}
          onChange={(event) => {
            const text = event.target.value;
            onChange(queryTooLong(text) ? clipQuery(text) : text);
            show();
          }}
          onKeyDown={(event) => {
            if (event.key === 'Escape') setOpen(false);
          }}
        />
        {value ? (
          <button type="button" className="link-button" aria-label="清空当前输入" onClick={() => onChange('')}>
            ×
          </button>
        ) : null}
        <button type="submit" className="button primary">
          搜索素材
        </button>
      </form>
      {open ? (
        <div className="sucai-recent" role="listbox" aria-label="最近搜索">
          <div className="sucai-recent-head">
            <span>最近搜索</span>
            {confirming ? (
              <span>
                清空所有搜索记录？
                <button type="button" className="link-button" onClick={() => setConfirming(false)}>
                  取消
                </button>
                <button
                  type="button"
                  className="link-button"
                  onClick={() => {
                    clearRecentSearches();
                    setRecent([]);
                    setConfirming(false);
                    setOpen(false);
                  }}
                >
                  确认清空
                </button>
              </span>
            ) : (
              <button type="button" className="link-button" aria-label="清空最近搜索" onClick={() => setConfirming(true)}>
                清空记录
              </button>
            )}
          </div>
          {matches.length === 0 ? <p>没有匹配的历史记录</p> : null}
          {matches.map((text) => (
            <button key={text} type="button" role="option" aria-selected={false} className="sucai-recent-item" onClick={() => search(text)}>
              {text}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

/** A drag surface that also carries the hover card. */
function withHover(surface: ReturnType<DragOut['surface']>, card: HoverSurface) {
  return {
    ...surface,
    onPointerMove(e: ReactPointerEvent<HTMLElement>) {
      card.onPointerMove(e);
      surface.onPointerMove(e);
    },
    onPointerLeave: card.onPointerLeave,
  };
}

/** The nearest ancestor that scrolls, else the document. */
function scrollParent(el: Element | null): Element {
  for (let at = el?.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY === 'auto' || overflowY === 'scroll') return at;
  }
  return document.scrollingElement ?? document.documentElement;
}

interface DragOut {
  dragging: string | null;
  surface(m: BrowserMaterial, reservedBand: number): {
    onPointerDown(e: ReactPointerEvent<HTMLElement>): void;
    onPointerMove(e: ReactPointerEvent<HTMLElement>): void;
    onPointerUp(): void;
    onPointerCancel(): void;
    onLostPointerCapture(): void;
    onDragStart(e: { preventDefault(): void }): void;
    onKeyDown(e: { key: string }): void;
  };
  swallowClick(): boolean;
}

/** Presses that travel 6 px become a native drag of the material's file. */
function useDragOut(setError: (text: string) => void): DragOut {
  const bridge = useBridge();
  const press = useRef<{ id: string; x: number; y: number; pointer: number } | null>(null);
  const swallow = useRef(false);
  const running = useRef(false);
  const [dragging, setDragging] = useState<string | null>(null);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') press.current = null;
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const start = useCallback(
    (m: BrowserMaterial) => {
      running.current = true;
      swallow.current = true;
      setDragging(m.id);
      setError('');
      bridge
        .invoke('start_sucai_material_drag', { materialId: m.id })
        .catch((err: unknown) => setError(`无法拖出素材（${m.file_name}）：${errorText(err)}`))
        .finally(() => {
          running.current = false;
          setDragging(null);
        });
    },
    [bridge, setError],
  );

  return {
    dragging,
    surface: (m, reservedBand) => ({
      onPointerDown(e) {
        swallow.current = false;
        if (e.button !== 0 || e.pointerType !== 'mouse' || running.current) return;
        const rect = e.currentTarget.getBoundingClientRect();
        if (reservedBand > 0 && e.clientY >= rect.bottom - reservedBand) return;
        press.current = { id: m.id, x: e.clientX, y: e.clientY, pointer: e.pointerId };
        e.currentTarget.setPointerCapture?.(e.pointerId);
      },
      onPointerMove(e) {
        const held = press.current;
        if (!held || held.id !== m.id) return;
        if ((e.buttons & 1) === 0) {
          press.current = null;
          return;
        }
        if (!movedFarEnough(held, { x: e.clientX, y: e.clientY })) return;
        press.current = null;
        e.currentTarget.releasePointerCapture?.(held.pointer);
        start(m);
      },
      onPointerUp() {
        press.current = null;
      },
      onPointerCancel() {
        press.current = null;
      },
      onLostPointerCapture() {
        press.current = null;
      },
      onDragStart(e) {
        e.preventDefault();
      },
      onKeyDown(e) {
        if (e.key === 'Enter' || e.key === ' ') swallow.current = false;
      },
    }),
    swallowClick() {
      const was = swallow.current;
      swallow.current = false;
      return was;
    },
  };
}

function Preview({
  material,
  drag,
  dragError,
  note,
  hover,
  onHideHover,
  onClose,
  onReveal,
  onCopy,
  onDelete,
}: {
  material: BrowserMaterial;
  drag: DragOut;
  dragError: string;
  note: string;
  hover: (lines: string[]) => HoverSurface;
  onHideHover: () => void;
  onClose: () => void;
  onReveal: () => void;
  onCopy: () => void;
  /** Deletes through the library's own delete; false when it did not happen. */
  onDelete: () => Promise<boolean>;
}) {
  const bridge = useBridge();
  const [natural, setNatural] = useState<{ width: number; height: number } | null>(null);
  const [mediaError, setMediaError] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState('');
  const [size, setSize] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  const video = useRef<HTMLVideoElement>(null);
  const resumeAt = useRef(0);

  useEffect(() => {
    const onResize = () => setSize({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  const frame = previewFrame(previewRatio(material, natural), size.w, size.h);
  const src = material.path ? (mediaSrc(material.path, bridge.convertFileSrc) ?? '') : '';
  const hoverLines = hoverCardLines(material, true);

  const askDelete = () => {
    if (video.current) {
      resumeAt.current = video.current.currentTime;
      video.current.pause();
    }
    onHideHover();
    setDeleteError('');
    setConfirming(true);
  };
  const confirmDelete = async () => {
    setDeleting(true);
    // Let go of the file before it is removed.
    const v = video.current;
    if (v) {
      v.removeAttribute('src');
      v.load();
    }
    const done = await onDelete();
    if (!done) {
      setDeleteError('素材未能删除，请稍后重试。');
      setMediaError(false);
      if (v && src) {
        v.src = src;
        v.load();
      }
    }
    setDeleting(false);
  };

  const status = dragError
    ? dragError
    : mediaError
      ? material.type === 'video'
        ? '暂时无法播放，可尝试定位原文件。'
        : '暂时无法显示图片，可尝试定位原文件。'
      : note;

  return (
    <>
      <Modal
        title={<span {...hover(hoverLines)}>{material.file_name}</span>}
        closeLabel="关闭预览"
        className="sucai-preview"
        onClose={deleting || confirming ? undefined : onClose}
        actions={
          <>
            <button type="button" className="button" onClick={onReveal}>
              定位文件
            </button>
            <button type="button" className="button" onClick={onCopy}>
              复制路径
            </button>
            <button type="button" className="button danger" disabled={deleting || confirming} onClick={askDelete}>
              删除素材
            </button>
          </>
        }
      >
        <div className="sucai-preview-frame" style={{ width: frame.width, height: frame.height }}>
          {!src ? (
            <p>素材文件路径不可用</p>
          ) : material.type === 'video' ? (
            <video
              ref={video}
              src={src}
              controls
              autoPlay={!confirming}
              draggable={false}
              aria-label={`预览视频 ${material.file_name}`}
              onLoadedMetadata={(e) => {
                const v = e.currentTarget;
                if (v.videoWidth && v.videoHeight) setNatural({ width: v.videoWidth, height: v.videoHeight });
                if (resumeAt.current) v.currentTime = resumeAt.current;
              }}
              onError={() => setMediaError(true)}
              {...withHover(drag.surface(material, DRAG_RESERVED_BAND), hover(hoverLines))}
            />
          ) : (
            <img
              src={src}
              alt={material.file_name}
              draggable={false}
              onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
              onError={() => setMediaError(true)}
              {...withHover(drag.surface(material, 0), hover(hoverLines))}
            />
          )}
        </div>
        {status ? <p className="sucai-note">{status}</p> : null}
      </Modal>
      {confirming ? (
        <Modal
          title="删除这个素材？"
          subtitle={material.file_name}
          onClose={deleting ? undefined : () => setConfirming(false)}
          actions={
            <>
              <button type="button" className="button" disabled={deleting} onClick={() => setConfirming(false)}>
                取消
              </button>
              <button type="button" className="button danger" disabled={deleting} onClick={() => void confirmDelete()}>
                {deleting ? '删除中…' : '确认删除'}
              </button>
            </>
          }
        >
          <p>将永久删除本地素材文件及数据库中的分析、索引记录，无法恢复。</p>
          {deleteError ? <p className="sucai-error">{deleteError}</p> : null}
        </Modal>
      ) : null}
    </>
  );
}

/** The global thumbnail job: attach when shown, start, stop and poll while the dialog is open. */
function useThumbnailJob(
  visible: boolean,
  givenLibrary: string | null,
  scopeLibrary: string | null,
  startRequest: number,
  beforeStart: () => void,
  onFinished: () => void,
) {
  const bridge = useBridge();
  const [open, setOpen] = useState(false);
  const [job, setJob] = useState<SucaiThumbnailJob | null>(null);
  const [starting, setStarting] = useState(false);
  const [pollError, setPollError] = useState('');
  const [pollTick, setPollTick] = useState(0);
  const finished = useRef(onFinished);
  finished.current = onFinished;

  useEffect(() => {
    if (!visible) return;
    let live = true;
    bridge.invoke<SucaiThumbnailJob>('get_sucai_thumbnail_job').then(
      (answer) => {
        if (!live) return;
        setJob(answer);
        if (thumbnailJobRunning(answer)) setOpen(true);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [bridge, visible]);

  const running = thumbnailJobRunning(job);
  useEffect(() => {
    if (!open || !running || pollError) return;
    let live = true;
    const timer = setTimeout(() => {
      bridge.invoke<SucaiThumbnailJob>('get_sucai_thumbnail_job').then(
        (answer) => {
          if (!live) return;
          setJob(answer);
          if (!thumbnailJobRunning(answer)) finished.current();
          setPollTick((n) => n + 1);
        },
        (err: unknown) => live && setPollError(errorText(err)),
      );
    }, 750);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [bridge, open, running, pollError, pollTick]);

  const start = useCallback(
    async (libraryId: string | null) => {
      if (starting || running) return;
      beforeStart();
      setOpen(true);
      setStarting(true);
      setPollError('');
      try {
        const answer = await bridge.invoke<SucaiThumbnailJob>('start_sucai_thumbnails', { libraryId });
        setJob(answer);
        if (!thumbnailJobRunning(answer)) finished.current();
      } catch (err) {
        setPollError(errorText(err));
      } finally {
        setStarting(false);
      }
    },
    [bridge, beforeStart, running, starting],
  );

  const seen = useRef(startRequest);
  useEffect(() => {
    if (startRequest === seen.current) return;
    seen.current = startRequest;
    void start(givenLibrary ?? scopeLibrary);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [startRequest]);

  const stop = async () => {
    try {
      const answer = await bridge.invoke<SucaiThumbnailJob>('stop_sucai_thumbnails');
      setJob(answer);
      if (!thumbnailJobRunning(answer)) finished.current();
    } catch (err) {
      setPollError(errorText(err));
    }
  };

  const canContinue = job && (job.status === 'stopped' || job.status === 'failed' || pollError || job.failed > 0);
  const dialog = open ? (
    <Modal
      title={thumbnailJobTitle(job, starting)}
      closeLabel="关闭缩略图进度"
      onClose={running || starting ? undefined : () => setOpen(false)}
      actions={
        running ? (
          <button type="button" className="button" disabled={job?.status === 'stopping'} onClick={() => void stop()}>
            {job?.status === 'stopping' ? '正在停止…' : '停止'}
          </button>
        ) : starting ? null : (
          <>
            {pollError ? (
              <button type="button" className="button" onClick={() => setPollError('')}>
                重试查询
              </button>
            ) : null}
            {canContinue ? (
              <button type="button" className="button" onClick={() => void start(continueLibrary(job, givenLibrary, scopeLibrary))}>
                继续补全
              </button>
            ) : null}
            <button type="button" className="button primary" onClick={() => setOpen(false)}>
              关闭
            </button>
          </>
        )
      }
    >
      {starting || running ? <span className="spinner" aria-hidden="true" /> : null}
      <progress max={Math.max(1, job?.total ?? 0)} value={job?.processed ?? 0} />
      <p>
        {job?.processed ?? 0} / {job?.total ?? 0}
      </p>
      {job?.current_file ? <p className="path-text">{job.current_file}</p> : null}
      <p>
        新生成 {job?.generated ?? 0} · 已有 {job?.skipped ?? 0} · 失败 {job?.failed ?? 0}
      </p>
      <p>已完成的缩略图会保留，停止后可以继续补全。</p>
      {pollError || job?.error ? <p className="sucai-error">{pollError || job?.error}</p> : null}
    </Modal>
  ) : null;

  return { dialog, start };
}
