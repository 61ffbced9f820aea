import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { checkForUpdate, isUpdateAvailable, type UpdateInfo } from '../api/update';
import { useBridge } from '../bridge';
import { useNotices } from './notices';

export const UPDATE_CHECK_INTERVAL_MS = 3600 * 1000;
export const UPDATE_CHECK_TIMEOUT_MS = 30 * 1000;

export interface UpdateState {
  /** The last good answer, or null before the first one. */
  info: UpdateInfo | null;
  available: boolean;
  downloading: boolean;
  status: string;
  promptOpen: boolean;
  /** Closes the prompt until a different version comes (not stored). */
  postpone(): void;
  downloadUpdate(): Promise<void>;
}

const UpdateContext = createContext<UpdateState | null>(null);

function useUpdateChecks(): UpdateInfo | null {
  const bridge = useBridge();
  const [info, setInfo] = useState<UpdateInfo | null>(null);

  useEffect(() => {
    let disposed = false;
    let running: AbortController | null = null;
    const check = async () => {
      if (disposed || running) return;
      const controller = new AbortController();
      running = controller;
      const timer = setTimeout(() => controller.abort(), UPDATE_CHECK_TIMEOUT_MS);
      try {
        const next = await checkForUpdate(bridge, controller.signal);
        if (!disposed) setInfo(next);
      } catch (err) {
        if (!disposed) console.warn('update check failed', err);
      } finally {
        clearTimeout(timer);
        running = null;
      }
    };
    void check();
    const interval = setInterval(() => void check(), UPDATE_CHECK_INTERVAL_MS);
    return () => {
      disposed = true;
      clearInterval(interval);
      running?.abort();
    };
  }, [bridge]);

  return info;
}

export function UpdateProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const { showError, clearError } = useNotices();
  const info = useUpdateChecks();
  const [downloading, setDownloading] = useState(false);
  const [status, setStatus] = useState('');
  const [promptOpen, setPromptOpen] = useState(false);
  const dismissedVersion = useRef<string | null>(null);
  const downloadingRef = useRef(false);

  useEffect(() => {
    if (!isUpdateAvailable(info)) {
      setPromptOpen(false);
      return;
    }
    if (info.mandatory || dismissedVersion.current !== info.latestVersion) setPromptOpen(true);
  }, [info]);

  const postpone = useCallback(() => {
    if (info) dismissedVersion.current = info.latestVersion;
    setPromptOpen(false);
  }, [info]);

  const downloadUpdate = useCallback(async () => {
    if (downloadingRef.current) return;
    if (!info?.downloadUrl || !info.fileName) {
      showError('暂未找到可下载的更新包。');
      return;
    }
    downloadingRef.current = true;
    clearError();
    setStatus('正在下载更新包...');
    setDownloading(true);
    try {
      await bridge.invoke('download_and_open_update', {
        url: info.downloadUrl,
        fileName: info.fileName,
        sha256: info.sha256 || null,
      });
      setStatus('更新包已打开，请按安装向导完成更新。');
    } catch (err) {
      showError(err);
      setStatus('');
    } finally {
      downloadingRef.current = false;
      setDownloading(false);
    }
  }, [bridge, info, showError, clearError]);

  const value = useMemo(
    () => ({
      info,
      available: isUpdateAvailable(info),
      downloading,
      status,
      promptOpen,
      postpone,
      downloadUpdate,
    }),
    [info, downloading, status, promptOpen, postpone, downloadUpdate],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}

export function useUpdate(): UpdateState {
  const value = useContext(UpdateContext);
  if (!value) throw new Error('useUpdate outside UpdateProvider');
  return value;
}
