import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  correctionText,
  initialReview,
  mergeGap,
  mergeWithPrevious,
  protectedRangesOf,
  savedDeleteRanges,
  saveRequest,
  setLineText,
  splitBefore,
  taskOfQuery,
  toggleLine,
  toggleWords,
  wordRange,
  type Review,
} from './edit';
import { activeLineIndex, analysisFailureText, analysisFrom, documentInSeconds, formatTime, lineFrom, modelInSeconds, taskFailureText, taskQuery, type Analysis, type Line } from './model';
import { layOutInIdleTime, nextDeletedKeys, rowsHeightGuess, type DeletedKeys } from './rows';
import { readSaveAnswer, saveBody } from './saveWire';
import { Waveform } from './Waveform';

type JsonObject = Record<string, unknown>;

type Saved =
  | { state: 'idle' }
  | { state: 'saving' }
  | { state: 'saved'; answer: JsonObject }
  | { state: 'failed'; message: string };

type Load =
  | { state: 'loading' }
  | { state: 'failed'; message: string }
  | { state: 'ready'; model: JsonObject };

function fileUrl(path: string): string {
  return `/ai-editing/file?path=${encodeURIComponent(path)}`;
}

async function readJson(response: Response): Promise<JsonObject> {
  const body: unknown = await response.json().catch(() => null);
  return typeof body === 'object' && body !== null ? (body as JsonObject) : {};
}

// What a row does; one object for the whole page, so that a row is drawn
// again only when something of its own changed.
interface RowActions {
  clickWord(e: React.MouseEvent, lineIndex: number, wordIndex: number, idx: number | null): void;
  seek(seconds: number): void;
  toggleLine(lineIndex: number): void;
  startEditing(lineIndex: number): void;
  typeText(lineIndex: number, text: string): void;
  finishEditing(lineIndex: number, text: string | null): void;
  merge(lineIndex: number): void;
  toggleSplitting(lineIndex: number): void;
}

interface RowProps {
  line: Line;
  index: number;
  active: boolean;
  lineDeleted: boolean;
  // Positions (in the line) of its deleted words and of its words under the
  // play head, as "0,3,": plain strings, so that an unchanged row compares equal.
  deletedWords: string;
  activeWords: string;
  editingText: string | null;
  splitting: boolean;
  actions: RowActions;
}

function positionsOf(key: string): Set<number> {
  const out = new Set<number>();
  if (key) for (const part of key.split(',')) if (part) out.add(Number(part));
  return out;
}

const LineRow = memo(function LineRow({ line, index: i, active, lineDeleted, deletedWords, activeWords, editingText, splitting, actions }: RowProps) {
  const classes = ['wb-line'];
  if (active) classes.push('wb-line-active');
  if (lineDeleted) classes.push('wb-line-deleted');
  const deleted = positionsOf(deletedWords);
  const playing = positionsOf(activeWords);
  return (
    <div role="listitem" className={classes.join(' ')} aria-current={active ? 'true' : undefined} data-line-id={line.id}>
      <button type="button" className="wb-line-time" onClick={() => actions.seek(line.start)}>
        {formatTime(line.start)} – {formatTime(line.end)}
      </button>
      {editingText !== null ? (
        <input
          className="wb-line-input"
          aria-label="字幕文本"
          value={editingText}
          autoFocus
          onChange={(e) => actions.typeText(i, e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') actions.finishEditing(i, editingText);
            else if (e.key === 'Escape') actions.finishEditing(i, null);
          }}
        />
      ) : (
        <span className="wb-line-text">{line.text}</span>
      )}
      {line.words.length > 0 && (
        <span className="wb-words">
          {line.words.map((w, k) => {
            const wc = ['wb-word'];
            if (playing.has(k)) wc.push('wb-word-active');
            if (deleted.has(k)) wc.push('wb-word-deleted');
            return (
              <span
                key={k}
                className={wc.join(' ')}
                data-idx={w.idx ?? undefined}
                title={`${formatTime(w.start)} – ${formatTime(w.end)}`}
                onClick={(e) => actions.clickWord(e, i, k, w.idx)}
              >
                {w.text}
              </span>
            );
          })}
        </span>
      )}
      <span className="wb-line-actions">
        <button type="button" onClick={() => actions.toggleLine(i)}>{lineDeleted ? '恢复整句' : '删除整句'}</button>
        <button type="button" onClick={() => actions.startEditing(i)}>改字</button>
        {i > 0 && <button type="button" onClick={() => actions.merge(i)}>与上一行合并</button>}
        {line.words.length > 1 && (
          <button type="button" aria-pressed={splitting} onClick={() => actions.toggleSplitting(i)}>
            {splitting ? '点选拆分处' : '拆分'}
          </button>
        )}
      </span>
    </div>
  );
});

// The rows in blocks of this many: a click redraws its own block, and React
// compares the props of the blocks and of one block's rows, not of every
// row of a long talk. The browser draws only the blocks in view (the page's
// style), and a block brought into view is drawn whole: small enough to
// draw within a frame, few enough to compare in a click.
const BLOCK_ROWS = 20;

interface BlockProps {
  lines: Line[];
  from: number;
  to: number;
  active: number;
  deletedLines: Set<string>;
  // Per line; the block is drawn again when its own part of them changed.
  deletedKeys: string[];
  activeKeys: string[];
  editing: { line: number; text: string } | null;
  splitting: number | null;
  actions: RowActions;
}

function samePart(a: string[], b: string[], from: number, to: number): boolean {
  if (a === b) return true;
  for (let i = from; i < to; i++) if (a[i] !== b[i]) return false;
  return true;
}

const within = (b: BlockProps, i: number | null | undefined) => i !== null && i !== undefined && i >= b.from && i < b.to;

const LineBlock = memo(
  function LineBlock(b: BlockProps) {
    const rows = [];
    for (let i = b.from; i < b.to; i++) {
      const line = b.lines[i];
      rows.push(
        <LineRow
          key={`${line.id}-${i}`}
          line={line}
          index={i}
          active={i === b.active}
          lineDeleted={b.deletedLines.has(line.id)}
          deletedWords={b.deletedKeys[i]}
          activeWords={b.activeKeys[i]}
          editingText={b.editing?.line === i ? b.editing.text : null}
          splitting={b.splitting === i}
          actions={b.actions}
        />,
      );
    }
    return (
      <div className="wb-block" style={{ containIntrinsicSize: `auto ${rowsHeightGuess(b.lines, b.from, b.to)}px` }}>
        {rows}
      </div>
    );
  },
  (a, b) =>
    a.lines === b.lines &&
    a.from === b.from &&
    a.to === b.to &&
    a.deletedLines === b.deletedLines &&
    samePart(a.deletedKeys, b.deletedKeys, a.from, a.to) &&
    samePart(a.activeKeys, b.activeKeys, a.from, a.to) &&
    a.actions === b.actions &&
    within(a, a.active) === within(b, b.active) &&
    (!within(a, a.active) || a.active === b.active) &&
    (within(a, a.editing?.line) ? a.editing : null) === (within(b, b.editing?.line) ? b.editing : null) &&
    (within(a, a.splitting) ? a.splitting : null) === (within(b, b.splitting) ? b.splitting : null),
);

// The shown line of each review line, made again only for a line whose
// object or position changed: an edit of one line leaves the others as they were.
type LineCache = WeakMap<JsonObject, { position: number; line: Line }>;

function linesOf(raw: JsonObject[], cache: LineCache): Line[] {
  return raw.map((o, i) => {
    const hit = cache.get(o);
    if (hit && hit.position === i) return hit.line;
    const line = lineFrom(o, i);
    cache.set(o, { position: i, line });
    return line;
  });
}

const NO_LINES: JsonObject[] = [];
const NO_INDICES: number[] = [];
const NO_IDS: string[] = [];

export function App() {
  const query = useMemo(() => taskQuery(window.location), []);
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [analysis, setAnalysis] = useState<Analysis | null>(null);
  const [analysisNote, setAnalysisNote] = useState('');
  const [time, setTime] = useState(0);
  const media = useRef<HTMLMediaElement | null>(null);
  const [review, setReview] = useState<Review | null>(null);
  const [anchor, setAnchor] = useState<number | null>(null);
  const [splitting, setSplitting] = useState<number | null>(null);
  const [editing, setEditing] = useState<{ line: number; text: string } | null>(null);
  const [range, setRange] = useState({ start: '', end: '' });
  const [saved, setSaved] = useState<Saved>({ state: 'idle' });
  const [mediaFailed, setMediaFailed] = useState(false);

  useEffect(() => {
    if (!query) {
      setLoad({ state: 'failed', message: '地址中没有任务：请从 Agent 给出的工作台地址打开。' });
      return;
    }
    const abort = new AbortController();
    (async () => {
      try {
        const response = await fetch(`/ai-editing/workbench/api/task?${query}`, { signal: abort.signal });
        const model = modelInSeconds(await readJson(response));
        if (!response.ok || model.ok !== true) {
          setLoad({ state: 'failed', message: taskFailureText(model, response.status) });
          return;
        }
        setReview(initialReview(model));
        setLoad({ state: 'ready', model });
        const analysisResponse = await fetch(`/ai-editing/workbench/api/media-analysis?${query}`, {
          method: 'POST',
          signal: abort.signal,
        });
        const result = await readJson(analysisResponse);
        const found = analysisFrom(result.peaks, documentInSeconds(result.silence_periods));
        if (result.ok === true && found) setAnalysis(found);
        else setAnalysisNote(analysisFailureText(result, analysisResponse.status));
      } catch (e) {
        if (!abort.signal.aborted) setLoad({ state: 'failed', message: `读取任务失败：${String(e)}` });
      }
    })();
    return () => abort.abort();
  }, [query]);

  // Everything derived from the review is kept per part of it, so that a
  // click on one word recomputes the sets and one row, not every line.
  const lineCache = useRef<LineCache>(new WeakMap());
  const rawLines = review?.lines ?? NO_LINES;
  const lines = useMemo(() => linesOf(rawLines, lineCache.current), [rawLines]);
  const deletedWordList = review?.deletedWords ?? NO_INDICES;
  const deletedLineList = review?.deletedLines ?? NO_IDS;
  const deletedWords = useMemo(() => new Set(deletedWordList), [deletedWordList]);
  const deletedLines = useMemo(() => new Set(deletedLineList), [deletedLineList]);
  const lastDeletedKeys = useRef<DeletedKeys | null>(null);
  const deletedKeys = useMemo(() => {
    lastDeletedKeys.current = nextDeletedKeys(lastDeletedKeys.current, lines, deletedWords);
    return lastDeletedKeys.current.keys;
  }, [lines, deletedWords]);
  const activeKeys = useMemo(
    () =>
      lines.map((line) => {
        let key = '';
        line.words.forEach((w, k) => {
          if (w.start <= time && time < w.end) key += `${k},`;
        });
        return key;
      }),
    [lines, time],
  );
  const active = useMemo(() => activeLineIndex(lines, time), [lines, time]);
  const blockStarts = useMemo(() => {
    const out: number[] = [];
    for (let from = 0; from < lines.length; from += BLOCK_ROWS) out.push(from);
    return out;
  }, [lines.length]);
  const rowList = useRef<HTMLDivElement | null>(null);
  // Again on new lines (their rows are new), and once the list is shown.
  useEffect(() => (rowList.current ? layOutInIdleTime(rowList.current) : undefined), [lines, load.state]);
  const savedState = load.state === 'ready' ? load.model.review_state : null;
  const cutRules = useMemo(() => {
    const state = typeof savedState === 'object' && savedState !== null ? (savedState as JsonObject) : {};
    return { gap: mergeGap(state.cut_options), protect: protectedRangesOf(state) };
  }, [savedState]);
  const pendingCount = useMemo(
    () => (review ? savedDeleteRanges(review, cutRules.gap, cutRules.protect).length : 0),
    [review, cutRules],
  );

  // The handlers read the state of the latest render through this.
  const latest = useRef({ review, anchor, splitting, deletedWords });
  latest.current = { review, anchor, splitting, deletedWords };

  const change = useCallback((next: Review) => {
    setReview(next);
    setSaved((s) => (s.state === 'saving' || s.state === 'idle' ? s : { state: 'idle' }));
  }, []);

  const seek = useCallback((seconds: number) => {
    if (media.current) media.current.currentTime = seconds;
    setTime(seconds);
  }, []);

  const actions = useMemo<RowActions>(
    () => ({
      clickWord(e, lineIndex, wordIndex, idx) {
        const { review: current, anchor: from, splitting: cutting, deletedWords: gone } = latest.current;
        if (!current) return;
        if (cutting === lineIndex) {
          setSplitting(null);
          change(splitBefore(current, lineIndex, wordIndex));
          return;
        }
        if (idx === null) return;
        if (e.shiftKey && from !== null) {
          const span = wordRange(current, from, idx);
          change(toggleWords(current, span, !gone.has(idx)));
        } else {
          change(toggleWords(current, [idx], !gone.has(idx)));
        }
        setAnchor(idx);
      },
      seek,
      toggleLine(lineIndex) {
        const current = latest.current.review;
        if (current) change(toggleLine(current, lineIndex));
      },
      startEditing(lineIndex) {
        const current = latest.current.review;
        if (current) setEditing({ line: lineIndex, text: correctionText(current, lineIndex) });
      },
      typeText(lineIndex, text) {
        setEditing({ line: lineIndex, text });
      },
      finishEditing(lineIndex, text) {
        const current = latest.current.review;
        if (text !== null && current) change(setLineText(current, lineIndex, text));
        setEditing(null);
      },
      merge(lineIndex) {
        const current = latest.current.review;
        if (current) change(mergeWithPrevious(current, lineIndex));
      },
      toggleSplitting(lineIndex) {
        setSplitting((s) => (s === lineIndex ? null : lineIndex));
      },
    }),
    [change, seek],
  );

  if (load.state === 'loading') return <main className="wb-status">正在读取任务…</main>;
  if (load.state === 'failed') return <main className="wb-status" role="alert">{load.message}</main>;
  if (!review) return <main className="wb-status">正在读取任务…</main>;

  const model = load.model;

  const addRange = () => {
    const start = Number(range.start);
    const end = Number(range.end);
    if (!Number.isFinite(start) || !Number.isFinite(end) || !(start < end)) return;
    change({ ...review, manualRanges: [...review.manualRanges, { start, end }] });
    setRange({ start: '', end: '' });
  };

  const save = async () => {
    if (!query) return;
    setSaved({ state: 'saving' });
    try {
      const response = await fetch('/ai-editing/workbench/api/state', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: saveBody(saveRequest(review, model, taskOfQuery(query))),
      });
      const answer = await readSaveAnswer(response);
      if (!response.ok || answer.ok !== true) {
        setSaved({ state: 'failed', message: `保存失败：${String(answer.message ?? answer.error ?? response.status)}` });
        return;
      }
      // The next save is made on the review this one wrote.
      if (typeof answer.review_revision === 'string') {
        setLoad({ state: 'ready', model: { ...model, review_revision: answer.review_revision } });
      }
      setSaved({ state: 'saved', answer });
    } catch (e) {
      setSaved({ state: 'failed', message: `保存失败：${String(e)}` });
    }
  };
  const video = typeof model.source_video_path === 'string' ? model.source_video_path : null;
  const audio = typeof model.source_audio_path === 'string' ? model.source_audio_path : null;
  const duration = analysis?.duration || (lines.length ? lines[lines.length - 1].end : 0);

  const mediaProps = {
    controls: true,
    preload: 'metadata' as const,
    onTimeUpdate: (e: React.SyntheticEvent<HTMLMediaElement>) => setTime(e.currentTarget.currentTime),
    onSeeked: (e: React.SyntheticEvent<HTMLMediaElement>) => setTime(e.currentTarget.currentTime),
    onError: () => setMediaFailed(true),
  };

  return (
    <main className="wb">
      <header className="wb-header">
        <h1>{String(model.task_name ?? '剪辑任务')}</h1>
        <button type="button" className="wb-save" onClick={save} disabled={saved.state === 'saving'}>
          {saved.state === 'saving' ? '正在保存…' : '保存剪辑'}
        </button>
      </header>
      {saved.state === 'saved' && (
        <p className="wb-saved" role="status" data-timeline-revision={String(saved.answer.timeline_revision ?? '')}>
          {`已保存：删除 ${String(saved.answer.delete_range_count)} 段，保留 ${Number(saved.answer.total_keep_duration).toFixed(2)} 秒，成稿 ${String(saved.answer.final_line_count)} 行`}
        </p>
      )}
      {saved.state === 'failed' && <p className="wb-save-failed" role="alert">{saved.message}</p>}
      <section className="wb-media" aria-label="媒体">
        {video ? (
          <video ref={(el) => { media.current = el; }} src={fileUrl(video)} aria-label="视频" {...mediaProps} />
        ) : audio ? (
          <audio ref={(el) => { media.current = el; }} src={fileUrl(audio)} aria-label="音频" {...mediaProps} />
        ) : (
          <p className="wb-note">这个任务没有可播放的媒体。</p>
        )}
        {mediaFailed && (video || audio) && (
          <p className="wb-note" role="alert">{`无法播放媒体文件：${video ?? audio}`}</p>
        )}
        <div className="wb-clock" aria-label="播放位置">{formatTime(time)}</div>
      </section>
      <section className="wb-wave" aria-label="波形">
        {analysis ? (
          <Waveform analysis={analysis} time={time} duration={duration} onSeek={seek} />
        ) : (
          <p className="wb-note">{analysisNote || '正在分析音频…'}</p>
        )}
        {analysis && <p className="wb-note">静音段 {analysis.silences.length} 处</p>}
      </section>
      <section className="wb-ranges" aria-label="删除时间段">
        <label>
          起 <input aria-label="删除起点（秒）" value={range.start} onChange={(e) => setRange({ ...range, start: e.target.value })} />
        </label>
        <label>
          止 <input aria-label="删除终点（秒）" value={range.end} onChange={(e) => setRange({ ...range, end: e.target.value })} />
        </label>
        <button type="button" onClick={addRange}>删除时间段</button>
        <ul>
          {review.manualRanges.map((r, i) => (
            <li key={i} className="wb-range">
              {formatTime(r.start)} – {formatTime(r.end)}
              <button type="button" onClick={() => change({ ...review, manualRanges: review.manualRanges.filter((_, k) => k !== i) })}>
                恢复
              </button>
            </li>
          ))}
        </ul>
        <p className="wb-note">待删除 {pendingCount} 段</p>
      </section>
      <section className="wb-lines" aria-label="字幕行">
        {lines.length === 0 && <p className="wb-note">这个任务还没有识别出的语音。</p>}
        <div role="list" className="wb-rows" ref={rowList}>
          {blockStarts.map((from) => {
            const to = Math.min(from + BLOCK_ROWS, lines.length);
            return (
              <LineBlock
                key={from}
                lines={lines}
                from={from}
                to={to}
                active={active}
                deletedLines={deletedLines}
                deletedKeys={deletedKeys}
                activeKeys={activeKeys}
                editing={editing}
                splitting={splitting}
                actions={actions}
              />
            );
          })}
        </div>
      </section>
    </main>
  );
}
