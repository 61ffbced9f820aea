// Bridge for a page served by the loopback web host (`tarvo --web`).

import { promptForPaths } from './pathPrompt';
import { readableRejection } from './rejection';
import { EVENTS_RECONNECTED_EVENT, type Bridge, type OpenDialogOptions, type Unlisten } from './types';

export interface WebBridgeDeps {
  secret: string;
  fetch?: typeof fetch;
  EventSource?: typeof EventSource;
  openWindow?: (url: string, target: string, features: string) => unknown;
  promptPaths?: (options: OpenDialogOptions) => Promise<string[] | null>;
}

const OPENABLE_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

const SECRET_KEY = 'tarvo.webHostSecret';

function sessionStore(): Storage | undefined {
  try {
    return window.sessionStorage;
  } catch {
    return undefined;
  }
}

/**
 * Takes the secret from `#secret=<hex>` and removes the hash, so the secret
 * does not stay in the address bar or in the history. The tab keeps it in
 * its session storage, so a reload of the page still reaches the host.
 */
export function takeSecretFromLocation(
  loc: Location = window.location,
  hist: History = window.history,
  store: Storage | undefined = sessionStore(),
): string {
  const params = new URLSearchParams(loc.hash.replace(/^#/, ''));
  const fromHash = params.get('secret');
  if (!fromHash) return store?.getItem(SECRET_KEY) ?? '';
  try {
    store?.setItem(SECRET_KEY, fromHash);
  } catch (err) {
    console.warn('could not keep the host secret for reloads', err);
  }
  try {
    hist.replaceState(hist.state, '', loc.pathname + loc.search);
  } catch (err) {
    console.warn('could not clear the address hash', err);
  }
  return fromHash;
}

// The browser's own reasons ("Failed to fetch", a JSON syntax error) are
// English and say nothing to the user; the cause goes to the console.
const HOST_UNREACHABLE = '无法连接青禾本机服务，请确认软件仍在运行后重试。';
const HOST_GARBLED = '青禾本机服务的回复无法读取，请重试。';
export const WITHOUT_SECRET =
  '青禾本机服务拒绝了请求（HTTP 403）：这个页面没有带上本次启动的密钥。请使用启动时打印的完整地址（含 #secret=…）。';

export function createWebBridge(deps: WebBridgeDeps): Bridge {
  const secret = deps.secret;
  const doFetch = (input: string, init: RequestInit) => (deps.fetch ?? globalThis.fetch)(input, init);
  const EventSourceImpl = deps.EventSource ?? globalThis.EventSource;
  const openWindow =
    deps.openWindow ?? ((url: string, target: string, features: string) => window.open(url, target, features));
  const promptPaths = deps.promptPaths ?? promptForPaths;

  let source: EventSource | null = null;
  let listenerCount = 0;
  // The stream reconnects by itself after a drop; what was sent in the gap is
  // gone, and these listeners are told so they can ask again.
  const reconnectListeners = new Set<() => void>();
  let opened = false;

  async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    let response: Response;
    let text: string;
    try {
      response = await doFetch('/ipc/' + encodeURIComponent(name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tarvo-Secret': secret },
        body: JSON.stringify(args),
      });
      text = await response.text();
    } catch (err) {
      console.warn(`command ${name} did not reach the host`, err);
      throw HOST_UNREACHABLE;
    }
    if (response.status === 200) {
      try {
        return JSON.parse(text) as T;
      } catch (err) {
        console.warn(`command ${name} answered no JSON`, err);
        throw HOST_GARBLED;
      }
    }
    if (response.status === 400) {
      let parsed: unknown = text;
      try {
        parsed = JSON.parse(text);
      } catch {
        // A body that is not JSON is the error text itself.
      }
      throw readableRejection(typeof parsed === 'string' ? parsed : text);
    }
    // The host's only 403 of its own is a missing or stale secret (an address
    // typed without it, a tab of an earlier start): a restart does not help.
    if (response.status === 403) throw WITHOUT_SECRET;
    throw `青禾本机服务拒绝了请求（HTTP ${response.status}），请重启软件后重试。`;
  }

  function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
    if (!source) {
      source = new EventSourceImpl('/events?secret=' + encodeURIComponent(secret));
      opened = false;
      source.addEventListener('open', () => {
        if (opened) for (const notify of [...reconnectListeners]) notify();
        opened = true;
      });
    }
    const current = source;
    if (event === EVENTS_RECONNECTED_EVENT) {
      const notify = () => (handler as (payload: unknown) => void)(null);
      reconnectListeners.add(notify);
      listenerCount += 1;
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        reconnectListeners.delete(notify);
        release(current);
      };
    }
    const onMessage = (message: Event) => {
      const data = (message as MessageEvent<string>).data;
      let payload: unknown = data;
      try {
        payload = JSON.parse(data);
      } catch {
        // Non-JSON data is handed over as text.
      }
      handler(payload as T);
    };
    current.addEventListener(event, onMessage);
    listenerCount += 1;
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      current.removeEventListener(event, onMessage);
      release(current);
    };
  }

  function release(current: EventSource) {
    listenerCount -= 1;
    if (listenerCount === 0 && source === current) {
      current.close();
      source = null;
    }
  }

  const resolved = () => Promise.resolve();

  return {
    invoke,
    listen,
    convertFileSrc: (path) => '/asset/' + encodeURIComponent(path) + '?secret=' + secret,
    dialog: { open: (options = {}) => promptPaths(options) },
    opener: {
      async openUrl(url) {
        let scheme: string;
        try {
          scheme = new URL(url).protocol;
        } catch {
          scheme = '';
        }
        if (!OPENABLE_SCHEMES.has(scheme)) throw `无法打开此链接：${url}`;
        openWindow(url, '_blank', 'noopener');
      },
      async openPath(path) {
        throw `在浏览器模式下无法打开本地目录：${path}`;
      },
    },
    window: {
      native: false,
      setSize: resolved,
      scaleFactor: async () => window.devicePixelRatio || 1,
      // innerWidth/innerHeight are logical; report physical like a native window does.
      innerSize: async () => {
        const scale = window.devicePixelRatio || 1;
        return { width: Math.round(window.innerWidth * scale), height: Math.round(window.innerHeight * scale) };
      },
      setAlwaysOnTop: resolved,
      startDragging: resolved,
      hide: resolved,
      minimize: resolved,
      close: resolved,
      // A browser tab has no window of its own to stand in for a tray.
      trayShown: async () => true,
      quit: resolved,
    },
  };
}
