// The library state every material screen shares: the status, the storage
// setting, and their refresh.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useBridge } from '../../bridge';
import { useNotices } from '../../state/notices';
import { readLibraryStatus } from '../../state/sucaiContext';
import { pruneSelections, type SucaiDbStatus, type SucaiStorageStatus } from './model';

export interface SucaiState {
  status: SucaiDbStatus | null;
  storage: SucaiStorageStatus | null;
  loading: boolean;
  refresh(): Promise<void>;
  /** A reply's fresh status replaces the held one; without one the status is read again. */
  adopt(reply: unknown): Promise<void>;
  setStorage(storage: SucaiStorageStatus): void;
}

export function useSucai(): SucaiState {
  const bridge = useBridge();
  const { showSucaiMessage } = useNotices();
  const [status, setStatusValue] = useState<SucaiDbStatus | null>(null);
  const [storage, setStorage] = useState<SucaiStorageStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const mounted = useRef(true);

  const setStatus = useCallback(
    (next: SucaiDbStatus) => {
      pruneSelections(next);
      setStatusValue(next);
      // A row the page cannot show is named rather than silently missing.
      const warnings = next.warnings ?? [];
      if (warnings.length > 0) {
        showSucaiMessage(warnings.length > 1 ? `${warnings[0]}（另有 ${warnings.length - 1} 条）` : warnings[0]);
      }
    },
    [showSucaiMessage],
  );

  const refresh = useCallback(async () => {
    setLoading(true);
    const [db, store] = await Promise.allSettled([
      readLibraryStatus<SucaiDbStatus>(bridge),
      bridge.invoke<SucaiStorageStatus>('get_sucai_storage_status'),
    ]);
    if (!mounted.current) return;
    // A failed read keeps the last status.
    if (db.status === 'fulfilled') setStatus(db.value);
    else showSucaiMessage(db.reason);
    if (store.status === 'fulfilled') setStorage(store.value);
    else showSucaiMessage(store.reason);
    setLoading(false);
  }, [bridge, setStatus, showSucaiMessage]);

  const adopt = useCallback(
    async (reply: unknown) => {
      const held = reply && typeof reply === 'object' ? (reply as { status?: SucaiDbStatus }).status : undefined;
      if (held && Array.isArray(held.libraries)) {
        setStatus(held);
        const store = await bridge.invoke<SucaiStorageStatus>('get_sucai_storage_status').catch(() => null);
        if (store && mounted.current) setStorage(store);
      } else {
        await refresh();
      }
    },
    [bridge, refresh, setStatus],
  );

  useEffect(() => {
    mounted.current = true;
    void refresh();
    return () => {
      mounted.current = false;
    };
  }, [refresh]);

  return { status, storage, loading, refresh, adopt, setStorage };
}
