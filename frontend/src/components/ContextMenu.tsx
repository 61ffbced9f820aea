import { useCallback, useLayoutEffect, useRef, type CSSProperties, type ReactNode, type RefObject } from 'react';
import { useMenuDismiss } from './useMenuDismiss';

/** Every menu of the page keeps this far inside the window. */
const MARGIN = 8;

export interface MenuPoint {
  x: number;
  y: number;
}

export interface MenuSize {
  width: number;
  height: number;
}

/** The top-left corner nearest the point that keeps a menu of that size inside the window. */
export function placeMenu(point: MenuPoint, size: MenuSize, viewport: MenuSize): { left: number; top: number } {
  const maxX = Math.max(MARGIN, viewport.width - size.width - MARGIN);
  const maxY = Math.max(MARGIN, viewport.height - size.height - MARGIN);
  return { left: Math.min(Math.max(MARGIN, point.x), maxX), top: Math.min(Math.max(MARGIN, point.y), maxY) };
}

function viewport(): MenuSize {
  return { width: window.innerWidth, height: window.innerHeight };
}

export interface ContextMenuProps {
  /** The pointer position that opened it. Without one the menu is a drop-down its class places. */
  at?: MenuPoint;
  /** The size to keep inside the window until the menu is laid out and measured. */
  size?: MenuSize;
  /** For a drop-down: the element around it (with its button), whose presses do not close it. */
  within?: RefObject<HTMLElement | null>;
  /**
   * Closes on any scroll, which would leave the menu behind its item. Not for
   * lists that scroll an item into view as it is pressed (the scroll comes
   * after the menu opened).
   */
  closeOnScroll?: boolean;
  className: string;
  style?: CSSProperties;
  onClose(): void;
  children: ReactNode;
}

/**
 * The page's one context menu: opened at the pointer and kept inside the
 * window, closed by a press outside it, Escape, a resize and (when asked) any
 * scroll. Its items are
 * the screen's own buttons; focus stays where it was, so the keyboard reaches
 * them with Tab as before.
 */
export function ContextMenu({
  at,
  size = { width: 0, height: 0 },
  within,
  closeOnScroll = false,
  className,
  style,
  onClose,
  children,
}: ContextMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  // The screens pass a new closure each render; the listeners stay put and call the latest.
  const closeRef = useRef(onClose);
  useLayoutEffect(() => {
    closeRef.current = onClose;
  });
  const close = useCallback(() => closeRef.current(), []);
  useMenuDismiss(true, ref, close, { escape: true, scroll: closeOnScroll, within });
  const x = at?.x;
  const y = at?.y;
  const { width, height } = size;
  // First placed by the given size, so the menu never shows outside the window.
  const first = x === undefined || y === undefined ? undefined : placeMenu({ x, y }, { width, height }, viewport());

  useLayoutEffect(() => {
    const element = ref.current;
    if (x === undefined || y === undefined || !element) return;
    // Placed again by the size it has once laid out (layout measures nothing in tests).
    const rect = element.getBoundingClientRect();
    const { left, top } = placeMenu({ x, y }, { width: rect.width || width, height: rect.height || height }, viewport());
    element.style.left = `${left}px`;
    element.style.top = `${top}px`;
  }, [x, y, width, height]);

  return (
    <div ref={ref} className={className} role="menu" style={first ? { ...style, ...first } : style}>
      {children}
    </div>
  );
}
