// What the material browser computes apart from React: the search request
// and its query vector, recent searches, paging, the preview frame and the
// texts shown for a material.

import { frameInRoom, PREVIEW_CHROME_ESTIMATE, type PreviewRoom } from '../../components/previewFrame';
import { materialKeywords, type SucaiMaterial } from './model';

export const PAGE_SIZE = 24;
export const MAX_QUERY = 500;
export const RECENT_SEARCHES_KEY = 'tarvo.sucai.recent-searches.v1';
export const DRAG_DISTANCE = 6;
export const DRAG_RESERVED_BAND = 48;
export const HOVER_DELAY_MS = 450;

export interface BrowserMaterial extends SucaiMaterial {
  duration_sec?: number | null;
  width?: number | null;
  height?: number | null;
  orientation?: string;
  library_name?: string;
  score?: number;
}

export interface SucaiSearchResult {
  materials: BrowserMaterial[];
  total: number;
  offset: number;
  limit?: number;
  has_more: boolean;
  mode: 'keyword' | 'semantic';
  message: string;
  // Vector rows another writer left unreadable, passed over.
  warnings?: string[];
}

export interface SucaiThumbnailJob {
  status: 'running' | 'stopping' | 'completed' | 'stopped' | 'failed' | string;
  library_id?: string | null;
  total: number;
  processed: number;
  generated: number;
  skipped: number;
  failed: number;
  current_file?: string;
  error?: string;
}

export interface QueryEmbedding {
  vector: number[];
  provider: string;
  model: string;
}

/** The first 500 characters (code points) of a text. */
export function clipQuery(text: string): string {
  const chars = Array.from(text);
  return chars.length > MAX_QUERY ? chars.slice(0, MAX_QUERY).join('') : text;
}

export function queryTooLong(text: string): boolean {
  return Array.from(text).length > MAX_QUERY;
}

export function offsetOfPage(page: number): number {
  return (Math.max(1, page) - 1) * PAGE_SIZE;
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

/** The page to show instead when the answered total ends before this page, else null. */
export function pageAfterTotal(page: number, total: number): number | null {
  if (page > 1 && (page - 1) * PAGE_SIZE >= total) return pageCount(total);
  return null;
}

export function resultLine(loading: boolean, query: string, total: number, mode: SucaiSearchResult['mode'] = 'keyword'): string {
  if (loading) return '正在查找素材…';
  if (!query) return `共 ${total} 个素材`;
  // A semantic search ranks every material it may show; none of them is "found" as a match.
  return mode === 'semantic' ? `按与描述的接近程度排列 ${total} 个素材` : `找到 ${total} 个素材`;
}

/** "first–last / total" of the shown items. */
export function rangeText(offset: number, shown: number, total: number): string {
  return `${offset + 1}–${offset + shown} / ${total}`;
}

export function emptyText(query: string, inLibrary: boolean): string {
  if (query) return '没有找到相关素材，试试其他描述或关键词。';
  return inLibrary ? '还没有已完成的素材，请先添加并分析素材。' : '输入关键词或一句文案，搜索素材画面。';
}

/** m:ss of a duration, seconds rounded and at least 1; '' without one. */
export function durationText(seconds: number | null | undefined): string {
  if (seconds == null || !Number.isFinite(seconds) || seconds < 0) return '';
  const whole = Math.max(1, Math.round(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function copiedPath(path: string, separator: string): string {
  return separator === '\\' ? path.replaceAll('/', '\\') : path;
}

/** A request id of the page's own searches: milliseconds and random hex. */
export function searchRequestId(now: number = Date.now(), random: () => number = Math.random): string {
  return requestId('sucai-search', now, random);
}

/** A request id of the index build: "sucai-material-<milliseconds>-<random hex>". */
export function indexRequestId(now: number = Date.now(), random: () => number = Math.random): string {
  return requestId('sucai-material', now, random);
}

function requestId(prefix: string, now: number, random: () => number): string {
  const hex = Math.floor(random() * 0x100000000)
    .toString(16)
    .padStart(8, '0');
  return `${prefix}-${now}-${hex}`;
}

export interface EmbeddingItem {
  id: string;
  text: string;
  source_hash: string;
}

/**
 * What save_sucai_embeddings takes from the service's answer: each answered
 * vector paired by id with its item's source hash; answers without a known
 * item, a hash or a list of numbers are left out.
 */
export function embeddingsToSave(items: readonly EmbeddingItem[], answer: unknown) {
  const fail = () => new Error('素材向量服务没有返回可用的结果。');
  if (!answer || typeof answer !== 'object') throw fail();
  const { provider, model, embeddings } = answer as Record<string, unknown>;
  if (typeof provider !== 'string' || !provider || typeof model !== 'string' || !model || !Array.isArray(embeddings)) {
    throw fail();
  }
  const hashes = new Map(items.map((item) => [item.id, item.source_hash]));
  const saved: { id: string; source_hash: string; embedding: number[] }[] = [];
  for (const entry of embeddings) {
    if (!entry || typeof entry !== 'object') continue;
    const { id, embedding } = entry as { id?: unknown; embedding?: unknown };
    const hash = typeof id === 'string' ? hashes.get(id) : undefined;
    if (!hash || !Array.isArray(embedding) || embedding.length === 0) continue;
    if (!embedding.every((x) => typeof x === 'number' && Number.isFinite(x))) continue;
    saved.push({ id: id as string, source_hash: hash, embedding: embedding as number[] });
  }
  return { provider, model, items: saved };
}

export function embeddingRequestBody(query: string, requestId: string) {
  return { request_id: requestId, purpose: 'script_query', items: [{ id: 'manual-search', text: query }] };
}

/** The query vector of the service's answer, or a thrown "搜索向量暂不可用。". */
export function queryEmbeddingOf(answer: unknown): QueryEmbedding {
  const fail = () => new Error('搜索向量暂不可用。');
  if (!answer || typeof answer !== 'object') throw fail();
  const { provider, model, embeddings } = answer as Record<string, unknown>;
  if (typeof provider !== 'string' || !provider || typeof model !== 'string' || !model) throw fail();
  if (!Array.isArray(embeddings)) throw fail();
  const item = embeddings.find((e) => e && typeof e === 'object' && (e as { id?: unknown }).id === 'manual-search') as
    | { embedding?: unknown }
    | undefined;
  const vector = item?.embedding;
  if (!Array.isArray(vector) || vector.length === 0) throw fail();
  if (!vector.every((v) => typeof v === 'number' && Number.isFinite(v))) throw fail();
  return { vector: vector as number[], provider, model };
}

/**
 * Query vectors of one signed-in token, at most 32, the oldest inserted
 * dropped first; a change of token empties it.
 */
export class EmbeddingCache {
  private token = '';
  private entries = new Map<string, Promise<QueryEmbedding>>();

  constructor(private readonly capacity = 32) {}

  get(token: string, query: string, fetch: () => Promise<QueryEmbedding>): Promise<QueryEmbedding> {
    if (token !== this.token) {
      this.token = token;
      this.entries.clear();
    }
    const held = this.entries.get(query);
    if (held) return held;
    const pending = fetch();
    this.entries.set(query, pending);
    while (this.entries.size > this.capacity) {
      const oldest = this.entries.keys().next().value as string;
      this.entries.delete(oldest);
    }
    pending.catch(() => {
      if (this.entries.get(query) === pending) this.entries.delete(query);
    });
    return pending;
  }

  get size(): number {
    return this.entries.size;
  }
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function readRecentSearches(store: Storage | null = sessionStore()): string[] {
  const raw = store?.getItem(RECENT_SEARCHES_KEY);
  if (!raw || raw.length > 100_000) return [];
  try {
    const list: unknown = JSON.parse(raw);
    if (!Array.isArray(list)) return [];
    const out: string[] = [];
    for (const item of list) {
      if (typeof item !== 'string' || !item || queryTooLong(item) || out.includes(item)) continue;
      out.push(item);
      if (out.length === 10) break;
    }
    return out;
  } catch {
    return [];
  }
}

export function rememberSearch(text: string, store: Storage | null = sessionStore()): string[] {
  const list = text && !queryTooLong(text) ? [text, ...readRecentSearches(store).filter((t) => t !== text)] : readRecentSearches(store);
  const kept = list.slice(0, 10);
  try {
    store?.setItem(RECENT_SEARCHES_KEY, JSON.stringify(kept));
  } catch {
    // a full or locked store keeps the list for this view only
  }
  return kept;
}

export function clearRecentSearches(store: Storage | null = sessionStore()): void {
  try {
    store?.setItem(RECENT_SEARCHES_KEY, '[]');
  } catch {
    // nothing stored to clear
  }
}

export function matchingSearches(list: readonly string[], typed: string): string[] {
  const needle = typed.trim().toLowerCase();
  return needle ? list.filter((t) => t.toLowerCase().includes(needle)) : [...list];
}

/** Width over height of the preview: the loaded media, the record, else by orientation. */
export function previewRatio(
  material: Pick<BrowserMaterial, 'width' | 'height' | 'orientation'>,
  natural?: { width: number; height: number } | null,
): number {
  if (natural && natural.width > 0 && natural.height > 0) return natural.width / natural.height;
  if (material.width && material.height && material.width > 0 && material.height > 0) {
    return material.width / material.height;
  }
  return material.orientation === 'landscape' ? 16 / 9 : 9 / 16;
}

/** Where a material preview may be: 600 px wide and 12 px inside the window, 18 px of border. */
export const MATERIAL_PREVIEW_ROOM: PreviewRoom = {
  dialog: (win) => ({ width: Math.min(600, win.width - 24), height: win.height - 24 }),
  border: 18,
};

/** The frame in the window, given the height the dialog's rows take (its title row and gap unless measured). */
export function previewFrame(ratio: number, windowWidth: number, windowHeight: number, chrome = PREVIEW_CHROME_ESTIMATE) {
  const frame = frameInRoom(ratio, MATERIAL_PREVIEW_ROOM, { width: windowWidth, height: windowHeight }, chrome);
  return { ...frame, dialogWidth: frame.width + MATERIAL_PREVIEW_ROOM.border };
}

export function movedFarEnough(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  return Math.hypot(to.x - from.x, to.y - from.y) >= DRAG_DISTANCE;
}

export function thumbnailJobRunning(job: SucaiThumbnailJob | null | undefined): boolean {
  return job?.status === 'running' || job?.status === 'stopping';
}

export function thumbnailJobTitle(job: SucaiThumbnailJob | null, starting: boolean): string {
  if (starting) return '正在准备缩略图…';
  switch (job?.status) {
    case 'completed':
      return '缩略图补全完成';
    case 'stopped':
      return '已停止补全';
    case 'failed':
      return '缩略图补全未完成';
    default:
      return '正在补全缩略图';
  }
}

/** The library of "继续补全": the last job's, else the given one, else the scope's, else all. */
export function continueLibrary(
  job: SucaiThumbnailJob | null,
  given: string | null | undefined,
  scope: string | null | undefined,
): string | null {
  if (job && 'library_id' in job) return job.library_id ?? null;
  return given ?? scope ?? null;
}

/** The hover card's lines; the preview's title and frame add the keywords. */
export function hoverCardLines(material: BrowserMaterial, withKeywords: boolean): string[] {
  const lines = [material.file_name];
  if (material.library_name) lines.push(`素材库：${material.library_name}`);
  lines.push(`描述：${material.summary?.trim() || '暂无描述'}`);
  if (withKeywords) lines.push(`关键词：${materialKeywords(material).join('、') || '暂无关键词'}`);
  return lines;
}

/**
 * Where the hover card sits: 12 px right of and 16 px below the pointer,
 * above it when there is no room below, and 8 px inside the window.
 */
export function hoverCardPosition(
  pointer: { x: number; y: number },
  card: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const margin = 8;
  let top = pointer.y + 16;
  if (top + card.height > view.height - margin) top = pointer.y - 16 - card.height;
  const clamp = (value: number, high: number) => Math.max(margin, Math.min(value, high));
  return {
    left: clamp(pointer.x + 12, view.width - margin - card.width),
    top: clamp(top, view.height - margin - card.height),
  };
}

/** A remembered scroll offset, clamped to what the new content can scroll. */
export function clampedScroll(saved: number, scrollHeight: number, clientHeight: number): number {
  return Math.max(0, Math.min(saved, scrollHeight - clientHeight));
}
