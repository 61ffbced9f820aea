// What the AI editing screen reads of a video template, and the small rules
// around its lists: kinds, folder names, the install map and the list cache.

import { readStored, writeStored } from '../../state/storage';
import { text } from '../../api/json';

export type TemplateSource = 'online' | 'local' | 'settings';

export interface VideoTemplateItem {
  slug: string;
  name?: string | null;
  cover_url?: string | null;
  preview_url?: string | null;
  orientation?: string | null;
  tags?: string[] | null;
  sha256?: string | null;
  template_config?: Record<string, unknown> | null;
  template_kind?: string | null;
  template_type?: string | null;
  template_dir?: string | null;
  template_config_file?: string | null;
  tool_dir?: string | null;
  skill_dir?: string | null;
  [key: string]: unknown;
}

export interface TemplateInstallInfo {
  templatePath: string;
  configPath?: string;
  templateKind?: string;
  toolDir?: string;
  skillDir?: string;
}

export type InstallMap = Record<string, TemplateInstallInfo>;

export interface CategoryOption {
  id: string;
  name: string;
}

export interface VideoTemplateList {
  templates: VideoTemplateItem[];
  category_options: CategoryOption[];
}

export const INSTALL_MAP_KEY = 'korrindo.videoTemplateInstallPaths';
export const LIST_CACHE_KEY = 'korrindo.videoTemplatesCache';
export const LIST_CACHE_MAX_AGE_MS = 1_800_000;
const DOWNLOAD_FIELDS = ['download_url', 'downloadUrl', 'package_url', 'packageUrl', 'zip_url', 'zipUrl'];

const config = (item: Pick<VideoTemplateItem, 'template_config'>): Record<string, unknown> =>
  item.template_config && typeof item.template_config === 'object' ? item.template_config : {};

export function displayName(item: VideoTemplateItem): string {
  return item.name || item.slug;
}

/** "replica" for replica templates, else "standard", by the first kind the item gives. */
export function templateKind(item: VideoTemplateItem, install?: TemplateInstallInfo): 'replica' | 'standard' {
  const cfg = config(item);
  const first = [item.template_kind, item.template_type, cfg.template_kind, cfg.template_type, install?.templateKind].find(
    (value) => typeof value === 'string' && value !== '',
  );
  const kind = text(first).toLowerCase();
  return kind === 'replica' || kind === 'complete_draft_template' ? 'replica' : 'standard';
}

export function kindRibbon(kind: 'replica' | 'standard'): string {
  return kind === 'replica' ? '复刻模板' : '通用模板';
}

/** The folder an online template installs into and the slug its configuration is saved under. */
export function templateFolderName(item: VideoTemplateItem): string {
  const cfg = config(item);
  return text(cfg.template_slug).trim() || text(cfg.template_name).trim() || item.slug;
}

export function titleCount(item: VideoTemplateItem): number {
  const cfg = config(item);
  if (Array.isArray(cfg.title_slots)) return cfg.title_slots.length;
  if (Array.isArray(cfg.text_slots)) return cfg.text_slots.length;
  return 0;
}

export function styleCount(item: VideoTemplateItem): number {
  const cfg = config(item);
  if (Array.isArray(cfg.subtitle_style_groups)) return cfg.subtitle_style_groups.length;
  return typeof cfg.subtitle_style_count === 'number' ? cfg.subtitle_style_count : 0;
}

/** A copy of the reply without any download address. */
export function stripDownloadFields(reply: unknown): VideoTemplateList {
  const value = reply && typeof reply === 'object' ? (reply as Record<string, unknown>) : {};
  const templates = Array.isArray(value.templates) ? value.templates : [];
  const options = Array.isArray(value.category_options) ? value.category_options : [];
  return {
    templates: templates
      .filter((item): item is VideoTemplateItem => !!item && typeof item === 'object' && typeof item.slug === 'string')
      .map((item) => {
        const copy: VideoTemplateItem = { ...item };
        for (const field of DOWNLOAD_FIELDS) delete copy[field];
        return copy;
      }),
    category_options: options
      .filter((o): o is CategoryOption => !!o && typeof o === 'object')
      .map((o) => ({ id: String(o.id ?? ''), name: String(o.name ?? '') })),
  };
}

interface CacheEntry {
  updatedAt: number;
  data: VideoTemplateList;
}

function readCache(): Record<string, CacheEntry> {
  try {
    const value: unknown = JSON.parse(readStored(LIST_CACHE_KEY) ?? '{}');
    return value && typeof value === 'object' ? (value as Record<string, CacheEntry>) : {};
  } catch {
    return {};
  }
}

export function cacheKey(category: string): string {
  return category || 'all';
}

/** A cache entry younger than 30 minutes. */
export function freshCachedList(category: string, now = Date.now()): VideoTemplateList | null {
  const entry = readCache()[cacheKey(category)];
  if (!entry || typeof entry.updatedAt !== 'number' || now - entry.updatedAt > LIST_CACHE_MAX_AGE_MS) return null;
  return stripDownloadFields(entry.data);
}

export function cacheList(category: string, data: VideoTemplateList, now = Date.now()): void {
  const cache = readCache();
  cache[cacheKey(category)] = { updatedAt: now, data };
  writeStored(LIST_CACHE_KEY, JSON.stringify(cache));
}

export function dropCachedList(category: string): void {
  const cache = readCache();
  delete cache[cacheKey(category)];
  writeStored(LIST_CACHE_KEY, JSON.stringify(cache));
}

export function readInstallMap(): InstallMap {
  let value: unknown;
  try {
    value = JSON.parse(readStored(INSTALL_MAP_KEY) ?? '{}');
  } catch {
    return {};
  }
  if (!value || typeof value !== 'object') return {};
  const map: InstallMap = {};
  for (const [slug, entry] of Object.entries(value as Record<string, unknown>)) {
    if (typeof entry === 'string') map[slug] = { templatePath: entry };
    else if (entry && typeof entry === 'object' && typeof (entry as TemplateInstallInfo).templatePath === 'string') {
      map[slug] = entry as TemplateInstallInfo;
    }
  }
  return map;
}

export function writeInstallMap(map: InstallMap): void {
  writeStored(INSTALL_MAP_KEY, JSON.stringify(map));
}

export interface CacheEntryReply {
  template_path?: string;
  config_path?: string;
  template_kind?: string;
}

/** The map after a cache scan: each template found under its folder name, else its slug. */
export function refreshedInstallMap(
  map: InstallMap,
  templates: readonly VideoTemplateItem[],
  cache: Record<string, CacheEntryReply>,
): InstallMap {
  const next = { ...map };
  for (const item of templates) {
    const entry = cache[templateFolderName(item)] ?? cache[item.slug];
    if (!entry?.template_path) continue;
    const old = next[item.slug];
    next[item.slug] = {
      templatePath: entry.template_path,
      configPath: entry.config_path || old?.configPath,
      templateKind: entry.template_kind || old?.templateKind,
      toolDir: old?.toolDir,
      skillDir: old?.skillDir,
    };
  }
  return next;
}
