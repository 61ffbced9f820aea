// Screens load on first use: the page's first render needs the shell and the
// home screen only, every other screen is a chunk of its own fetched when it
// is opened (or when the pointer rests on its rail item).

import { Suspense, lazy, type ComponentType, type ReactNode } from 'react';

export type LazyScreen<P extends object = object> = ComponentType<P> & {
  /** Starts fetching the screen's code; opening it later shows it at once. */
  preload(): Promise<unknown>;
};

export function lazyScreen<P extends object = object>(load: () => Promise<ComponentType<P>>): LazyScreen<P> {
  let loading: Promise<{ default: ComponentType<P> }> | undefined;
  const fetchOnce = () => {
    loading ??= load().then(
      (component) => ({ default: component }),
      (error: unknown) => {
        // A failed preload is not kept: opening the screen asks again.
        loading = undefined;
        throw error;
      },
    );
    return loading;
  };
  const screen = lazy(fetchOnce) as unknown as LazyScreen<P>;
  screen.preload = () => fetchOnce().catch(() => undefined);
  return screen;
}

/** Warms a screen's code when it is one that loads on first use. */
export function preloadScreen(component: unknown): void {
  const preload = (component as Partial<LazyScreen> | undefined)?.preload;
  if (typeof preload === 'function') void preload();
}

/**
 * While a screen's code arrives the content area says so, after a short delay
 * (styles.css), so a quick load shows no flicker and the rail and title bar
 * stay in place.
 */
export function ScreenFrame({ children }: { children: ReactNode }) {
  return <Suspense fallback={<ScreenLoading />}>{children}</Suspense>;
}

export function ScreenLoading() {
  return (
    <div className="screen-loading" role="status" aria-busy="true">
      <span className="spinner" aria-hidden="true" />
      <span>加载中…</span>
    </div>
  );
}
