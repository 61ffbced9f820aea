import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useBridge } from '../bridge';
import { EVENTS_RECONNECTED_EVENT } from '../bridge/types';
import { useBusy } from './busy';
import { useNotices } from './notices';
import {
  createProgressTracker,
  DOWNLOAD_CANCELLED,
  downloadCancellable,
  INSTALL_STEPS,
  PROGRESS_EVENT,
  progressText,
  type DownloadProgress,
  type InstallStep,
  stepForLabel,
} from './progress';

/** How often the page asks again whether the downloads it found at start still run. */
export const LISTING_POLL_MS = 1000;

export interface InstallProgress {
  /** The last accepted payload of each step. */
  payloads: Partial<Record<InstallStep, DownloadProgress>>;
  running: ReadonlySet<InstallStep>;
  /**
   * Steps whose download or install runs natively without a screen of this
   * page waiting for it: begun before a reload. Their end is known from the
   * last payload when they leave this set.
   */
  restored: ReadonlySet<InstallStep>;
  /** Screens mark their installation running so the dock shows its progress. */
  setStepRunning(step: InstallStep, running: boolean): void;
  /** "<label>：<progress text>" of the first running step (in INSTALL_STEPS order), "" while it has none. */
  activeLine: string;
  /** That step, null while none runs. */
  activeStep: InstallStep | null;
  /** The running step's transfer is under way, so a cancel can still stop it. */
  cancellable(step: InstallStep): boolean;
  /**
   * Stops the step's download: its install then fails with "已取消下载。" and
   * the native download lock is free again. A failure of the call is thrown.
   */
  cancelDownload(step: InstallStep): Promise<void>;
}

const ProgressContext = createContext<InstallProgress | null>(null);

export function ProgressProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const [payloads, setPayloads] = useState<Partial<Record<InstallStep, DownloadProgress>>>({});
  const [running, setRunning] = useState<ReadonlySet<InstallStep>>(new Set());
  // Steps whose work began before this page loaded (a reload mid-way): no
  // screen waits for their answer, so the native list says when they end.
  const [found, setFound] = useState<ReadonlySet<InstallStep>>(new Set());
  const { showNotice, showError } = useNotices();
  const { busyLabel } = useBusy();

  // Accepted events per step: a listing answered after a newer event must not
  // put an older payload back.
  const events = useRef<Partial<Record<InstallStep, number>>>({});
  // Read inside the listing's answer, which comes later than the render it began in.
  const live = useRef({ running, busyLabel });
  live.current = { running, busyLabel };

  useEffect(() => {
    const tracker = createProgressTracker();
    return bridge.listen(PROGRESS_EVENT, (raw) => {
      const accepted = tracker.accept(raw, Date.now());
      if (!accepted) return;
      events.current[accepted.step] = (events.current[accepted.step] ?? 0) + 1;
      setPayloads((current) => ({ ...current, [accepted.step]: accepted.payload }));
    });
  }, [bridge]);

  // At start, and whenever the event stream comes back after a drop, the
  // native side says what runs: the page's held payloads are brought up to
  // date, work the page does not run itself is shown as found, and found work
  // that is no longer listed ended while nobody listened.
  useEffect(() => {
    let stopped = false;
    const ask = async () => {
      const before = { ...events.current };
      const lines = await bridge.invoke<DownloadProgress[]>('list_resource_downloads').catch(() => null);
      if (stopped || !Array.isArray(lines)) return;
      const listed = new Map<InstallStep, DownloadProgress>();
      for (const line of lines) {
        const step = typeof line?.label === 'string' ? stepForLabel(line.label) : null;
        if (step) listed.set(step, line);
      }
      const fresh = [...listed].filter(([step]) => (events.current[step] ?? 0) === (before[step] ?? 0));
      if (fresh.length > 0) setPayloads((current) => ({ ...current, ...Object.fromEntries(fresh) }));
      // A screen's own download (its step marked running, or under the busy
      // overlay) is told by that screen when it ends.
      const { running: own, busyLabel: overlay } = live.current;
      setFound((current) => {
        const next = new Set([...current].filter((step) => listed.has(step)));
        for (const step of listed.keys()) if (!own.has(step) && overlay === null) next.add(step);
        return next.size === current.size && [...next].every((step) => current.has(step)) ? current : next;
      });
    };
    void ask();
    const unlisten = bridge.listen(EVENTS_RECONNECTED_EVENT, () => void ask());
    return () => {
      stopped = true;
      unlisten();
    };
  }, [bridge]);

  useEffect(() => {
    if (found.size === 0) return;
    const timer = setInterval(() => {
      void bridge
        .invoke<DownloadProgress[]>('list_resource_downloads')
        .then((lines) => {
          if (!Array.isArray(lines)) return;
          const still = new Set(lines.map((line) => stepForLabel(String(line?.label ?? ''))));
          setFound((current) => {
            const next = new Set([...current].filter((step) => still.has(step)));
            return next.size === current.size ? current : next;
          });
        })
        .catch(() => undefined);
    }, LISTING_POLL_MS);
    return () => clearInterval(timer);
  }, [bridge, found]);

  // A failed payload ends found work at once, without waiting for the listing.
  const endedKey = [...found].filter((step) => payloads[step]?.stage === 'failed').join(' ');
  useEffect(() => {
    if (endedKey === '') return;
    const ended = endedKey.split(' ');
    setFound((current) => new Set([...current].filter((step) => !ended.includes(step))));
  }, [endedKey]);

  // No screen waits for the end of a download found at start: the dock tells
  // it once the step leaves the found set, whichever way. A busy page can take
  // the end's event and a listing without the step in one render.
  const toldFound = useRef(found);
  useEffect(() => {
    const before = toldFound.current;
    toldFound.current = found;
    for (const step of before) {
      const payload = payloads[step];
      if (found.has(step) || payload?.stage !== 'failed') continue;
      if (payload.message === DOWNLOAD_CANCELLED) showNotice(payload.message);
      else showError(progressText(payload));
    }
  }, [found, payloads, showNotice, showError]);

  const setStepRunning = useCallback((step: InstallStep, on: boolean) => {
    setRunning((current) => {
      if (current.has(step) === on) return current;
      const next = new Set(current);
      if (on) next.add(step);
      else next.delete(step);
      return next;
    });
  }, []);

  const busy = useMemo(() => new Set([...running, ...found]), [running, found]);
  const activeStep = INSTALL_STEPS.find((candidate) => busy.has(candidate)) ?? null;
  const activeLine = useMemo(() => {
    const payload = activeStep ? payloads[activeStep] : undefined;
    if (!payload) return '';
    // A failure's message already names the download ("FFmpeg 视频组件失败：…").
    const text = progressText(payload);
    return text.startsWith(payload.label) ? text : `${payload.label}：${text}`;
  }, [payloads, activeStep]);

  const cancellable = useCallback(
    (step: InstallStep) => busy.has(step) && downloadCancellable(payloads[step]),
    [payloads, busy],
  );
  const cancelDownload = useCallback(
    async (step: InstallStep) => {
      // One download runs at a time natively; the id keeps a late click from
      // stopping the next step's download.
      const id = payloads[step]?.download_id;
      await bridge.invoke('cancel_resource_download', id ? { downloadId: id } : {});
    },
    [bridge, payloads],
  );

  const value = useMemo(
    () => ({ payloads, running: busy, restored: found, setStepRunning, activeLine, activeStep, cancellable, cancelDownload }),
    [payloads, busy, found, setStepRunning, activeLine, activeStep, cancellable, cancelDownload],
  );
  return <ProgressContext.Provider value={value}>{children}</ProgressContext.Provider>;
}

export function useInstallProgress(): InstallProgress {
  const value = useContext(ProgressContext);
  if (!value) throw new Error('useInstallProgress outside ProgressProvider');
  return value;
}
