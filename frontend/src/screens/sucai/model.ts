// The material library as the page holds it: the status records, the stored
// selections, and the texts the screens derive from them.

import { DEFAULT_LIBRARY_KEY, MATCHING_POLICY_KEY, SELECTED_COLLECTION_KEY, SELECTED_LIBRARY_KEY, type MatchingPolicy } from '../../state/sucaiContext';
import { readStored, writeStored } from '../../state/storage';

export interface SucaiLibrary {
  id: string;
  name: string;
  root_path: string;
  material_count: number;
  analyzed_count: number;
  embedded_count: number;
  pending_source_count: number;
}

export interface SucaiMaterial {
  id: string;
  library_id: string;
  file_name: string;
  original_file_name?: string;
  original_path?: string;
  path: string;
  type: string;
  summary: string;
  keywords_json: string;
  quality_score?: number | null;
  library_name?: string;
  analysis_status: string;
  embedding_status: string;
}

export interface SucaiCollection {
  id: string;
  library_id: string;
  name: string;
}

export interface SucaiDbStatus {
  db_path: string;
  libraries: SucaiLibrary[];
  collections: SucaiCollection[];
  /** The page asks for none (`readLibraryStatus`); a command's reply may carry some. */
  materials: SucaiMaterial[];
  /** Rows that could not be read, each named; the rest is listed. */
  warnings?: string[];
}

export interface SucaiStorageStatus {
  library_base_dir: string;
  library_count: number;
  material_count: number;
}

export interface SucaiImportResult {
  imported_count?: number;
  copied_count?: number;
  skipped_count?: number;
  status?: SucaiDbStatus;
}

export {
  contextLibrary,
  DEFAULT_LIBRARY_KEY,
  MATCHING_POLICY_KEY,
  readMatchingPolicy,
  SELECTED_COLLECTION_KEY,
  SELECTED_LIBRARY_KEY,
  type MatchingPolicy,
} from '../../state/sucaiContext';

const grouping = new Intl.NumberFormat('zh-CN');
export const count = (n: number | undefined) => grouping.format(Math.max(0, Number(n) || 0));

export function libraryStateText(library: SucaiLibrary): string {
  const waiting = library.pending_source_count || 0;
  const materials = library.material_count || 0;
  const analysed = library.analyzed_count || 0;
  const embedded = library.embedded_count || 0;
  if (waiting > 0) return `待整理 ${count(waiting)} 个`;
  if (materials === 0) return '空素材库';
  if (analysed < materials) return `待理解 ${count(materials - analysed)} 个`;
  if (embedded < analysed) return `待更新索引 ${count(analysed - embedded)} 个`;
  return '已准备好';
}

const ANALYSIS_TEXT: Record<string, string> = { completed: '已理解', processing: '理解中', failed: '理解失败' };
const EMBEDDING_TEXT: Record<string, string> = { completed: '可匹配', processing: '索引中', failed: '索引失败' };

export function materialStatusText(material: Pick<SucaiMaterial, 'analysis_status' | 'embedding_status'>): string {
  return `${ANALYSIS_TEXT[material.analysis_status] ?? '待理解'} / ${EMBEDDING_TEXT[material.embedding_status] ?? '待索引'}`;
}

export function materialKeywords(material: Pick<SucaiMaterial, 'keywords_json'>): string[] {
  try {
    const value: unknown = JSON.parse(material.keywords_json || '[]');
    return Array.isArray(value) ? value.filter((k): k is string => typeof k === 'string' && k.trim() !== '') : [];
  } catch {
    return [];
  }
}

export function materialDescription(material: Pick<SucaiMaterial, 'summary' | 'keywords_json'>): string {
  return material.summary?.trim() || materialKeywords(material).join('、');
}

/** The keyword field as a list: split at line breaks, commas, 、 and semicolons, trimmed, empties dropped. */
export function splitKeywords(field: string): string[] {
  return field
    .split(/[\r\n,，、;；]/)
    .map((k) => k.trim())
    .filter(Boolean);
}

/** The lines of a material's tooltip; lines without a value are left out. */
export function materialTooltip(material: SucaiMaterial, libraryName = ''): string {
  return [
    ['文件', material.file_name],
    ['素材库', material.library_name || libraryName],
    ['原文件', material.original_file_name],
    ['标签', materialKeywords(material).join('、')],
    ['描述', materialDescription(material)],
    ['状态', materialStatusText(material)],
    ['原路径', material.original_path],
    ['路径', material.path],
  ]
    .filter(([, value]) => value)
    .map(([label, value]) => `${label}：${value}`)
    .join('\n');
}

/** Runs one step per id, one after another; a failure is counted and the run goes on. */
/** The warnings of a command's reply (files kept, caches left), one a line; '' without. */
export function replyWarnings(reply: unknown): string {
  const warnings = reply && typeof reply === 'object' ? (reply as { warnings?: unknown }).warnings : undefined;
  return Array.isArray(warnings) ? warnings.filter((w) => typeof w === 'string' && w).join('\n') : '';
}

export async function runBatch(ids: readonly string[], step: (id: string) => Promise<unknown>) {
  let ok = 0;
  let failed = 0;
  for (const id of ids) {
    try {
      await step(id);
      ok += 1;
    } catch {
      failed += 1;
    }
  }
  return { ok, failed };
}

/** A stored id that no longer names a library (or collection) is dropped. */
export function pruneSelections(status: SucaiDbStatus): void {
  const libraries = new Set(status.libraries.map((l) => l.id));
  const collections = new Set((status.collections ?? []).map((c) => c.id));
  for (const [key, known] of [
    [SELECTED_LIBRARY_KEY, libraries],
    [DEFAULT_LIBRARY_KEY, libraries],
    [SELECTED_COLLECTION_KEY, collections],
  ] as const) {
    const id = readStored(key);
    if (id && !known.has(id)) removeStored(key);
  }
}

export function removeStored(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // nothing stored then either
  }
}

export function storeSelection(key: string, id: string | null): void {
  if (id) writeStored(key, id);
  else removeStored(key);
}

export function saveMatchingPolicy(policy: MatchingPolicy): void {
  writeStored(MATCHING_POLICY_KEY, JSON.stringify(policy));
}

/** A file URL as a local path: a drive path on Windows, else the POSIX path. */
export function fileUrlToPath(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'file:') return null;
  const path = decodeURIComponent(parsed.pathname);
  if (/^\/[A-Za-z]:\//.test(path)) return path.slice(1).replace(/\//g, '\\');
  if (parsed.host) return `\\\\${parsed.host}${path.replace(/\//g, '\\')}`;
  return path;
}

const isAbsolutePath = (path: string) => /^([A-Za-z]:[\\/]|\\\\|\/)/.test(path);

/** Paths of a drop: the files' own paths, else the URI list or plain text lines. */
export function droppedPaths(files: readonly { path?: string }[], uriList: string, text: string): string[] {
  const direct = files.map((f) => f.path ?? '').filter(Boolean);
  const lines = direct.length > 0 ? direct : (uriList || text).split(/\r?\n/);
  const out: string[] = [];
  for (const raw of lines) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const path = line.startsWith('file:') ? fileUrlToPath(line) : line;
    if (path && isAbsolutePath(path) && !out.includes(path)) out.push(path);
  }
  return out;
}

/** The field's lines with the new paths appended, none twice. */
export function appendPaths(field: string, paths: readonly string[]): string {
  const lines = field.split('\n').map((l) => l.trim()).filter(Boolean);
  for (const path of paths) if (!lines.includes(path)) lines.push(path);
  return lines.join('\n');
}

export function sourceLines(field: string): string[] {
  return field.split('\n').map((l) => l.trim()).filter(Boolean);
}

export function organisePrompt(agentContextFile: string, dbPath: string, library: SucaiLibrary): string {
  const block = JSON.stringify(
    { agent_context_file: agentContextFile, db_path: dbPath, library_id: library.id, library_name: library.name },
    null,
    2,
  );
  return [
    '请调用 $tarvo-sucai-skill，继续整理当前素材库中未完成的素材。',
    '',
    '```json',
    block,
    '```',
    '',
    '具体批次读取、素材理解、成品保存、写入数据库和更新索引规则按 Skill 内部说明执行。',
    '如果自动更新索引失败，请提醒我回到客户端素材库页面点击「刷新」，再点击「更新索引」。',
  ].join('\n');
}

export function libraryPrompt(agentContextFile: string, library: SucaiLibrary): string {
  return [
    '请在接下来的 Tarvo 剪辑任务中使用这个素材库。',
    '',
    `素材库：${library.name}`,
    `素材库 ID：${library.id}`,
    '',
    'Agent 上下文文件：',
    agentContextFile,
    '',
    '请先读取 Agent 上下文文件，根据素材库名称或素材库 ID 找到对应的素材库配置、数据库路径和素材库根目录。',
    '后续进行素材匹配、素材整理或生成剪映草稿时，优先使用这个素材库。',
  ].join('\n');
}
