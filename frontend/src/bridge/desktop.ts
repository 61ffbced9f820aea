// Bridge for the desktop window (WebKitGTK): messages go out through the
// `tarvo` script message handler; the host answers by calling
// window.__tarvo_reply and pushes events through window.__tarvo_event.

import { errorText } from '../api/errors';
import { normalizeDialogReply, type Bridge, type Unlisten, type WindowSize } from './types';
import { readableRejection } from './rejection';

interface MessageHandler {
  postMessage(message: unknown): void;
}

export interface DesktopHostWindow {
  webkit?: { messageHandlers?: { tarvo?: MessageHandler } };
  __tarvo_reply?: (id: number, ok: boolean, value: unknown) => void;
  __tarvo_event?: (name: string, payload: unknown) => void;
}

export function hasDesktopHost(win: DesktopHostWindow): boolean {
  return Boolean(win.webkit?.messageHandlers?.tarvo);
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export function createDesktopBridge(win: DesktopHostWindow = window as unknown as DesktopHostWindow): Bridge {
  const handler = win.webkit?.messageHandlers?.tarvo;
  if (!handler) throw new Error('desktop host not available');

  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let nextId = 1;

  win.__tarvo_reply = (id, ok, value) => {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (ok) entry.resolve(value);
    else entry.reject(readableRejection(value));
  };
  win.__tarvo_event = (name, payload) => {
    // Copy first: a handler may unlisten while we iterate.
    for (const listener of [...(listeners.get(name) ?? [])]) {
      try {
        listener(payload);
      } catch (err) {
        console.error(`handler of ${name} failed`, err);
      }
    }
  };

  function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      try {
        handler!.postMessage({ id, cmd, args });
      } catch (err) {
        pending.delete(id);
        reject(errorText(err));
      }
    });
  }

  function listen<T>(event: string, fn: (payload: T) => void): Unlisten {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    const entry = fn as (payload: unknown) => void;
    set.add(entry);
    return () => {
      set.delete(entry);
      if (set.size === 0) listeners.delete(event);
    };
  }

  const windowCommand = (name: string, args: Record<string, unknown> = {}) =>
    invoke<unknown>(`plugin:window|${name}`, args).then(() => undefined);

  return {
    invoke,
    listen,
    convertFileSrc: (path) => 'tarvo-asset://localhost/' + encodeURIComponent(path),
    dialog: {
      open: async (options = {}) => normalizeDialogReply(await invoke('plugin:dialog|open', { options })),
    },
    opener: {
      openUrl: (url) => invoke<unknown>('plugin:opener|open_url', { url }).then(() => undefined),
      openPath: (path) => invoke<unknown>('plugin:opener|open_path', { path }).then(() => undefined),
    },
    window: {
      native: true,
      setSize: (width, height) => windowCommand('set_size', { width, height }),
      scaleFactor: async () => Number(await invoke('plugin:window|scale_factor')) || 1,
      innerSize: () => invoke<WindowSize>('plugin:window|inner_size'),
      setAlwaysOnTop: (onTop) => windowCommand('set_always_on_top', { alwaysOnTop: onTop }),
      startDragging: () => windowCommand('start_dragging'),
      hide: () => windowCommand('hide'),
      minimize: () => windowCommand('minimize'),
      close: () => windowCommand('close'),
      trayShown: async () => (await invoke<unknown>('plugin:window|tray_shown')) === true,
      quit: () => invoke<unknown>('plugin:app|quit').then(() => undefined),
    },
  };
}
