import { fireEvent, render, screen } from '@testing-library/react';
import { useRef } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { ContextMenu, placeMenu } from './ContextMenu';

const WINDOW = { width: 1024, height: 768 };

describe('placeMenu', () => {
  it.each([
    ['near the bottom-right corner, a tall menu', { x: 1000, y: 900 }, { width: 240, height: 310 }, { left: 776, top: 450 }],
    ['near the bottom-right corner, a short menu', { x: 1000, y: 900 }, { width: 240, height: 230 }, { left: 776, top: 530 }],
    ['where it fits', { x: 10, y: 20 }, { width: 240, height: 230 }, { left: 10, top: 20 }],
    ['at the very corner', { x: 2, y: 3 }, { width: 240, height: 230 }, { left: 8, top: 8 }],
    ['bigger than the window', { x: 500, y: 500 }, { width: 2000, height: 1000 }, { left: 8, top: 8 }],
  ])('%s', (_, point, size, expected) => {
    expect(placeMenu(point, size, WINDOW)).toEqual(expected);
  });
});

describe('ContextMenu', () => {
  function open(at: { x: number; y: number }, closeOnScroll = false) {
    const onClose = vi.fn();
    render(
      <div>
        <button type="button">outside</button>
        <ContextMenu at={at} size={{ width: 200, height: 100 }} closeOnScroll={closeOnScroll} className="m" onClose={onClose}>
          <button type="button" role="menuitem">
            inside
          </button>
        </ContextMenu>
      </div>,
    );
    return { onClose, menu: screen.getByRole('menu') };
  }

  it('opens at the pointer inside the window', () => {
    const { menu } = open({ x: window.innerWidth - 10, y: 5 });
    expect(menu.style.left).toBe(`${window.innerWidth - 200 - 8}px`);
    expect(menu.style.top).toBe('8px');
  });

  it.each([
    [false, 3],
    [true, 4],
  ])('closes on a press outside, Escape, a resize (and a scroll: %s), not on a press inside', (closeOnScroll, closes) => {
    const { onClose } = open({ x: 10, y: 10 }, closeOnScroll);
    fireEvent.mouseDown(screen.getByRole('menuitem', { name: 'inside' }));
    fireEvent.keyDown(window, { key: 'a' });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole('button', { name: 'outside' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.scroll(window);
    fireEvent(window, new Event('resize'));
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  it('as a drop-down keeps the place its class gives and stays open on a press on its button', () => {
    const onClose = vi.fn();
    function DropDown() {
      const around = useRef<HTMLDivElement>(null);
      return (
        <div>
          <div ref={around}>
            <button type="button">更多</button>
            <ContextMenu within={around} className="m" onClose={onClose}>
              <button type="button" role="menuitem">
                inside
              </button>
            </ContextMenu>
          </div>
          <button type="button">outside</button>
        </div>
      );
    }
    render(<DropDown />);
    expect(screen.getByRole('menu').style.left).toBe('');
    fireEvent.mouseDown(screen.getByRole('button', { name: '更多' }));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole('button', { name: 'outside' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
