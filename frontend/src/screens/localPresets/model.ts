// The preset records the native scans answer, and what the local presets
// screen derives from them: the sort, the tag filter, the import summary.
import type { Bridge } from '../../bridge';

export interface PresetCategory {
  id: string;
  name: string;
  parent_id: string | null;
}

export interface PresetAnalysis {
  slot_count?: number;
  slot_max_chars?: number[];
  duration_ms?: number;
  suggest_duration_ms?: number;
  orientation?: string;
  style_tags?: string[];
  subtitle_position?: string;
}

export interface PresetListEntry {
  id: string | null;
  name: string;
  folder_name: string;
  folder_path: string;
  category_id: string | null;
  category_name: string | null;
  cover_path: string | null;
  preview_path: string | null;
  manifest_path: string | null;
  updated_at: number | null;
  tags: string[];
  orientation: string | null;
  analysis: PresetAnalysis;
  sort_order: number | null;
}

export interface PresetScanReply {
  preset_dir: string;
  store_path: string;
  exists: boolean;
  categories: PresetCategory[];
  presets: PresetListEntry[];
  warnings: string[];
}

export interface PresetInstallResult {
  installed: boolean;
  message: string;
  target_path: string;
  cache_path: string | null;
  backup_path: string | null;
}

export interface PathActionResult {
  source_path: string;
  ok: boolean;
  message: string;
  target_path: string | null;
}

export type PresetSort = 'default' | 'name' | 'updated';

export const SORT_LABELS: Record<PresetSort, string> = {
  default: '默认排序',
  name: '按名称',
  updated: '最近更新',
};

/** A stable key for one preset of one list. */
export function presetKey(source: 'local' | 'builtin', entry: PresetListEntry): string {
  return `${source}:${entry.folder_name}`;
}

/** The scan's own order, by name, or newest first (unknown times last); ties keep the scan order. */
export function sortPresets(entries: readonly PresetListEntry[], sort: PresetSort): PresetListEntry[] {
  const indexed = entries.map((entry, index) => ({ entry, index }));
  if (sort === 'name') {
    indexed.sort((a, b) => a.entry.name.localeCompare(b.entry.name, 'zh-CN') || a.index - b.index);
  } else if (sort === 'updated') {
    indexed.sort((a, b) => (b.entry.updated_at ?? -1) - (a.entry.updated_at ?? -1) || a.index - b.index);
  }
  return indexed.map((item) => item.entry);
}

/** Tags of the listed presets: their own tags and the analysis' style tags, each once, in first-seen order. */
export function presetTags(entries: readonly PresetListEntry[]): string[] {
  const seen = new Set<string>();
  for (const entry of entries) {
    for (const tag of [...entry.tags, ...(entry.analysis?.style_tags ?? [])]) {
      if (tag.trim()) seen.add(tag);
    }
  }
  return [...seen];
}

/** Presets that carry every chosen tag. */
export function filterByTags(entries: readonly PresetListEntry[], chosen: ReadonlySet<string>): PresetListEntry[] {
  if (chosen.size === 0) return [...entries];
  return entries.filter((entry) => {
    const tags = new Set([...entry.tags, ...(entry.analysis?.style_tags ?? [])]);
    return [...chosen].every((tag) => tags.has(tag));
  });
}

/**
 * The title-bar search of the local presets: the query, lower-cased, occurs in
 * the name, category, folder name and tags joined by spaces.
 */
export function matchesPresetQuery(preset: PresetListEntry, query: string): boolean {
  const wanted = query.trim().toLowerCase();
  if (!wanted) return true;
  const text = [preset.name, preset.category_name ?? '', preset.folder_name, ...preset.tags].join(' ').toLowerCase();
  return text.includes(wanted);
}

/** The line shown after an import: the count when any preset went in, else the first failure. */
export function importSummary(results: readonly PathActionResult[]): { ok: boolean; text: string } {
  const installed = results.filter((result) => result.ok).length;
  if (installed > 0) return { ok: true, text: `已导入 ${installed} 个预设。` };
  return { ok: false, text: results[0]?.message || '没有导入成功的预设。' };
}

/** Imports preset folders and ZIP packages into JianyingPro: every path's result and the line to show. */
export async function installImportedPresets(
  bridge: Pick<Bridge, 'invoke'>,
  paths: string[],
  customDir: string | null,
): Promise<{ results: PathActionResult[]; summary: { ok: boolean; text: string } }> {
  const reply = await bridge.invoke<unknown>('install_imported_presets', { paths, customDir });
  const results = Array.isArray(reply) ? (reply as PathActionResult[]) : [];
  return { results, summary: importSummary(results) };
}

/** The custom folder to save after a scan at start: the folder actually found, when it differs. */
export function foundPresetDir(setting: string, reply: PresetScanReply): string | null {
  const wanted = setting.trim();
  if (!wanted || !reply.exists || !reply.preset_dir || reply.preset_dir === wanted) return null;
  return reply.preset_dir;
}
