// Which computer the page runs on. The native reply is authoritative; until
// it comes (or when the host lacks the command) the user agent is our guess.

import type { Bridge } from '../bridge/types';

export interface RuntimePlatform {
  platform: string;
  arch: string;
}

// Linux stays 'unknown' here: no installer is ever offered for it.
export type PlatformKind = 'windows' | 'macos' | 'unknown';

export function platformKind(platform: string): PlatformKind {
  const name = platform.trim().toLowerCase();
  if (name === 'windows' || name === 'win32') return 'windows';
  if (name === 'macos' || name === 'darwin') return 'macos';
  return 'unknown';
}

export function isLinuxPlatform(platform: string): boolean {
  return platform.trim().toLowerCase() === 'linux';
}

export function platformFromUserAgent(userAgent: string): RuntimePlatform {
  const platform = /Windows/i.test(userAgent)
    ? 'windows'
    : /Mac OS X|Macintosh/i.test(userAgent)
      ? 'macos'
      : /Linux|X11/i.test(userAgent)
        ? 'linux'
        : 'unknown';
  const arch = /aarch64|arm64/i.test(userAgent)
    ? 'aarch64'
    : /x86_64|x64|Win64|WOW64|amd64|Intel/i.test(userAgent)
      ? 'x86_64'
      : 'unknown';
  return { platform, arch };
}

export function userAgentPlatform(): RuntimePlatform {
  return platformFromUserAgent(typeof navigator === 'undefined' ? '' : navigator.userAgent);
}

/** Adds platform and arch to a path that may already carry a query. */
export function withPlatformQuery(path: string, runtime: RuntimePlatform): string {
  const separator = path.includes('?') ? '&' : '?';
  return `${path}${separator}platform=${encodeURIComponent(runtime.platform)}&arch=${encodeURIComponent(runtime.arch)}`;
}

function parseReply(reply: unknown): RuntimePlatform | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const { platform, arch } = reply as Record<string, unknown>;
  if (typeof platform !== 'string' || platform === '') return null;
  return { platform, arch: typeof arch === 'string' ? arch : '' };
}

const requests = new WeakMap<Bridge, Promise<RuntimePlatform>>();

/** Asked once per page life (per bridge); never rejects. */
export function loadRuntimePlatform(bridge: Bridge): Promise<RuntimePlatform> {
  let request = requests.get(bridge);
  if (!request) {
    request = bridge.invoke('get_runtime_platform').then(
      (reply) => {
        const parsed = parseReply(reply);
        if (!parsed) console.warn('get_runtime_platform gave an unexpected reply', reply);
        return parsed ?? userAgentPlatform();
      },
      (err) => {
        console.warn('get_runtime_platform failed; using the user agent', err);
        return userAgentPlatform();
      },
    );
    requests.set(bridge, request);
  }
  return request;
}
