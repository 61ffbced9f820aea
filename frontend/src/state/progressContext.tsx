import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useBridge } from '../bridge';
import {
  createProgressTracker,
  downloadCancellable,
  INSTALL_STEPS,
  PROGRESS_EVENT,
  progressText,
  type DownloadProgress,
  type InstallStep,
} from './progress';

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

  useEffect(() => {
    const tracker = createProgressTracker();
    return bridge.listen(PROGRESS_EVENT, (raw) => {
      const accepted = tracker.accept(raw, Date.now());
      if (accepted) setPayloads((current) => ({ ...current, [accepted.step]: accepted.payload }));
    });
  }, [bridge]);

  const setStepRunning = useCallback((step: InstallStep, on: boolean) => {
    setRunning((current) => {
      if (current.has(step) === on) return current;
      const next = new Set(current);
      if (on) next.add(step);
      else next.delete(step);
      return next;
    });
  }, []);

  const activeStep = INSTALL_STEPS.find((candidate) => running.has(candidate)) ?? null;
  const activeLine = useMemo(() => {
    const payload = activeStep ? payloads[activeStep] : undefined;
    if (!payload) return '';
    // A failure's message already names the download ("FFmpeg 视频组件失败：…").
    const text = progressText(payload);
    return text.startsWith(payload.label) ? text : `${payload.label}：${text}`;
  }, [payloads, activeStep]);

  const cancellable = useCallback(
    (step: InstallStep) => running.has(step) && downloadCancellable(payloads[step]),
    [payloads, running],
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
    () => ({ payloads, running, setStepRunning, activeLine, activeStep, cancellable, cancelDownload }),
    [payloads, running, setStepRunning, activeLine, activeStep, cancellable, cancelDownload],
  );
  return <ProgressContext.Provider value={value}>{children}</ProgressContext.Provider>;
}

export function useInstallProgress(): InstallProgress {
  const value = useContext(ProgressContext);
  if (!value) throw new Error('useInstallProgress outside ProgressProvider');
  return value;
}
