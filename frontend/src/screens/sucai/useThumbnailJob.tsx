import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../api/errors';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { continueLibrary, thumbnailJobRunning, thumbnailJobTitle, type SucaiThumbnailJob } from './browser';

/** The global thumbnail job: attach when shown, start, stop and poll while the dialog is open. */
export function useThumbnailJob(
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
    // Only a new request starts the job; `seen` turns away the other changes.
  }, [startRequest, start, givenLibrary, scopeLibrary]);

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
