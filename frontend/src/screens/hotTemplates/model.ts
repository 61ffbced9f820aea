// The hot templates screen's data: list replies, the page cache, card tags and
// the template's own music names.

import { readStored, writeStored } from '../../state/storage';

export const PAGE_SIZE = 50;
export const CACHE_KEY = 'korrindo.hotTemplatesCache';
export const INSTALL_MAP_KEY = 'korrindo.hotTemplateInstallPaths';
export const CACHE_TTL_MS = 1_800_000;
export const MAX_BATCH = 10;

export type Json = Record<string, unknown>;

export interface HotTemplateItem {
  slug: string;
  name: string;
  cover_url?: string | null;
  preview_url?: string | null;
  orientation?: string | null;
  tags?: unknown;
  sha256?: string | null;
  template_config?: Json | null;
  template_dir?: string;
  template_config_file?: string;
  tool_dir?: string;
  skill_dir?: string;
  [key: string]: unknown;
}

export interface CategoryOption {
  id: string;
  name: string;
}

export interface HotTemplateList {
  templates: HotTemplateItem[];
  pagination: { page: number; total: number };
  category_options: CategoryOption[];
}

export interface TemplateInstallInfo {
  templatePath?: string;
  configPath?: string;
  templateKind?: string;
  toolDir?: string;
  skillDir?: string;
}

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0;
}

// Download addresses come only from the download grant, never from a list.
const DOWNLOAD_FIELDS = ['download_url', 'downloadUrl', 'package_url', 'packageUrl', 'zip_url', 'zipUrl'];

export function stripDownloadFields(item: HotTemplateItem): HotTemplateItem {
  const copy: HotTemplateItem = { ...item };
  for (const field of DOWNLOAD_FIELDS) delete copy[field];
  return copy;
}

function parseItem(value: unknown): HotTemplateItem | null {
  if (!isObject(value)) return null;
  const slug = text(value.slug).trim();
  if (!slug) return null;
  return stripDownloadFields({ ...value, slug, name: text(value.name) || slug } as HotTemplateItem);
}

export function parseCategoryOptions(value: unknown): CategoryOption[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((option) => {
    if (!isObject(option)) return [];
    const id = text(option.id ?? option.value) || (typeof option.id === 'number' ? String(option.id) : '');
    const name = text(option.name ?? option.label);
    return id ? [{ id, name: name || id }] : [];
  });
}

export function parseHotTemplateList(value: unknown): HotTemplateList {
  const reply = isObject(value) ? value : {};
  const templates = Array.isArray(reply.templates)
    ? reply.templates.flatMap((item) => {
        const parsed = parseItem(item);
        return parsed ? [parsed] : [];
      })
    : [];
  const pagination = isObject(reply.pagination) ? reply.pagination : {};
  return {
    templates,
    pagination: { page: Math.max(1, count(pagination.page)), total: count(pagination.total) },
    category_options: parseCategoryOptions(reply.category_options),
  };
}

export function parseLocalTemplates(value: unknown): HotTemplateItem[] {
  const reply = isObject(value) ? value : {};
  if (!Array.isArray(reply.templates)) return [];
  return reply.templates.flatMap((item) => {
    const parsed = parseItem(item);
    return parsed ? [parsed] : [];
  });
}

/** Earlier and later items by slug: the order of first appearance, the later item's data. */
export function mergeBySlug(earlier: HotTemplateItem[], later: HotTemplateItem[]): HotTemplateItem[] {
  const order: string[] = [];
  const bySlug = new Map<string, HotTemplateItem>();
  for (const item of [...earlier, ...later]) {
    if (!bySlug.has(item.slug)) order.push(item.slug);
    bySlug.set(item.slug, item);
  }
  return order.map((slug) => bySlug.get(slug) as HotTemplateItem);
}

export function hasMorePages(page: number, total: number): boolean {
  return page * PAGE_SIZE < total;
}

export function cacheKey(category: string): string {
  return JSON.stringify(['v3', category || '', '', PAGE_SIZE]);
}

interface CacheEntry {
  updatedAt: number;
  data: HotTemplateList;
}

function readCache(): Record<string, CacheEntry> {
  try {
    const parsed: unknown = JSON.parse(readStored(CACHE_KEY) ?? '{}');
    return isObject(parsed) ? (parsed as Record<string, CacheEntry>) : {};
  } catch {
    return {};
  }
}

/** A fresh entry with its pagination, or null. */
export function readCachedList(key: string, now: number = Date.now()): HotTemplateList | null {
  const entry = readCache()[key];
  if (!isObject(entry) || typeof entry.updatedAt !== 'number' || now - entry.updatedAt > CACHE_TTL_MS) return null;
  if (!isObject(entry.data) || !isObject(entry.data.pagination)) return null;
  return parseHotTemplateList(entry.data);
}

export function writeCachedList(key: string, data: HotTemplateList, now: number = Date.now()): void {
  const cache = readCache();
  cache[key] = { updatedAt: now, data: { ...data, templates: data.templates.map(stripDownloadFields) } };
  writeStored(CACHE_KEY, JSON.stringify(cache));
}

export function removeCachedList(key: string): void {
  const cache = readCache();
  delete cache[key];
  writeStored(CACHE_KEY, JSON.stringify(cache));
}

export function readInstallMap(): Record<string, TemplateInstallInfo> {
  try {
    const parsed: unknown = JSON.parse(readStored(INSTALL_MAP_KEY) ?? '{}');
    if (!isObject(parsed)) return {};
    const map: Record<string, TemplateInstallInfo> = {};
    for (const [slug, value] of Object.entries(parsed)) {
      if (typeof value === 'string') map[slug] = { templatePath: value };
      else if (isObject(value)) map[slug] = value as TemplateInstallInfo;
    }
    return map;
  } catch {
    return {};
  }
}

export function writeInstallMap(map: Record<string, TemplateInstallInfo>): void {
  writeStored(INSTALL_MAP_KEY, JSON.stringify(map));
}

/** The folder an online template installs under: its configured slug, else its name, else its slug. */
export function templateFolderName(item: HotTemplateItem): string {
  const config = isObject(item.template_config) ? item.template_config : {};
  return text(config.template_slug).trim() || text(config.template_name).trim() || item.slug;
}

/** Install facts from the scan of the hot-template cache; a failed scan empties the map. */
export function refreshInstallMap(
  map: Record<string, TemplateInstallInfo>,
  templates: HotTemplateItem[],
  scan: unknown,
): Record<string, TemplateInstallInfo> {
  const entries = isObject(scan) ? scan : {};
  const next = { ...map };
  for (const item of templates) {
    const entry = entries[templateFolderName(item)] ?? entries[item.slug];
    if (!isObject(entry) || !text(entry.template_path)) continue;
    const old = next[item.slug] ?? {};
    next[item.slug] = {
      ...old,
      templatePath: text(entry.template_path),
      configPath: text(entry.config_path) || old.configPath,
      templateKind: text(entry.template_kind) || old.templateKind,
    };
  }
  return next;
}

const COUNT_TAG = /^(文字|素材)\s*[:：]?\s*\d+\s*(段|个|条|张)?$/;

/** The item's text tags, trimmed, without count tags, each once; the first 4. */
/** `badge`: what the card's badge says already, never repeated as a tag. */
export function cardTags(tags: unknown, badge = ''): string[] {
  if (!Array.isArray(tags)) return [];
  const shown: string[] = [];
  for (const tag of tags) {
    if (typeof tag !== 'string') continue;
    const trimmed = tag.trim();
    if (!trimmed || trimmed === badge || COUNT_TAG.test(trimmed) || shown.includes(trimmed)) continue;
    shown.push(trimmed);
  }
  return shown.slice(0, 4);
}

function musicId(value: unknown): string {
  const id = typeof value === 'number' ? String(value) : text(value).trim();
  return id && id !== '0' ? id.toLowerCase() : '';
}

/** The names of the template's own music, in order, each once (ignoring case). */
export function templateMusicNames(resources: unknown): string[] {
  if (!Array.isArray(resources)) return [];
  const names: string[] = [];
  const taken = new Set<string>();
  for (const resource of resources) {
    if (!isObject(resource)) continue;
    const name = text(resource.name).trim();
    const ids = [musicId(resource.music_id), musicId(resource.resource_id)].filter(Boolean);
    if (!name || ids.length === 0 || ids.includes(name.toLowerCase())) continue;
    if (taken.has(name.toLowerCase())) continue;
    taken.add(name.toLowerCase());
    names.push(name);
  }
  return names;
}

export function slotCounts(item: HotTemplateItem): { texts: number; media: number } {
  const config = isObject(item.template_config) ? item.template_config : {};
  return {
    texts: Array.isArray(config.text_slots) ? config.text_slots.length : 0,
    media: Array.isArray(config.media_slots) ? config.media_slots.length : 0,
  };
}

export function musicNamesOf(item: HotTemplateItem): string[] {
  const config = isObject(item.template_config) ? item.template_config : {};
  return templateMusicNames(config.template_bgm_resources);
}
