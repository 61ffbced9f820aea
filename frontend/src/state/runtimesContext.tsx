import { createContext, useContext, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useBridge } from '../bridge';
import { useNotices } from './notices';
import type { InstallStep } from './progress';
import { useInstallProgress } from './progressContext';
import { loadDescriptor, RuntimeStore, type RuntimeDeps, type RuntimeState } from './runtimes';

const RuntimesContext = createContext<RuntimeStore | null>(null);

/** Holds the runtime store for the page's life and reads the status at mount. */
export function RuntimesProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const notices = useNotices();
  const progress = useInstallProgress();
  // The store reads the latest notice and progress through these refs.
  const live = useRef({ notices, progress });
  live.current = { notices, progress };

  const makeDeps = (): RuntimeDeps => ({
    bridge,
    loadDescriptor: (kind) => loadDescriptor(bridge, kind),
    showError: (err) => live.current.notices.showError(err),
    clearError: () => live.current.notices.clearError(),
    showNotice: (text) => live.current.notices.showNotice(text),
    clearNotice: () => live.current.notices.clearNotice(),
    noticeShowing: () => live.current.notices.notice !== '',
    setStepRunning: (step, running) => live.current.progress.setStepRunning(step, running),
    currentProgress: (step) => live.current.progress.payloads[step],
  });
  const [store] = useState(() => new RuntimeStore(makeDeps()));
  store.setDeps(makeDeps());

  useEffect(() => {
    void store.refresh();
  }, [store]);

  // Installs a reload found running show as running steps until they end.
  const restoredKey = [...progress.restored].sort().join(' ');
  useEffect(() => {
    const steps = restoredKey ? (restoredKey.split(' ') as InstallStep[]) : [];
    store.setRestored(steps, (step) => live.current.progress.payloads[step]);
  }, [store, restoredKey]);

  return <RuntimesContext.Provider value={store}>{children}</RuntimesContext.Provider>;
}

export function useRuntimeStore(): RuntimeStore {
  const store = useContext(RuntimesContext);
  if (!store) throw new Error('useRuntimeStore outside RuntimesProvider');
  return store;
}

export function useRuntimes(): { store: RuntimeStore; state: RuntimeState } {
  const store = useRuntimeStore();
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return { store, state };
}
