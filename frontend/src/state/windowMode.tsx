import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useBridge, type Bridge } from '../bridge';
import { useNotices } from './notices';
import { readStored, writeStored } from './storage';

export const WINDOW_WIDE_KEY = 'korrindo.windowWide';
export const WIDE_WIDTH = 660;
export const NARROW_WIDTH = 420;
export const MIN_HEIGHT = 655;

export interface WindowMode {
  wide: boolean;
  alwaysOnTop: boolean;
  toggleWide(): Promise<void>;
  toggleAlwaysOnTop(): Promise<void>;
}

const WindowModeContext = createContext<WindowMode | null>(null);

/** Resizes to the wide or narrow width and keeps the current height (at least MIN_HEIGHT). */
export async function applyWindowWidth(bridge: Bridge, wide: boolean): Promise<void> {
  const [scale, inner] = await Promise.all([bridge.window.scaleFactor(), bridge.window.innerSize()]);
  const factor = Number.isFinite(scale) && scale > 0 ? scale : 1;
  const height = Math.max(MIN_HEIGHT, Math.round(inner.height / factor));
  await bridge.window.setSize(wide ? WIDE_WIDTH : NARROW_WIDTH, height);
}

export function WindowModeProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const { showError } = useNotices();
  const [wide, setWide] = useState(() => readStored(WINDOW_WIDE_KEY) !== 'false');
  const [alwaysOnTop, setAlwaysOnTop] = useState(false);
  const applied = useRef(false);
  // Widths are applied one after another: a toggle pressed while the stored
  // width is still being applied at start must not be undone by it.
  const sizing = useRef<Promise<void>>(Promise.resolve());
  const applyInTurn = useCallback(
    (next: boolean) => {
      const turn = sizing.current.then(() => applyWindowWidth(bridge, next));
      sizing.current = turn.catch(() => undefined);
      return turn;
    },
    [bridge],
  );

  useEffect(() => {
    if (applied.current) return;
    applied.current = true;
    applyInTurn(wide).catch((err) => console.warn('could not size the window', err));
    // Only the stored preference at mount; later changes go through toggleWide.
  }, [applyInTurn, wide]);

  const toggleWide = useCallback(async () => {
    const next = !wide;
    try {
      await applyInTurn(next);
    } catch (err) {
      showError(err);
      return;
    }
    writeStored(WINDOW_WIDE_KEY, String(next));
    setWide(next);
  }, [applyInTurn, wide, showError]);

  const toggleAlwaysOnTop = useCallback(async () => {
    const next = !alwaysOnTop;
    try {
      await bridge.window.setAlwaysOnTop(next);
      setAlwaysOnTop(next);
    } catch (err) {
      showError(err);
    }
  }, [bridge, alwaysOnTop, showError]);

  const value = useMemo(
    () => ({ wide, alwaysOnTop, toggleWide, toggleAlwaysOnTop }),
    [wide, alwaysOnTop, toggleWide, toggleAlwaysOnTop],
  );
  return <WindowModeContext.Provider value={value}>{children}</WindowModeContext.Provider>;
}

export function useWindowMode(): WindowMode {
  const value = useContext(WindowModeContext);
  if (!value) throw new Error('useWindowMode outside WindowModeProvider');
  return value;
}
