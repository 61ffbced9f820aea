import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useBridge } from '../bridge';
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

  useEffect(() => {
    const tracker = createProgressTracker();
    return bridge.listen(PROGRESS_EVENT, (raw) => {
      const accepted = tracker.accept(raw, Date.now());
      if (accepted) setPayloads((current) => ({ ...current, [accepted.step]: accepted.payload }));
    });
  }, [bridge]);

  useEffect(() => {
    let stopped = false;
    const ask = async () => {
      const lines = await bridge.invoke<DownloadProgress[]>('list_resource_downloads').catch(() => null);
      if (stopped || !Array.isArray(lines)) return null;
      const listed = new Map<InstallStep, DownloadProgress>();
      for (const line of lines) {
        const step = typeof line?.label === 'string' ? stepForLabel(line.label) : null;
        if (step) listed.set(step, line);
      }
      return listed;
    };
    void ask().then((listed) => {
      if (!listed || listed.size === 0) return;
      // An event may have come first: it is newer than the list.
      setPayloads((current) => {
        const next = { ...current };
        for (const [step, line] of listed) next[step] ??= line;
        return next;
      });
      setFound(new Set(listed.keys()));
    });
    return () => {
      stopped = true;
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

  // No screen waits for the end of a download found at start: the dock tells it.
  const foundEnded = [...found].filter((step) => payloads[step]?.stage === 'failed');
  const endedKey = foundEnded.join(' ');
  useEffect(() => {
    if (endedKey === '') return;
    const ended = endedKey.split(' ') as InstallStep[];
    for (const step of ended) {
      const message = payloads[step]?.message ?? '';
      if (message === DOWNLOAD_CANCELLED) showNotice(message);
      else showError(progressText(payloads[step]!));
    }
    setFound((current) => new Set([...current].filter((step) => !ended.includes(step))));
  }, [endedKey, payloads, showNotice, showError]);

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
    () => ({ payloads, running: busy, setStepRunning, activeLine, activeStep, cancellable, cancelDownload }),
    [payloads, busy, setStepRunning, activeLine, activeStep, cancellable, cancelDownload],
  );
  return <ProgressContext.Provider value={value}>{children}</ProgressContext.Provider>;
}

export function useInstallProgress(): InstallProgress {
  const value = useContext(ProgressContext);
  if (!value) throw new Error('useInstallProgress outside ProgressProvider');
  return value;
}
