import { useEffect, useMemo, useRef, useState } from 'react';
import { activeLineIndex, analysisFrom, formatTime, taskLines, taskQuery, type Analysis, type Line } from './model';
import { Waveform } from './Waveform';

type JsonObject = Record<string, unknown>;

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

  useEffect(() => {
    if (!query) {
      setLoad({ state: 'failed', message: '地址中没有任务：请从 Agent 给出的工作台地址打开。' });
      return;
    }
    const abort = new AbortController();
    (async () => {
      try {
        const response = await fetch(`/ai-editing/workbench/api/task?${query}`, { signal: abort.signal });
        const model = await readJson(response);
        if (!response.ok || model.ok !== true) {
          setLoad({ state: 'failed', message: `读取任务失败：${String(model.error ?? response.status)}` });
          return;
        }
        setLoad({ state: 'ready', model });
        const analysisResponse = await fetch(`/ai-editing/workbench/api/media-analysis?${query}`, {
          method: 'POST',
          signal: abort.signal,
        });
        const result = await readJson(analysisResponse);
        const found = analysisFrom(result.peaks, result.silence_periods);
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

  const model = load.model;
  const lines = taskLines(model);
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
        <span className="wb-readonly">只读预览</span>
      </header>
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
      <section className="wb-lines" aria-label="字幕行">
        {lines.length === 0 && <p className="wb-note">这个任务还没有识别出的语音。</p>}
        <ol>
          {lines.map((line: Line, i) => (
            <li
              key={`${line.id}-${i}`}
              className={i === active ? 'wb-line wb-line-active' : 'wb-line'}
              aria-current={i === active ? 'true' : undefined}
              data-line-id={line.id}
            >
              <button type="button" className="wb-line-time" onClick={() => seek(line.start)}>
                {formatTime(line.start)} – {formatTime(line.end)}
              </button>
              <span className="wb-line-text">{line.text}</span>
              {line.words.length > 0 && (
                <span className="wb-words">
                  {line.words.map((w, k) => (
                    <span
                      key={k}
                      className={w.start <= time && time < w.end ? 'wb-word wb-word-active' : 'wb-word'}
                      title={`${formatTime(w.start)} – ${formatTime(w.end)}`}
                    >
                      {w.text}
                    </span>
                  ))}
                </span>
              )}
            </li>
          ))}
        </ol>
      </section>
    </main>
  );
}
