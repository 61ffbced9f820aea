/**
 * Where a piece of media (cover, preview, thumbnail, audio) is loaded from.
 *
 * The web service hands out http(s) addresses for its covers and previews;
 * those load as they are, as remote media under the page's policy. Every other
 * value is a local path, which the web view may only reach through the host's
 * asset route (and only inside the granted folders). Sending a web address
 * through the asset route would ask the host for a "file" named
 * "https://...", which it rightly refuses.
 */
const REMOTE = /^https?:\/\/[^\s/?#]+/i;

export function isRemoteAddress(value: string): boolean {
  return REMOTE.test(value.trim());
}

/** The address to put in src; null when there is nothing to show. */
export function mediaSrc(value: string | null | undefined, convert: (path: string) => string): string | null {
  const text = value?.trim();
  if (!text) return null;
  return isRemoteAddress(text) ? text : convert(text);
}

const VIDEO_FILE = /\.(mp4|m4v|webm|mov|ogv)$/i;

/**
 * Whether an address names a video file the web view can play, judged by the
 * file name of its path; anything else (a help page, a video site) is a web
 * page and belongs in the system browser.
 */
export function isVideoAddress(value: string): boolean {
  const text = value.trim();
  let path: string;
  try {
    path = new URL(text, 'file:///').pathname;
  } catch {
    return false;
  }
  return VIDEO_FILE.test(decodeURIComponent(path));
}
