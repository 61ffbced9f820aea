import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useBridge, type Bridge } from '../bridge';
import { useNotices } from './notices';
import { readStored, writeStored } from './storage';

export const WINDOW_WIDE_KEY = 'korrindo.windowWide';
/** The window's height the user left it at (logical pixels), taken again at the next start. */
export const WINDOW_HEIGHT_KEY = 'korrindo.windowHeight';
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

/**
 * Resizes to the wide or narrow width and keeps the current height, or the
 * given one (the stored height at start), at least MIN_HEIGHT.
 */
export async function applyWindowWidth(bridge: Bridge, wide: boolean, keptHeight?: number): Promise<void> {
  let height = keptHeight;
  if (height === undefined) {
    const [scale, inner] = await Promise.all([bridge.window.scaleFactor(), bridge.window.innerSize()]);
    const factor = Number.isFinite(scale) && scale > 0 ? scale : 1;
    height = Math.round(inner.height / factor);
  }
  await bridge.window.setSize(wide ? WIDE_WIDTH : NARROW_WIDTH, Math.max(MIN_HEIGHT, height));
}

function storedHeight(): number | undefined {
  const value = Number(readStored(WINDOW_HEIGHT_KEY));
  return Number.isFinite(value) && value > 0 ? Math.round(value) : undefined;
}

export function WindowModeProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const { showError } = useNotices();
  const [wide, setWide] = useState(() => readStored(WINDOW_WIDE_KEY) !== 'false');
  const [alwaysOnTop, setAlwaysOnTop] = useState(false);
  const applied = useRef(false);
  // One resize at a time, in the order asked: the width stored at mount is
  // still on its way when the user may already have toggled, and landing after
  // the toggle it would leave the window at the old width under the new mode.
  const resizes = useRef<Promise<unknown>>(Promise.resolve());
  const resizeInTurn = useCallback(
    (toWide: boolean, keptHeight?: number) => {
      const run = resizes.current.then(() => applyWindowWidth(bridge, toWide, keptHeight));
      resizes.current = run.catch(() => undefined);
      return run;
    },
    [bridge],
  );

  // In the commit, not after the paint: the first frame shows the controls,
  // and a click on them must find this resize already in line before its own.
  useLayoutEffect(() => {
    if (applied.current) return;
    applied.current = true;
    resizeInTurn(wide, storedHeight()).catch((err) => console.warn('could not size the window', err));
    // Only the stored preference at mount; later changes go through toggleWide.
  }, [resizeInTurn, wide]);

  // The height the user drags the window to is kept for the next start.
  useLayoutEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(() => writeStored(WINDOW_HEIGHT_KEY, String(Math.round(window.innerHeight))), 300);
    };
    window.addEventListener('resize', onResize);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('resize', onResize);
    };
  }, []);

  const toggleWide = useCallback(async () => {
    const next = !wide;
    try {
      await resizeInTurn(next);
    } catch (err) {
      showError(err);
      return;
    }
    writeStored(WINDOW_WIDE_KEY, String(next));
    setWide(next);
  }, [resizeInTurn, wide, showError]);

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
