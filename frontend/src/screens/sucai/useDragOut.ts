import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { errorText } from '../../api/errors';
import { useBridge } from '../../bridge';
import { movedFarEnough, type BrowserMaterial } from './browser';
import type { HoverSurface } from './HoverCard';

export interface DragOut {
  dragging: string | null;
  surface(m: BrowserMaterial, reservedBand: number): {
    onPointerDown(e: ReactPointerEvent<HTMLElement>): void;
    onPointerMove(e: ReactPointerEvent<HTMLElement>): void;
    onPointerUp(): void;
    onPointerCancel(): void;
    onLostPointerCapture(): void;
    onDragStart(e: { preventDefault(): void }): void;
    onKeyDown(e: { key: string }): void;
  };
  swallowClick(): boolean;
}

/** Presses that travel 6 px become a native drag of the material's file. */
export function useDragOut(setError: (text: string) => void): DragOut {
  const bridge = useBridge();
  const press = useRef<{ id: string; x: number; y: number; pointer: number } | null>(null);
  const swallow = useRef(false);
  const running = useRef(false);
  const [dragging, setDragging] = useState<string | null>(null);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') press.current = null;
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const start = useCallback(
    (m: BrowserMaterial) => {
      running.current = true;
      swallow.current = true;
      setDragging(m.id);
      setError('');
      bridge
        .invoke('start_sucai_material_drag', { materialId: m.id })
        .catch((err: unknown) => setError(`无法拖出素材（${m.file_name}）：${errorText(err)}`))
        .finally(() => {
          running.current = false;
          setDragging(null);
        });
    },
    [bridge, setError],
  );

  return {
    dragging,
    surface: (m, reservedBand) => ({
      onPointerDown(e) {
        swallow.current = false;
        if (e.button !== 0 || e.pointerType !== 'mouse' || running.current) return;
        const rect = e.currentTarget.getBoundingClientRect();
        if (reservedBand > 0 && e.clientY >= rect.bottom - reservedBand) return;
        press.current = { id: m.id, x: e.clientX, y: e.clientY, pointer: e.pointerId };
        e.currentTarget.setPointerCapture?.(e.pointerId);
      },
      onPointerMove(e) {
        const held = press.current;
        if (!held || held.id !== m.id) return;
        if ((e.buttons & 1) === 0) {
          press.current = null;
          return;
        }
        if (!movedFarEnough(held, { x: e.clientX, y: e.clientY })) return;
        press.current = null;
        e.currentTarget.releasePointerCapture?.(held.pointer);
        start(m);
      },
      onPointerUp() {
        press.current = null;
      },
      onPointerCancel() {
        press.current = null;
      },
      onLostPointerCapture() {
        press.current = null;
      },
      onDragStart(e) {
        e.preventDefault();
      },
      onKeyDown(e) {
        if (e.key === 'Enter' || e.key === ' ') swallow.current = false;
      },
    }),
    swallowClick() {
      const was = swallow.current;
      swallow.current = false;
      return was;
    },
  };
}

/** A drag surface that also carries the hover card. */
export function withHover(surface: ReturnType<DragOut['surface']>, card: HoverSurface) {
  return {
    ...surface,
    onPointerMove(e: ReactPointerEvent<HTMLElement>) {
      card.onPointerMove(e);
      surface.onPointerMove(e);
    },
    onPointerLeave: card.onPointerLeave,
  };
}
