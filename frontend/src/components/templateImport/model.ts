// The rules of the local template import dialog that do not need React:
// which paths a submission carries, how a dropped address becomes a path,
// and how the results are summed up.

export type ImportKind = 'hot' | 'video' | 'subtitle' | 'cover';

export interface ImportKindTexts {
  title: string;
  listName: string;
  itemName: string;
}

export const IMPORT_KIND_TEXTS: Record<ImportKind, ImportKindTexts> = {
  hot: { title: '添加爆款模板', listName: '本地模板列表', itemName: '模板' },
  video: { title: '添加AI 剪辑模板', listName: '本地模板列表', itemName: '模板' },
  subtitle: { title: '添加重点字幕预设', listName: '重点字幕预设列表', itemName: '预设' },
  cover: { title: '添加封面模板', listName: '封面模板列表', itemName: '模板' },
};

/** One row of the results: what the import commands answer, per input or preset. */
export interface ImportResult {
  source_path: string;
  name?: string;
  folder_name?: string;
  ok: boolean;
  message?: string;
  warnings?: string[];
}

/** The question put to the user before templates of the same names are replaced. */
export interface ReplaceQuestion {
  names: string[];
  answer(replace: boolean): void;
}

/** The key two paths are compared by: forward slashes, drive paths lower-cased. */
export function pathKey(path: string): string {
  const slashed = path.replace(/\\/g, '/');
  return /^[A-Za-z]:/.test(slashed) ? slashed.toLowerCase() : slashed;
}

/** Drops paths that another (earlier) one already names, keeping the order. */
export function uniquePaths(paths: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const path of paths) {
    const key = pathKey(path);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(path);
  }
  return out;
}

/** Trimmed, one pair of surrounding double quotes removed, empties dropped, duplicates removed. */
export function cleanSubmittedPaths(paths: readonly string[]): string[] {
  const cleaned = paths
    .map((path) => path.trim())
    .map((path) => (path.length >= 2 && path.startsWith('"') && path.endsWith('"') ? path.slice(1, -1).trim() : path))
    .filter((path) => path !== '');
  return uniquePaths(cleaned);
}

/** A `file:` address as a path; any other text unchanged. */
export function fileUrlToPath(text: string): string {
  if (!/^file:/i.test(text)) return text;
  try {
    const url = new URL(text);
    const path = decodeURIComponent(url.pathname);
    if (url.host) return `//${url.host}${path}`;
    return /^\/[A-Za-z]:/.test(path) ? path.slice(1) : path;
  } catch {
    return text;
  }
}

/** The paths a drop carries: its files, then the address lines of its text. */
export function pathsFromDrop(filePaths: readonly string[], uriList: string, plain: string): string[] {
  const lines = [uriList, plain]
    .flatMap((text) => text.split(/\r?\n/))
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'))
    .map(fileUrlToPath);
  return [...filePaths, ...lines];
}

/** The key of a drop, to ignore the same drop delivered twice. */
export function dropSignature(paths: readonly string[]): string {
  return paths
    .map((path) => pathKey(path).toLowerCase())
    .sort()
    .join('\n');
}

export function lastComponent(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/').filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

/** "成功 P 个 · 失败 F 个", with " · 有提示 W 个" when successes carry warnings. */
export function resultSummary(results: readonly ImportResult[]): string {
  const ok = results.filter((result) => result.ok);
  const warned = ok.filter((result) => (result.warnings ?? []).length > 0).length;
  const text = `成功 ${ok.length} 个 · 失败 ${results.length - ok.length} 个`;
  return warned > 0 ? `${text} · 有提示 ${warned} 个` : text;
}

export function resultMark(result: ImportResult): string {
  if (!result.ok) return '失败';
  return (result.warnings ?? []).length > 0 ? '已添加 · 有提示' : '成功';
}

/** One failed row for a call that failed as a whole. */
export function failedCall(paths: readonly string[], message: string): ImportResult[] {
  return [{ source_path: paths.join('、'), ok: false, message }];
}

/** One row of import_local_ai_presets. */
export interface KeySubtitleImportResult extends ImportResult {
  preset_path?: string;
  cover_path?: string;
  preview_path?: string;
  analysis?: Record<string, unknown>;
}

/** A success the page can use needs the installed folder and its analysis. */
export function checkKeySubtitleResults(results: readonly KeySubtitleImportResult[]): KeySubtitleImportResult[] {
  return results.map((result) =>
    result.ok && (!result.preset_path || !result.analysis)
      ? { ...result, ok: false, message: '未取得有效的预设目录或分析结果，请重新添加。' }
      : result,
  );
}

/**
 * What a local template list reply tells about the library itself (its index
 * rebuilt from the folders, or not writable), as one line; empty when nothing.
 */
export function localListWarnings(reply: unknown): string {
  if (typeof reply !== 'object' || reply === null) return '';
  const warnings = (reply as { warnings?: unknown }).warnings;
  if (!Array.isArray(warnings)) return '';
  return warnings.filter((item): item is string => typeof item === 'string' && item !== '').join('；');
}
