import type { Bridge } from '../bridge/types';
import { APP_VERSION } from '../settings';
import { webServiceBaseUrls } from './baseUrls';
import { fetchJsonFromList } from './listFetch';
import { loadRuntimePlatform, platformKind, withPlatformQuery, type PlatformKind } from './platform';
import { compareVersions } from './version';

export interface UpdateInfo {
  enabled: boolean;
  /** This client updates itself on this platform (Windows, macOS); elsewhere it only tells. */
  automatic: boolean;
  latestVersion: string;
  mandatory: boolean;
  notes: string[];
  downloadUrl?: string;
  fileName?: string;
  sha256?: string;
  sizeBytes?: number;
}

const INSTALLER_EXTENSIONS: Record<Exclude<PlatformKind, 'unknown'>, readonly string[]> = {
  windows: ['.exe', '.msi'],
  macos: ['.dmg', '.pkg', '.zip'],
};

type Fields = Record<string, unknown>;

function asFields(value: unknown): Fields | undefined {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : undefined;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// One line per note: a note written over several lines is split, and a bullet
// of its own goes, since the screens put theirs in front.
function noteLines(note: string): string[] {
  return note
    .split(/\r?\n/)
    .map((line) => line.trim().replace(/^[-*•·]\s*/, '').trim())
    .filter((line) => line !== '');
}

function noteList(value: unknown): string[] | undefined {
  if (Array.isArray(value)) return value.filter((item): item is string => typeof item === 'string').flatMap(noteLines);
  if (typeof value === 'string' && value !== '') return noteLines(value);
  return undefined;
}

function urlFileName(url: string): string | undefined {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return undefined;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return undefined;
  const segment = parsed.pathname.split('/').pop() ?? '';
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/** Reads the service's update answer for this computer's platform. */
export function mapUpdateInfo(answer: unknown, platform: PlatformKind): UpdateInfo {
  const root = asFields(answer) ?? {};
  const downloads = asFields(root.downloads);
  const entry: Fields | undefined = downloads
    ? platform === 'unknown'
      ? undefined
      : asFields(downloads[platform])
    : root;

  const entryVersion = (fields: Fields | undefined) => (fields ? text(fields.latest_version) || text(fields.version) : '');
  const version = entryVersion(entry);
  // A platform without automatic update still learns the newest version offered for any.
  const offered =
    platform === 'unknown' && downloads
      ? Object.values(downloads)
          .map((value) => entryVersion(asFields(value)))
          .filter((v) => v !== '')
          .reduce((best, v) => (best === '' || compareVersions(v, best) > 0 ? v : best), '')
      : '';
  // A per-platform entry names its address `url`; the flat answer `download_url`.
  const downloadUrl = entry ? text(downloads ? entry.url : entry.download_url) : '';
  const fromUrl = urlFileName(downloadUrl);
  const fileName = (entry && text(entry.file_name)) || fromUrl || '';

  let valid = platform !== 'unknown' && entry !== undefined && fromUrl !== undefined && version !== '';
  if (valid && platform !== 'unknown') {
    const extensions = INSTALLER_EXTENSIONS[platform];
    const allowed = (name: string) => extensions.some((ext) => name.toLowerCase().endsWith(ext));
    valid = allowed(fileName) && allowed(fromUrl ?? '');
  }
  if (valid && root.platform != null) valid = platformKind(text(root.platform)) === platform;

  const info: UpdateInfo = {
    enabled: root.enabled === true && valid,
    automatic: platform !== 'unknown',
    latestVersion: version || offered || APP_VERSION,
    mandatory: root.mandatory === true || root.force_update === true,
    notes: noteList(root.notes) ?? noteList(root.release_notes) ?? [],
  };
  if (valid && entry) {
    info.downloadUrl = downloadUrl;
    info.fileName = fileName;
    const sha256 = text(entry.sha256);
    if (sha256) info.sha256 = sha256;
    if (typeof entry.size_bytes === 'number' && Number.isFinite(entry.size_bytes)) info.sizeBytes = entry.size_bytes;
  }
  return info;
}

export function isUpdateAvailable(info: UpdateInfo | null | undefined): info is UpdateInfo {
  return Boolean(
    info && info.enabled && info.downloadUrl && info.fileName && compareVersions(info.latestVersion, APP_VERSION) > 0,
  );
}

// A host that never answers must not hold the check past its own time-out.
function untilAborted<T>(promise: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) return Promise.reject(signal.reason);
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

/** One update check against every base URL in turn. */
export async function checkForUpdate(
  bridge: Bridge,
  signal: AbortSignal,
  baseUrls: readonly string[] = webServiceBaseUrls(),
): Promise<UpdateInfo> {
  const runtime = await untilAborted(loadRuntimePlatform(bridge), signal);
  const urls = baseUrls.map((origin) => withPlatformQuery(`${origin}/api/update`, runtime));
  const answer = await fetchJsonFromList(urls, signal, '更新信息');
  return mapUpdateInfo(answer, platformKind(runtime.platform));
}
