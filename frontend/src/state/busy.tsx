import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { useNotices } from './notices';

export const BUSY_TOAST = '正在下载或安装，请稍候完成后再操作。';

export interface BusyGuard {
  /** The label of the running download, or null. */
  busyLabel: string | null;
  /** False (with a toast) when another download or installation runs. */
  beginDownload(label: string): boolean;
  endDownload(): void;
}

const BusyContext = createContext<BusyGuard | null>(null);

export function BusyProvider({ children }: { children: ReactNode }) {
  const { showToast } = useNotices();
  const [busyLabel, setBusyLabel] = useState<string | null>(null);
  // A ref, so two clicks in the same tick cannot both get through.
  const running = useRef(false);

  const beginDownload = useCallback(
    (label: string) => {
      if (running.current) {
        showToast(BUSY_TOAST);
        return false;
      }
      running.current = true;
      setBusyLabel(label);
      return true;
    },
    [showToast],
  );
  const endDownload = useCallback(() => {
    running.current = false;
    setBusyLabel(null);
  }, []);

  const value = useMemo(() => ({ busyLabel, beginDownload, endDownload }), [busyLabel, beginDownload, endDownload]);
  return <BusyContext.Provider value={value}>{children}</BusyContext.Provider>;
}

export function useBusy(): BusyGuard {
  const value = useContext(BusyContext);
  if (!value) throw new Error('useBusy outside BusyProvider');
  return value;
}
