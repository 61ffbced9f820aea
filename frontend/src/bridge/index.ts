import { createDesktopBridge, hasDesktopHost, type DesktopHostWindow } from './desktop';
import { createWebBridge, takeSecretFromLocation } from './web';
import type { Bridge } from './types';

export type { Bridge, BridgeWindow, OpenDialogOptions, DialogFilter, Unlisten, WindowSize } from './types';
export { BridgeProvider, useBridge } from './context';

/** The desktop window when its message handler is there, else the loopback web host. */
export function selectBridge(win: Window = window): Bridge {
  const host = win as unknown as DesktopHostWindow;
  if (hasDesktopHost(host)) return createDesktopBridge(host);
  return createWebBridge({ secret: takeSecretFromLocation(win.location, win.history) });
}
