import { describe, expect, it } from 'vitest';
import {
  filterByTags,
  foundPresetDir,
  importSummary,
  installImportedPresets,
  presetTags,
  sortPresets,
  type PresetListEntry,
  type PresetScanReply,
} from './model';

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

describe('import summary', () => {
  it.each([
    [[{ ok: true }, { ok: false, message: 'x' }, { ok: true }], true, '已导入 2 个预设。'],
    [[{ ok: false, message: '只支持预设文件夹或 zip 预设包。' }, { ok: false, message: 'y' }], false, '只支持预设文件夹或 zip 预设包。'],
    [[], false, '没有导入成功的预设。'],
  ])('%#', (results, ok, text) => {
    const lines = results.map((r) => ({ source_path: '', target_path: null, message: '', ...r }));
    expect(importSummary(lines)).toEqual({ ok, text });
  });
});

describe('found preset folder', () => {
  const reply = (preset_dir: string, exists: boolean): PresetScanReply => ({
    preset_dir, exists, store_path: '', categories: [], presets: [], warnings: [],
  });
  it.each([
    ['/jy/User Data', reply('/jy/User Data/Presets/Combination/Presets', true), '/jy/User Data/Presets/Combination/Presets'],
    ['/jy/p', reply('/jy/p', true), null],
    [' /jy/p ', reply('/jy/p', true), null],
    ['/jy/none', reply('/jy/none/Combination/Presets', false), null],
    ['', reply('/default', true), null],
  ])('setting %j', (setting, scan, expected) => {
    expect(foundPresetDir(setting, scan)).toBe(expected);
  });
});

describe('installImportedPresets', () => {
  it('reads a reply that is not a list as no results', async () => {
    const calls: unknown[] = [];
    const bridge = {
      invoke: async <T,>(command: string, args?: unknown): Promise<T> => {
        calls.push([command, args]);
        return { unexpected: true } as T;
      },
    };
    const { results, summary } = await installImportedPresets(bridge, ['/p/a.zip'], null);
    expect(calls).toEqual([['install_imported_presets', { paths: ['/p/a.zip'], customDir: null }]]);
    expect(results).toEqual([]);
    expect(summary).toEqual({ ok: false, text: '没有导入成功的预设。' });
  });
});
