import { useEffect, type RefObject } from 'react';

export interface MenuDismissEvents {
  escape?: boolean;
  scroll?: boolean;
  /** An element around the menu (a drop-down's button) whose presses do not close it either. */
  within?: RefObject<HTMLElement | null>;
}

/**
 * Closes an open context menu on a press outside it and on a window resize;
 * also on Escape and on any scroll when asked.
 */
export function useMenuDismiss(open: boolean, menuRef: RefObject<HTMLElement | null>, close: () => void, events: MenuDismissEvents = {}) {
  const { escape = false, scroll = false, within } = events;
  useEffect(() => {
    if (!open) return;
    const onEvent = (event: Event) => {
      if (event.type === 'mousedown') {
        const target = event.target as Node;
        if (menuRef.current?.contains(target) || within?.current?.contains(target)) return;
      }
      close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('mousedown', onEvent);
    window.addEventListener('resize', onEvent);
    if (scroll) window.addEventListener('scroll', onEvent, true);
    if (escape) window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onEvent);
      window.removeEventListener('resize', onEvent);
      window.removeEventListener('scroll', onEvent, true);
      window.removeEventListener('keydown', onKey);
    };
  }, [open, menuRef, close, escape, scroll, within]);
}
