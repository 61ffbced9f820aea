import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { createPortal } from 'react-dom';
import { useTheme } from '../../state/theme';
import { HOVER_DELAY_MS, hoverCardPosition } from './browser';

export interface HoverSurface {
  onPointerMove(e: ReactPointerEvent<HTMLElement>): void;
  onPointerLeave(): void;
}

/**
 * A card of a material's texts that appears after the mouse rests on a
 * surface for 450 ms; anything else the user does hides it.
 */
export function useHoverCard(resetKeys: readonly unknown[]) {
  const [card, setCard] = useState<{ lines: string[]; x: number; y: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const hide = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = undefined;
    setCard(null);
  }, []);

  useEffect(() => {
    window.addEventListener('keydown', hide, true);
    window.addEventListener('pointerdown', hide, true);
    window.addEventListener('scroll', hide, true);
    window.addEventListener('blur', hide);
    window.addEventListener('resize', hide);
    return () => {
      clearTimeout(timer.current);
      window.removeEventListener('keydown', hide, true);
      window.removeEventListener('pointerdown', hide, true);
      window.removeEventListener('scroll', hide, true);
      window.removeEventListener('blur', hide);
      window.removeEventListener('resize', hide);
    };
  }, [hide]);

  // A new preview, new results or a drag hides the card.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the caller's values are the dependencies: any change hides it
  useEffect(hide, resetKeys);

  const surface = (lines: string[]): HoverSurface => ({
    onPointerMove(e) {
      if (e.pointerType !== 'mouse' || e.buttons !== 0) {
        hide();
        return;
      }
      const x = e.clientX;
      const y = e.clientY;
      // Once shown it follows the pointer; before that the pointer must rest.
      setCard((held) => (held ? { lines, x, y } : held));
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCard({ lines, x, y }), HOVER_DELAY_MS);
    },
    onPointerLeave: hide,
  });

  return { surface, hide, card: card ? <CardView lines={card.lines} x={card.x} y={card.y} /> : null };
}

function CardView({ lines, x, y }: { lines: string[]; x: number; y: number }) {
  const { theme } = useTheme();
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    setPlace(
      hoverCardPosition(
        { x, y },
        { width: box?.width ?? 0, height: box?.height ?? 0 },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [x, y, lines]);
  return createPortal(
    <div
      ref={ref}
      role="tooltip"
      className="sucai-hover-card"
      data-theme={theme}
      style={{ left: place?.left ?? x + 12, top: place?.top ?? y + 16, visibility: place ? 'visible' : 'hidden' }}
    >
      {lines.map((line, i) => (
        <div key={i} className={i === 0 ? 'sucai-hover-title' : undefined}>
          {line}
        </div>
      ))}
    </div>,
    document.body,
  );
}
