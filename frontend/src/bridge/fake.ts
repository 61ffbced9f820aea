// A bridge for tests: records every call, lets a test script replies and
// push events. Window, dialog and opener operations are recorded as the
// same plugin commands the desktop host receives.

import { normalizeDialogReply, type Bridge, type Unlisten, type WindowSize } from './types';

export interface RecordedInvoke {
  name: string;
  args: Record<string, unknown>;
}

type Reply = (args: Record<string, unknown>) => unknown;

export interface FakeBridge extends Bridge {
  readonly calls: RecordedInvoke[];
  /** Answers `name` with the value, or with what the function returns (a throw rejects). */
  handle(name: string, reply: Reply | unknown): void;
  /** Rejects `name` with the value. */
  fail(name: string, error: unknown): void;
  /** Whether `name` has a scripted reply. */
  handles(name: string): boolean;
  emit(event: string, payload: unknown): void;
  callsOf(name: string): Record<string, unknown>[];
  listenerCount(event: string): number;
}

const PLUGIN_DEFAULTS: Record<string, unknown> = {
  'plugin:window|scale_factor': 1,
  'plugin:window|inner_size': { width: 420, height: 700 } satisfies WindowSize,
  'plugin:dialog|open': null,
  'plugin:window|tray_shown': true,
};

export function createFakeBridge(): FakeBridge {
  const calls: RecordedInvoke[] = [];
  const replies = new Map<string, Reply>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    calls.push({ name, args });
    const reply = replies.get(name);
    if (reply) return (await reply(args)) as T;
    if (name.startsWith('plugin:')) return PLUGIN_DEFAULTS[name] as T;
    // Same answer the native dispatcher gives for a name it does not know.
    throw `Command ${name} not found`;
  }

  function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    const entry = handler as (payload: unknown) => void;
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  const command = (name: string, args: Record<string, unknown> = {}) =>
    invoke<unknown>(name, args).then(() => undefined);

  return {
    calls,
    invoke,
    listen,
    handle(name, reply) {
      replies.set(name, typeof reply === 'function' ? (reply as Reply) : () => reply);
    },
    fail(name, error) {
      replies.set(name, () => {
        throw error;
      });
    },
    handles: (name) => replies.has(name),
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    callsOf: (name) => calls.filter((call) => call.name === name).map((call) => call.args),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    convertFileSrc: (path) => 'fake-asset://' + encodeURIComponent(path),
    dialog: {
      open: async (options = {}) => normalizeDialogReply(await invoke('plugin:dialog|open', { options })),
    },
    opener: {
      openUrl: (url) => command('plugin:opener|open_url', { url }),
      openPath: (path) => command('plugin:opener|open_path', { path }),
    },
    window: {
      native: true,
      setSize: (width, height) => command('plugin:window|set_size', { width, height }),
      scaleFactor: async () => Number(await invoke('plugin:window|scale_factor')),
      innerSize: () => invoke<WindowSize>('plugin:window|inner_size'),
      setAlwaysOnTop: (onTop) => command('plugin:window|set_always_on_top', { alwaysOnTop: onTop }),
      startDragging: () => command('plugin:window|start_dragging'),
      hide: () => command('plugin:window|hide'),
      minimize: () => command('plugin:window|minimize'),
      close: () => command('plugin:window|close'),
      trayShown: async () => (await invoke<unknown>('plugin:window|tray_shown')) === true,
      quit: () => command('plugin:app|quit'),
    },
  };
}
