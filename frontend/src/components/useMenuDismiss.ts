import { useEffect, type RefObject } from 'react';

export interface MenuDismissEvents {
  escape?: boolean;
  scroll?: boolean;
}

/**
 * Closes an open context menu on a press outside it and on a window resize;
 * also on Escape and on any scroll when asked.
 */
export function useMenuDismiss(open: boolean, menuRef: RefObject<HTMLElement | null>, close: () => void, events: MenuDismissEvents = {}) {
  const { escape = false, scroll = false } = events;
  useEffect(() => {
    if (!open) return;
    const onEvent = (event: Event) => {
      if (event.type === 'mousedown' && menuRef.current?.contains(event.target as Node)) return;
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
  }, [open, menuRef, close, escape, scroll]);
}
