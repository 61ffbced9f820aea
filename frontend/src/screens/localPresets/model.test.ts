import { describe, expect, it } from 'vitest';
import { filterByTags, presetTags, sortPresets } from './model';
import type { PresetListEntry } from '../presets/records';

function entry(name: string, extra: Partial<PresetListEntry> = {}): PresetListEntry {
  return {
    id: null,
    name,
    folder_name: name,
    folder_path: `/p/${name}`,
    category_id: null,
    category_name: null,
    cover_path: null,
    preview_path: null,
    manifest_path: null,
    updated_at: null,
    tags: [],
    orientation: null,
    analysis: {},
    sort_order: null,
    ...extra,
  };
}

describe('local preset list', () => {
  const list = [
    entry('b', { updated_at: 20, tags: ['口播'] }),
    entry('a', { updated_at: null, analysis: { style_tags: ['字幕预设', '短字幕'] } }),
    entry('c', { updated_at: 30, tags: ['口播', '标题'], analysis: { style_tags: ['字幕预设'] } }),
    entry('a2', { updated_at: 20 }),
  ];

  it.each([
    ['default', ['b', 'a', 'c', 'a2']],
    ['name', ['a', 'a2', 'b', 'c']],
    ['updated', ['c', 'b', 'a2', 'a']],
  ] as const)('sorts %s', (sort, names) => {
    expect(sortPresets(list, sort).map((e) => e.name)).toEqual(names);
  });

  it('offers the tags of the listed presets and keeps presets holding every chosen one', () => {
    expect(presetTags(list)).toEqual(['口播', '字幕预设', '短字幕', '标题']);
    expect(filterByTags(list, new Set(['口播'])).map((e) => e.name)).toEqual(['b', 'c']);
    expect(filterByTags(list, new Set(['口播', '字幕预设'])).map((e) => e.name)).toEqual(['c']);
    expect(filterByTags(list, new Set()).length).toBe(4);
  });
});
