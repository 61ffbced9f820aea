// The page's one preset record for every source (online, built-in, local),
// shared by the preset screens: the grid's filters and sort, install places
// and the favourite index.

import type { PresetAnalysis, PresetListEntry } from './records';
import { isPlainObject, text } from '../../api/json';

export type PresetSource = 'online' | 'builtin' | 'local';

export interface PresetItem {
  key: string;
  source: PresetSource;
  id: string;
  name: string;
  folderName: string;
  folderPath?: string;
  category: string;
  categoryIds: string[];
  tags: string[];
  filterTags: string[];
  status: string;
  coverPath?: string | null;
  previewPath?: string | null;
  updatedAt?: number;
  sha256?: string | null;
  sizeBytes?: number;
  downloadCount?: number;
  aiEditingReady: boolean;
  subtitlePosition: string;
  subtitleStyleType: string;
  orientation?: string | null;
  analysis?: PresetAnalysis;
}

export const HIDDEN_TAGS = new Set(['内置', '本地', '封面', '无封面', '免费', '预设', '在线', '竖屏', '横屏']);

type Raw = Record<string, unknown>;

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

function num(value: unknown): number | undefined {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
  return undefined;
}

/** The snake-case member, else its camel-case spelling. */
function field(raw: Raw, snake: string): unknown {
  if (raw[snake] !== undefined && raw[snake] !== null) return raw[snake];
  const camel = snake.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
  return raw[camel];
}

/** Trimmed, blanks dropped, each once; ["default"] when nothing is left. */
export function normaliseCategoryIds(value: unknown): string[] {
  const ids = [...new Set(texts(value).map((id) => id.trim()).filter(Boolean))];
  return ids.length > 0 ? ids : ['default'];
}

function seconds(value: unknown): number | undefined {
  const n = num(value);
  if (n !== undefined) return n > 1e12 ? Math.floor(n / 1000) : n;
  if (typeof value === 'string' && value) {
    const parsed = Date.parse(value);
    if (Number.isFinite(parsed)) return Math.floor(parsed / 1000);
  }
  return undefined;
}

function analysisOf(raw: Raw): PresetAnalysis | undefined {
  const direct = field(raw, 'analysis');
  if (isPlainObject(direct)) return direct as PresetAnalysis;
  let manifest = field(raw, 'manifest_json');
  if (typeof manifest === 'string') {
    try {
      manifest = JSON.parse(manifest) as unknown;
    } catch {
      manifest = undefined;
    }
  }
  if (isPlainObject(manifest) && isPlainObject(manifest.analysis)) return manifest.analysis as PresetAnalysis;
  return undefined;
}

/** An online item of the web service, or null for a draft or a record without a key. */
export function onlineItem(raw: unknown, categoryNames: ReadonlyMap<string, string>): PresetItem | null {
  if (!isPlainObject(raw)) return null;
  if (text(raw.status) === 'draft') return null;
  const id = text(raw.id) || (typeof raw.id === 'number' ? String(raw.id) : '');
  const slug = text(raw.slug);
  if (!id && !slug) return null;
  const categoryIds = normaliseCategoryIds(field(raw, 'category_ids'));
  const allTags = texts(raw.tags);
  const analysis = analysisOf(raw);
  const analysisValue = (key: 'subtitle_position' | 'subtitle_style_type') =>
    text((analysis as Raw | undefined)?.[key]);
  const known = categoryIds.find((c) => categoryNames.has(c));
  return {
    key: `online:${id || slug}`,
    source: 'online',
    id,
    name: text(raw.name) || slug,
    folderName: slug,
    category: known ? (categoryNames.get(known) ?? known) : categoryIds[0],
    categoryIds,
    tags: allTags.filter((tag) => !HIDDEN_TAGS.has(tag)),
    filterTags: allTags,
    status: categoryIds.includes('latest') || allTags.includes('最新') || allTags.includes('上新') ? 'update' : 'online',
    coverPath: text(field(raw, 'cover_url')) || null,
    previewPath: text(field(raw, 'preview_url')) || null,
    updatedAt: seconds(raw.published_at) ?? seconds(raw.updated_at) ?? seconds(raw.created_at),
    sha256: text(raw.sha256) || null,
    sizeBytes: num(field(raw, 'size_bytes')),
    downloadCount: num(field(raw, 'download_count')) ?? 0,
    aiEditingReady: field(raw, 'ai_editing_ready') === true,
    subtitlePosition: text(field(raw, 'subtitle_position')) || analysisValue('subtitle_position') || 'unspecified',
    subtitleStyleType: text(field(raw, 'subtitle_style_type')) || analysisValue('subtitle_style_type') || 'unspecified',
    orientation: text(raw.orientation) || null,
    analysis,
  };
}

/**
 * A built-in or local entry of a native scan. JianyingPro's own presets carry
 * no tags, so a preset without any is tagged by its analysis (有动画, 短字幕…):
 * what its card shows, the filter offers and the search finds.
 */
export function listedItem(source: 'builtin' | 'local', entry: PresetListEntry): PresetItem {
  const tags = entry.tags.length > 0 ? entry.tags : [...new Set(entry.analysis?.style_tags ?? [])];
  return {
    key: `${source}:${entry.id || entry.folder_path}`,
    source,
    id: entry.id ?? '',
    name: entry.name,
    folderName: entry.folder_name,
    folderPath: entry.folder_path,
    category: entry.category_name ?? '',
    categoryIds: entry.category_id ? [entry.category_id] : ['default'],
    tags,
    filterTags: tags,
    status: source,
    coverPath: entry.cover_path,
    previewPath: entry.preview_path,
    aiEditingReady: false,
    subtitlePosition: 'unspecified',
    subtitleStyleType: 'unspecified',
    orientation: entry.orientation,
    analysis: entry.analysis,
  };
}

/** "03", "02", "01" from the name, tags and style tags, else undefined. */
export function styleLevel(name: string, tags: readonly string[], styleTags: readonly string[] = []): string | undefined {
  const all = [name, ...tags, ...styleTags].join(' ');
  const alone = (digits: string) => new RegExp(`(^|[^0-9])${digits}([^0-9]|$)`).test(all);
  if (alone('03') || all.includes('强重点') || all.includes('重点预设')) return '03';
  if (alone('02') || all.includes('轻重点') || all.includes('强调')) return '02';
  if (alone('01') || all.includes('普通字幕') || all.includes('默认字幕')) return '01';
  return undefined;
}

// --- the list the grid shows ----------------------------------------------------

export type Tab = 'online' | 'favorites';
export type FilterChip = 'all' | 'default' | 'ai';
export type OnlineSort = 'recommended' | 'hot' | 'latest' | 'name';

export const FILTER_LABELS: Record<FilterChip, string> = { all: '全部', default: '默认', ai: 'AI剪辑' };
export const SORT_LABELS: Record<OnlineSort, string> = {
  recommended: '推荐排序',
  hot: '热门下载',
  latest: '最新上线',
  name: '按名称',
};

const collator = new Intl.Collator('zh-Hans-CN', { numeric: true });

export function compareNames(a: string, b: string): number {
  return collator.compare(a, b);
}

export interface VisibleOptions {
  tab: Tab | 'local';
  filter: FilterChip;
  tags: ReadonlySet<string>;
  query: string;
  sort: OnlineSort;
}

export function visiblePresets(items: readonly PresetItem[], options: VisibleOptions): PresetItem[] {
  let shown = items.filter((item) => {
    if (options.tab === 'online') return item.source === 'online' || item.source === 'builtin';
    // The built-in presets are offered on the online tab; the local screen is JianyingPro's folder.
    if (options.tab === 'local') return item.source === 'local';
    return true;
  });
  if (options.tab === 'online') {
    if (options.filter === 'default') shown = shown.filter((item) => item.source === 'builtin');
    if (options.filter === 'ai') shown = shown.filter((item) => item.source === 'online' && item.aiEditingReady);
  }
  if (options.tags.size > 0) {
    shown = shown.filter((item) => (item.filterTags.length ? item.filterTags : item.tags).some((t) => options.tags.has(t)));
  }
  const query = options.query.trim().toLowerCase();
  if (query) {
    shown = shown.filter((item) =>
      [item.name, item.category, item.folderName, ...item.tags].join(' ').toLowerCase().includes(query),
    );
  }
  const byName = (a: PresetItem, b: PresetItem) => compareNames(a.name, b.name);
  const byTime = (a: PresetItem, b: PresetItem) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0);
  if (options.sort === 'latest') shown = [...shown].sort((a, b) => byTime(a, b) || byName(a, b));
  if (options.sort === 'hot') {
    shown = [...shown].sort((a, b) => (b.downloadCount ?? 0) - (a.downloadCount ?? 0) || byTime(a, b) || byName(a, b));
  }
  if (options.sort === 'name') shown = [...shown].sort(byName);
  return shown;
}

/** The filter drawer's tag chips: hidden tags removed, each once, sorted as names. */
export function tagChoices(tags: readonly string[]): string[] {
  return [...new Set(tags.filter((t) => t && !HIDDEN_TAGS.has(t)))].sort(compareNames);
}

/** A built-in preset is installed when JianyingPro's folder holds its id or its folder name. */
export function builtinInstalled(item: PresetItem, jianying: readonly PresetListEntry[]): boolean {
  const held = new Set<string>();
  for (const p of jianying) {
    if (p.id) held.add(p.id);
    held.add(p.folder_name);
  }
  return held.has(item.id) || held.has(item.folderName);
}

// --- install places ---------------------------------------------------------------

/** A folder in the data root's `presets` folder, outside its working sub-folders. */
export function isPresetCacheFolder(path: string | undefined | null): boolean {
  if (!path) return false;
  const parts = path.split(/[\\/]+/).filter(Boolean);
  for (let i = 0; i + 2 < parts.length; i += 1) {
    if (parts[i].toLowerCase() !== 'com.korrindo.rivano' || parts[i + 1].toLowerCase() !== 'presets') continue;
    const next = parts[i + 2].toLowerCase();
    return next !== 'downloads' && next !== 'imports' && next !== 'share_uploads';
  }
  return false;
}

/** Cover and preview of an installed online preset, when they are web addresses, point into its folder. */
export function localisePaths(item: PresetItem, folder: string): PresetItem {
  const separator = folder.includes('\\') ? '\\' : '/';
  const base = folder.replace(/[\\/]+$/, '');
  const stem = item.folderName || item.name;
  const isWeb = (value: string | null | undefined) => !!value && /^https?:\/\//i.test(value);
  return {
    ...item,
    folderPath: folder,
    coverPath: isWeb(item.coverPath) ? `${base}${separator}${stem}.jpeg` : item.coverPath,
    previewPath: isWeb(item.previewPath) ? `${base}${separator}${stem}.mp4` : item.previewPath,
  };
}

// --- the favourite index ------------------------------------------------------------

export interface PresetIndexEntry {
  preset_id: string;
  name: string;
  preset_path?: string;
  cover_path?: string | null;
  preview_path?: string | null;
  style_level?: string;
  slot_count: number;
  slot_max_chars: number[];
  duration_ms: number;
  orientation?: string | null;
  tags: string[];
  ai_editing_ready: boolean;
  category_ids: string[];
  subtitle_position: string;
  subtitle_style_type: string;
  favorite_group_ids?: string[];
}

export interface FavoriteGroup {
  id: string;
  name: string;
  preset_ids: string[];
  created_at: number;
  updated_at: number;
}

export interface FavoritePresetIndex {
  schema_version: 1;
  default_group_id: string;
  groups: FavoriteGroup[];
  presets: PresetIndexEntry[];
}

export function presetIndexEntry(item: PresetItem, folder?: string): PresetIndexEntry {
  const analysis = item.analysis ?? {};
  const styleTags = analysis.style_tags ?? [];
  const entry: PresetIndexEntry = {
    preset_id: item.key,
    name: item.name,
    cover_path: item.coverPath ?? null,
    preview_path: item.previewPath ?? null,
    slot_count: analysis.slot_count ?? 0,
    slot_max_chars: (analysis.slot_max_chars ?? []).map(Number).filter((n) => Number.isFinite(n) && n !== 0),
    duration_ms: analysis.suggest_duration_ms || analysis.duration_ms || 0,
    orientation: analysis.orientation || item.orientation || null,
    tags: [...new Set([...item.tags, ...styleTags])],
    ai_editing_ready: item.aiEditingReady,
    category_ids: item.categoryIds.length ? item.categoryIds : ['default'],
    subtitle_position:
      (item.subtitlePosition !== 'unspecified' && item.subtitlePosition) || analysis.subtitle_position || 'unspecified',
    subtitle_style_type: item.subtitleStyleType || 'unspecified',
  };
  const path = folder ?? item.folderPath;
  if (path) entry.preset_path = path;
  const level = styleLevel(item.name, item.tags, styleTags);
  if (level) entry.style_level = level;
  return entry;
}

function freshIndex(now: number): FavoritePresetIndex {
  return {
    schema_version: 1,
    default_group_id: 'default',
    groups: [{ id: 'default', name: '默认收藏', preset_ids: [], created_at: now, updated_at: now }],
    presets: [],
  };
}

function readEntry(raw: unknown, fallbackGroups: string[]): PresetIndexEntry | null {
  if (!isPlainObject(raw)) return null;
  const id = text(raw.preset_id);
  if (!id) return null;
  const entry: PresetIndexEntry = {
    preset_id: id,
    name: text(raw.name) || id,
    cover_path: text(raw.cover_path) || null,
    preview_path: text(raw.preview_path) || null,
    slot_count: num(raw.slot_count) ?? 0,
    slot_max_chars: (Array.isArray(raw.slot_max_chars) ? raw.slot_max_chars : [])
      .map((n) => num(n))
      .filter((n): n is number => n !== undefined && n !== 0),
    duration_ms: num(raw.duration_ms) ?? 0,
    orientation: text(raw.orientation) || null,
    tags: texts(raw.tags).filter(Boolean),
    ai_editing_ready: raw.ai_editing_ready === true,
    category_ids: normaliseCategoryIds(raw.category_ids),
    subtitle_position: text(raw.subtitle_position) || 'unspecified',
    subtitle_style_type: text(raw.subtitle_style_type) || 'unspecified',
  };
  if (text(raw.preset_path)) entry.preset_path = text(raw.preset_path);
  if (text(raw.style_level)) entry.style_level = text(raw.style_level);
  const groups = texts(raw.favorite_group_ids).filter(Boolean);
  entry.favorite_group_ids = groups.length ? groups : fallbackGroups;
  return entry;
}

/** Any stored document as a usable favourite index. */
export function readFavoriteIndex(raw: unknown, now: number): FavoritePresetIndex {
  if (!isPlainObject(raw)) return freshIndex(now);
  const groups: FavoriteGroup[] = [];
  for (const g of Array.isArray(raw.groups) ? raw.groups : []) {
    if (!isPlainObject(g) || typeof g.id !== 'string' || typeof g.name !== 'string') continue;
    groups.push({
      id: g.id,
      name: g.name,
      preset_ids: texts(g.preset_ids).filter(Boolean),
      created_at: num(g.created_at) ?? now,
      updated_at: num(g.updated_at) ?? now,
    });
  }
  if (groups.length === 0) return { ...freshIndex(now), presets: readPresets(raw.presets, ['default']) };
  const wanted = text(raw.default_group_id) || 'default';
  const defaultGroup = groups.find((g) => g.id === wanted) ?? groups[0];
  return {
    schema_version: 1,
    default_group_id: defaultGroup.id,
    groups,
    presets: readPresets(raw.presets, [defaultGroup.id]),
  };
}

function readPresets(raw: unknown, fallbackGroups: string[]): PresetIndexEntry[] {
  return (Array.isArray(raw) ? raw : [])
    .map((entry) => readEntry(entry, fallbackGroups))
    .filter((entry): entry is PresetIndexEntry => entry !== null);
}

/** The older local form: a list of ids in the default group. */
export function favoriteIndexFromIds(ids: unknown, now: number): FavoritePresetIndex {
  const index = freshIndex(now);
  for (const id of texts(ids).filter(Boolean)) {
    if (index.groups[0].preset_ids.includes(id)) continue;
    index.groups[0].preset_ids.push(id);
    index.presets.push({ ...readEntry({ preset_id: id }, ['default'])! });
  }
  return index;
}

export function isFavorite(index: FavoritePresetIndex, key: string): boolean {
  return index.presets.some((entry) => entry.preset_id === key);
}

export function removeFavorite(index: FavoritePresetIndex, key: string, now: number): FavoritePresetIndex {
  return {
    ...index,
    groups: index.groups.map((g) =>
      g.preset_ids.includes(key) ? { ...g, preset_ids: g.preset_ids.filter((id) => id !== key), updated_at: now } : g,
    ),
    presets: index.presets.filter((entry) => entry.preset_id !== key),
  };
}

/** Adds to the default group, or merges into the entry of that key (which keeps its groups). */
export function addFavorite(
  index: FavoritePresetIndex,
  item: PresetItem,
  folder: string | undefined,
  now: number,
): FavoritePresetIndex {
  const base = index.groups.length ? index : freshIndex(now);
  const groupId = base.default_group_id;
  const entry = presetIndexEntry(item, folder);
  const existing = base.presets.find((e) => e.preset_id === item.key);
  const presets = existing
    ? base.presets.map((e) =>
        e.preset_id === item.key
          ? { ...e, ...entry, preset_path: entry.preset_path ?? e.preset_path, favorite_group_ids: e.favorite_group_ids }
          : e,
      )
    : [...base.presets, { ...entry, favorite_group_ids: [groupId] }];
  const groups = base.groups.map((g) =>
    g.id === groupId && !g.preset_ids.includes(item.key)
      ? { ...g, preset_ids: [...g.preset_ids, item.key], updated_at: now }
      : g,
  );
  return { ...base, groups, presets };
}

/** A favourite entry as a grid item; a current list item of the same key wins, with the favourite's own paths. */
export function favoriteItem(entry: PresetIndexEntry, current: PresetItem | undefined): PresetItem {
  const colon = entry.preset_id.indexOf(':');
  const prefix = colon >= 0 ? entry.preset_id.slice(0, colon) : '';
  const rest = colon >= 0 ? entry.preset_id.slice(colon + 1) : entry.preset_id;
  const source: PresetSource = prefix === 'local' ? 'local' : prefix === 'builtin' ? 'builtin' : 'online';
  const fromEntry: PresetItem = {
    key: entry.preset_id,
    source,
    id: rest,
    name: entry.name,
    folderName: rest,
    folderPath: entry.preset_path,
    category: '我的收藏',
    categoryIds: entry.category_ids,
    tags: entry.tags,
    filterTags: entry.tags,
    status: source,
    coverPath: entry.cover_path,
    previewPath: entry.preview_path,
    aiEditingReady: entry.ai_editing_ready,
    subtitlePosition: entry.subtitle_position,
    subtitleStyleType: entry.subtitle_style_type,
    orientation: entry.orientation,
    analysis: { slot_count: entry.slot_count, slot_max_chars: entry.slot_max_chars, duration_ms: entry.duration_ms },
  };
  if (!current) return fromEntry;
  return {
    ...current,
    folderPath: entry.preset_path || current.folderPath,
    coverPath: entry.cover_path || current.coverPath,
    previewPath: entry.preview_path || current.previewPath,
    tags: entry.tags.length ? entry.tags : current.tags,
    aiEditingReady: entry.ai_editing_ready || current.aiEditingReady,
    analysis: { ...fromEntry.analysis, ...current.analysis },
  };
}

/** After a cache rescan: an online favourite whose cached folder is gone loses its paths. */
export function dropVanishedFolders(index: FavoritePresetIndex, cached: ReadonlySet<string>): FavoritePresetIndex {
  let changed = false;
  const presets = index.presets.map((entry) => {
    if (entry.preset_id.startsWith('local:') || entry.preset_id.startsWith('builtin:')) return entry;
    if (!entry.preset_path || !isPresetCacheFolder(entry.preset_path) || cached.has(entry.preset_path)) return entry;
    changed = true;
    const next = { ...entry, cover_path: null, preview_path: null };
    delete next.preset_path;
    return next;
  });
  return changed ? { ...index, presets } : index;
}
