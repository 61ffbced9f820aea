// What the local presets screen derives from the native scans: the sort, the
// tag filter and the title-bar search.
import type { PresetListEntry } from '../presets/records';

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
