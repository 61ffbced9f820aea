import type { MouseEvent } from 'react';
import type { Bridge } from '../bridge';

const INTERACTIVE = 'button, a, input, textarea, select, label, [role="button"], [role="switch"]';

/** How far the pointer goes with the button held before the window follows it. */
const MOVE_THRESHOLD_PX = 4;

/**
 * A left-button press on empty chrome moves the window once the pointer moves
 * with the button held; controls keep their clicks. A quick click (press and
 * release without moving) starts nothing: a window move begun after the
 * release would follow the pointer until the next click, which it swallows.
 */
export function dragHandler(bridge: Bridge) {
  return (event: MouseEvent) => {
    if (event.button !== 0) return;
    if ((event.target as Element).closest(INTERACTIVE)) return;
    const startX = event.screenX;
    const startY = event.screenY;
    const stop = () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', stop);
      window.removeEventListener('blur', stop);
    };
    const onMove = (move: globalThis.MouseEvent) => {
      if ((move.buttons & 1) === 0) {
        stop();
        return;
      }
      if (Math.hypot(move.screenX - startX, move.screenY - startY) < MOVE_THRESHOLD_PX) return;
      stop();
      bridge.window.startDragging().catch((err) => console.warn('window drag failed', err));
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', stop);
    window.addEventListener('blur', stop);
  };
}
