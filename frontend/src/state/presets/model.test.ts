import { describe, expect, it } from 'vitest';
import {
  addFavorite,
  dropVanishedFolders,
  favoriteIndexFromIds,
  favoriteItem,
  isPresetCacheFolder,
  listedItem,
  localisePaths,
  onlineItem,
  readFavoriteIndex,
  removeFavorite,
  styleLevel,
  visiblePresets,
  type PresetItem,
  type VisibleOptions,
} from './model';
import type { PresetListEntry } from './records';

const names = new Map([['cat-a', '分类甲']]);

function item(raw: Record<string, unknown>): PresetItem {
  const mapped = onlineItem({ id: 'x', slug: 'x', ...raw }, names);
  if (!mapped) throw new Error('not mapped');
  return mapped;
}

describe('online items', () => {
  it('maps service records, camel-case spellings included, and drops drafts', () => {
    const mapped = item({
      id: 7,
      slug: 'slug-7',
      name: '',
      categoryIds: [' cat-b ', 'cat-a', 'cat-a', ''],
      tags: ['花字', '竖屏', '上新'],
      coverUrl: 'https://c/x.png',
      sizeBytes: 10,
      aiEditingReady: true,
      published_at: '2026-01-02T00:00:00Z',
      manifestJson: JSON.stringify({ analysis: { subtitle_position: 'bottom', slot_count: 2 } }),
    });
    expect(mapped).toMatchObject({
      key: 'online:7',
      name: 'slug-7',
      folderName: 'slug-7',
      categoryIds: ['cat-b', 'cat-a'],
      category: '分类甲',
      tags: ['花字', '上新'],
      filterTags: ['花字', '竖屏', '上新'],
      status: 'update',
      coverPath: 'https://c/x.png',
      sizeBytes: 10,
      downloadCount: 0,
      aiEditingReady: true,
      subtitlePosition: 'bottom',
      subtitleStyleType: 'unspecified',
      updatedAt: Date.parse('2026-01-02T00:00:00Z') / 1000,
    });
    expect(mapped.analysis?.slot_count).toBe(2);
    expect(onlineItem({ id: 'd', status: 'draft' }, names)).toBeNull();
    expect(onlineItem({ name: 'no key' }, names)).toBeNull();
    expect(item({ category_ids: [] }).categoryIds).toEqual(['default']);
  });

  it.each([
    ['字幕 02', [], '02'],
    ['A0312', [], undefined],
    ['标题', ['强重点'], '03'],
    ['口播 01', ['强调'], '02'],
    ['默认字幕', [], '01'],
    ['x', ['普通'], undefined],
  ])('style level of %s %j is %s', (name, tags, level) => {
    expect(styleLevel(name, tags)).toBe(level);
  });
});

describe('visible presets', () => {
  const list: PresetItem[] = [
    item({ id: 'o1', name: '乙 10', tags: ['口播'], download_count: 5, published_at: 100 }),
    item({ id: 'o2', name: '乙 9', tags: ['花字'], download_count: 9, published_at: 300, ai_editing_ready: true }),
    item({ id: 'o3', name: '甲', tags: ['花字'], download_count: 5, published_at: 200 }),
    { ...item({ id: 'b1', name: '内置一' }), key: 'builtin:b1', source: 'builtin' },
    { ...item({ id: 'l1', name: '本地一' }), key: 'local:l1', source: 'local' },
  ];
  const keys = (shown: PresetItem[]) => shown.map((p) => p.key);
  const base: VisibleOptions = { tab: 'online', filter: 'all', tags: new Set<string>(), query: '', sort: 'recommended' };

  it.each([
    [{}, ['online:o1', 'online:o2', 'online:o3', 'builtin:b1']],
    [{ filter: 'default' }, ['builtin:b1']],
    [{ filter: 'ai' }, ['online:o2']],
    [{ tab: 'local' }, ['local:l1']],
    [{ tab: 'favorites' }, ['online:o1', 'online:o2', 'online:o3', 'builtin:b1', 'local:l1']],
    [{ tags: new Set(['花字']) }, ['online:o2', 'online:o3']],
    [{ query: ' 乙 ' }, ['online:o1', 'online:o2']],
    [{ sort: 'latest' }, ['online:o2', 'online:o3', 'online:o1', 'builtin:b1']],
    [{ sort: 'hot' }, ['online:o2', 'online:o3', 'online:o1', 'builtin:b1']],
  ] as [Partial<VisibleOptions>, string[]][])('%j', (options, expected) => {
    expect(keys(visiblePresets(list, { ...base, ...options }))).toEqual(expected);
  });

  it('sorts names with numbers in their order', () => {
    expect(keys(visiblePresets(list.slice(0, 2), { ...base, sort: 'name' }))).toEqual(['online:o2', 'online:o1']);
  });
});

describe('listed presets', () => {
  const entry = (tags: string[], styleTags?: string[]) =>
    ({ id: 'p', name: '预设', folder_name: 'p', folder_path: '/jy/p', category_id: null, category_name: null, cover_path: null,
      preview_path: null, manifest_path: null, updated_at: null, tags, orientation: null, sort_order: null,
      analysis: styleTags ? { slot_count: 1, style_tags: styleTags } : null }) as unknown as PresetListEntry;

  it.each([
    ['its own tags', entry(['口播'], ['字幕预设']), ['口播']],
    ['the analysis\'s style tags when it has none', entry([], ['字幕预设', '有动画', '字幕预设']), ['字幕预设', '有动画']],
    ['nothing without either', entry([]), []],
  ])('are tagged by %s', (_, listed, tags) => {
    for (const source of ['local', 'builtin'] as const) {
      const mapped = listedItem(source, listed);
      expect(mapped.tags).toEqual(tags);
      expect(mapped.filterTags).toEqual(tags);
    }
  });
});

describe('install places', () => {
  it.each([
    ['/home/u/.local/share/com.korrindo.rivano/presets/a', true],
    ['C:\\Users\\u\\AppData\\Local\\com.korrindo.rivano\\presets\\a', true],
    ['/d/com.korrindo.rivano/presets/downloads/a', false],
    ['/d/com.korrindo.rivano/presets/Imports/a', false],
    ['/d/com.korrindo.rivano/ai-presets/a', false],
    ['/d/com.korrindo.rivano/presets', false],
  ])('%s counts: %s', (path, counts) => {
    expect(isPresetCacheFolder(path)).toBe(counts);
  });

  it('points web covers and previews into the installed folder', () => {
    const online = item({ slug: 'slug', cover_url: 'https://c/x.png', preview_url: '/local/p.mp4' });
    expect(localisePaths(online, 'C:\\d\\presets\\slug\\')).toMatchObject({
      folderPath: 'C:\\d\\presets\\slug\\',
      coverPath: 'C:\\d\\presets\\slug\\slug.jpeg',
      previewPath: '/local/p.mp4',
    });
  });
});

describe('favourite index', () => {
  it('reads any stored document into a usable index', () => {
    expect(readFavoriteIndex([1], 5)).toEqual({
      schema_version: 1,
      default_group_id: 'default',
      groups: [{ id: 'default', name: '默认收藏', preset_ids: [], created_at: 5, updated_at: 5 }],
      presets: [],
    });
    const read = readFavoriteIndex(
      {
        default_group_id: 'missing',
        groups: [{ id: 'g', name: '我的', preset_ids: ['online:a', ''] }, { id: 3 }],
        presets: [{ preset_id: 'online:a', slot_count: '2', slot_max_chars: [8, 0, '6'] }, { preset_id: '' }],
      },
      9,
    );
    expect(read.default_group_id).toBe('g');
    expect(read.groups).toEqual([{ id: 'g', name: '我的', preset_ids: ['online:a'], created_at: 9, updated_at: 9 }]);
    expect(read.presets).toHaveLength(1);
    expect(read.presets[0]).toMatchObject({ name: 'online:a', slot_count: 2, slot_max_chars: [8, 6], favorite_group_ids: ['g'] });
    expect(favoriteIndexFromIds(['online:a', 'online:a', 3], 1).groups[0].preset_ids).toEqual(['online:a']);
  });

  it('adds, merges, removes and forgets vanished cache folders', () => {
    const cache = '/d/com.korrindo.rivano/presets/a';
    const online = item({ id: 'a', slug: 'a', name: '甲' });
    let index = addFavorite(readFavoriteIndex(null, 1), online, cache, 2);
    index = addFavorite(index, { ...online, name: '甲二' }, undefined, 3);
    expect(index.groups[0].preset_ids).toEqual(['online:a']);
    expect(index.presets).toHaveLength(1);
    expect(index.presets[0]).toMatchObject({ name: '甲二', preset_path: cache, favorite_group_ids: ['default'] });
    expect(favoriteItem(index.presets[0], undefined)).toMatchObject({ source: 'online', id: 'a', category: '我的收藏' });

    expect(dropVanishedFolders(index, new Set([cache]))).toBe(index);
    const dropped = dropVanishedFolders(index, new Set());
    expect(dropped.presets[0].preset_path).toBeUndefined();
    expect(dropped.presets[0].cover_path).toBeNull();

    const removed = removeFavorite(index, 'online:a', 4);
    expect(removed.presets).toEqual([]);
    expect(removed.groups[0]).toMatchObject({ preset_ids: [], updated_at: 4 });
  });
});
