import type { MouseEvent } from 'react';
import type { Bridge } from '../bridge';

const INTERACTIVE = 'button, a, input, textarea, select, label, [role="button"], [role="switch"]';

/** A left-button press on empty chrome moves the window; controls keep their clicks. */
export function dragHandler(bridge: Bridge) {
  return (event: MouseEvent) => {
    if (event.button !== 0) return;
    if ((event.target as Element).closest(INTERACTIVE)) return;
    bridge.window.startDragging().catch((err) => console.warn('window drag failed', err));
  };
}
