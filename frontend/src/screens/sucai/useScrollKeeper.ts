import { useLayoutEffect, type RefObject } from 'react';
import { clampedScroll } from './browser';

/** The nearest ancestor that scrolls, else the document. */
function scrollParent(el: Element | null): Element {
  for (let at = el?.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY === 'auto' || overflowY === 'scroll') return at;
  }
  return document.scrollingElement ?? document.documentElement;
}

export interface KeptScroll {
  scroller: Element;
  top: number;
}

/**
 * The page's scroll offset before a delete, put back once the new result
 * shows. `held` is set while a put-back waits (the search keeps the old
 * result on screen until then).
 */
export function useScrollKeeper(
  root: RefObject<HTMLElement | null>,
  held: RefObject<KeptScroll | null>,
  shown: unknown,
  loading: boolean,
) {
  useLayoutEffect(() => {
    const kept = held.current;
    if (!kept || loading || !shown) return;
    held.current = null;
    kept.scroller.scrollTop = clampedScroll(kept.top, kept.scroller.scrollHeight, kept.scroller.clientHeight);
  }, [held, shown, loading]);

  return {
    remember() {
      const scroller = scrollParent(root.current);
      held.current = { scroller, top: scroller.scrollTop };
    },
    forget() {
      held.current = null;
    },
  };
}
