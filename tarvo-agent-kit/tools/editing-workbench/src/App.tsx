import { useEffect, useMemo, useRef, useState } from 'react';
import {
  deleteRanges,
  initialReview,
  mergeWithPrevious,
  saveRequest,
  setLineText,
  splitBefore,
  taskOfQuery,
  toggleLine,
  toggleWords,
  wordRange,
  type Review,
} from './edit';
import { activeLineIndex, analysisFrom, documentInSeconds, formatTime, linesFrom, modelInSeconds, taskQuery, type Analysis, type Line } from './model';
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
          setLoad({ state: 'failed', message: `读取任务失败：${String(model.error ?? response.status)}` });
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
        else setAnalysisNote(String(result.message ?? result.error ?? '音频分析失败'));
      } catch (e) {
        if (!abort.signal.aborted) setLoad({ state: 'failed', message: `读取任务失败：${String(e)}` });
      }
    })();
    return () => abort.abort();
  }, [query]);

  if (load.state === 'loading') return <main className="wb-status">正在读取任务…</main>;
  if (load.state === 'failed') return <main className="wb-status" role="alert">{load.message}</main>;
  if (!review) return <main className="wb-status">正在读取任务…</main>;

  const model = load.model;
  const lines = linesFrom(review.lines);
  const deletedWords = new Set(review.deletedWords);
  const deletedLines = new Set(review.deletedLines);
  const change = (next: Review) => {
    setReview(next);
    if (saved.state !== 'saving') setSaved({ state: 'idle' });
  };

  const clickWord = (e: React.MouseEvent, lineIndex: number, wordIndex: number, idx: number | null) => {
    if (splitting === lineIndex) {
      setSplitting(null);
      change(splitBefore(review, lineIndex, wordIndex));
      return;
    }
    if (idx === null) return;
    if (e.shiftKey && anchor !== null) {
      const span = wordRange(review, anchor, idx);
      change(toggleWords(review, span, !deletedWords.has(idx)));
    } else {
      change(toggleWords(review, [idx], !deletedWords.has(idx)));
    }
    setAnchor(idx);
  };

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
        body: JSON.stringify(saveRequest(review, model, taskOfQuery(query))),
      });
      const answer = await readJson(response);
      if (!response.ok || answer.ok !== true) {
        setSaved({ state: 'failed', message: `保存失败：${String(answer.message ?? answer.error ?? response.status)}` });
        return;
      }
      setSaved({ state: 'saved', answer });
    } catch (e) {
      setSaved({ state: 'failed', message: `保存失败：${String(e)}` });
    }
  };
  const pending = deleteRanges(review);
  const active = activeLineIndex(lines, time);
  const video = typeof model.source_video_path === 'string' ? model.source_video_path : null;
  const audio = typeof model.source_audio_path === 'string' ? model.source_audio_path : null;
  const duration = analysis?.duration || (lines.length ? lines[lines.length - 1].end : 0);

  const seek = (seconds: number) => {
    if (media.current) media.current.currentTime = seconds;
    setTime(seconds);
  };
  const mediaProps = {
    controls: true,
    preload: 'metadata' as const,
    onTimeUpdate: (e: React.SyntheticEvent<HTMLMediaElement>) => setTime(e.currentTarget.currentTime),
    onSeeked: (e: React.SyntheticEvent<HTMLMediaElement>) => setTime(e.currentTarget.currentTime),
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
        <p className="wb-note">待删除 {pending.length} 段</p>
      </section>
      <section className="wb-lines" aria-label="字幕行">
        {lines.length === 0 && <p className="wb-note">这个任务还没有识别出的语音。</p>}
        <ol>
          {lines.map((line: Line, i) => {
            const lineDeleted = deletedLines.has(line.id);
            const classes = ['wb-line'];
            if (i === active) classes.push('wb-line-active');
            if (lineDeleted) classes.push('wb-line-deleted');
            return (
              <li key={`${line.id}-${i}`} className={classes.join(' ')} aria-current={i === active ? 'true' : undefined} data-line-id={line.id}>
                <button type="button" className="wb-line-time" onClick={() => seek(line.start)}>
                  {formatTime(line.start)} – {formatTime(line.end)}
                </button>
                {editing?.line === i ? (
                  <input
                    className="wb-line-input"
                    aria-label="字幕文本"
                    value={editing.text}
                    autoFocus
                    onChange={(e) => setEditing({ line: i, text: e.target.value })}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') {
                        change(setLineText(review, i, editing.text));
                        setEditing(null);
                      } else if (e.key === 'Escape') {
                        setEditing(null);
                      }
                    }}
                  />
                ) : (
                  <span className="wb-line-text">{line.text}</span>
                )}
                {line.words.length > 0 && (
                  <span className="wb-words">
                    {line.words.map((w, k) => {
                      const wc = ['wb-word'];
                      if (w.start <= time && time < w.end) wc.push('wb-word-active');
                      if (w.idx !== null && deletedWords.has(w.idx)) wc.push('wb-word-deleted');
                      return (
                        <span
                          key={k}
                          className={wc.join(' ')}
                          data-idx={w.idx ?? undefined}
                          title={`${formatTime(w.start)} – ${formatTime(w.end)}`}
                          onClick={(e) => clickWord(e, i, k, w.idx)}
                        >
                          {w.text}
                        </span>
                      );
                    })}
                  </span>
                )}
                <span className="wb-line-actions">
                  <button type="button" onClick={() => change(toggleLine(review, i))}>{lineDeleted ? '恢复整句' : '删除整句'}</button>
                  <button type="button" onClick={() => setEditing({ line: i, text: line.text })}>改字</button>
                  {i > 0 && <button type="button" onClick={() => change(mergeWithPrevious(review, i))}>与上一行合并</button>}
                  {line.words.length > 1 && (
                    <button type="button" aria-pressed={splitting === i} onClick={() => setSplitting(splitting === i ? null : i)}>
                      {splitting === i ? '点选拆分处' : '拆分'}
                    </button>
                  )}
                </span>
              </li>
            );
          })}
        </ol>
      </section>
    </main>
  );
}
