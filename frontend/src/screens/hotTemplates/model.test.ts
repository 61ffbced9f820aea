import { afterEach, describe, expect, it } from 'vitest';
import {
  CACHE_KEY,
  CACHE_TTL_MS,
  cacheKey,
  cardTags,
  hasMorePages,
  mergeBySlug,
  parseHotTemplateList,
  readCachedList,
  readInstallMap,
  refreshInstallMap,
  templateFolderName,
  templateMusicNames,
  writeCachedList,
  type HotTemplateItem,
} from './model';

afterEach(() => window.localStorage.clear());

const item = (slug: string, fields: Record<string, unknown> = {}): HotTemplateItem => ({ slug, name: slug, ...fields });

describe('hot template model', () => {
  it('lists the template music names once, without ids or blank names', () => {
    expect(
      templateMusicNames([
        { name: ' 夏日 ', music_id: '123' },
        { name: 'ABC', music_id: 'abc' },
        { name: '无编号', music_id: '0', resource_id: '' },
        { name: '夏日', resource_id: '9' },
        { name: '  ', music_id: '5' },
        { name: '雨天', resource_id: 77 },
        'not an object',
      ]),
    ).toEqual(['夏日', '雨天']);
    expect(templateMusicNames(null)).toEqual([]);
  });

  it('shows text tags without count tags, each once, the first four', () => {
    expect(cardTags(['文字：3段', '文字', ' 素材 2 个', '美食', '美食 ', '', 5, '旅行', '文字3', 'A', 'B', 'C'])).toEqual([
      '文字',
      '美食',
      '旅行',
      'A',
    ]);
    // A local card's badge reads 本地模板: the tag of the same words is not shown twice.
    expect(cardTags(['本地模板', '美食'], '本地模板')).toEqual(['美食']);
  });

  it('merges pages by slug: first place, later data', () => {
    const merged = mergeBySlug([item('a'), item('b', { name: 'old' })], [item('b', { name: 'new' }), item('c')]);
    expect(merged.map((i) => `${i.slug}:${i.name}`)).toEqual(['a:a', 'b:new', 'c:c']);
  });

  it('reads a list reply and drops download addresses and items without a slug', () => {
    const list = parseHotTemplateList({
      templates: [{ slug: 'a', name: 'A', download_url: 'x', zipUrl: 'y', cover_url: 'c' }, { name: 'no slug' }],
      pagination: { page: 2, total: 120 },
      category_options: [{ id: 'food', name: '美食' }, { name: 'no id' }],
    });
    expect(list.templates).toEqual([{ slug: 'a', name: 'A', cover_url: 'c' }]);
    expect(list.pagination).toEqual({ page: 2, total: 120 });
    expect(list.category_options).toEqual([{ id: 'food', name: '美食' }]);
    expect(hasMorePages(2, 120)).toBe(true);
    expect(hasMorePages(3, 150)).toBe(false);
  });

  it('keeps a page cache per category for 30 minutes', () => {
    const key = cacheKey('food');
    expect(key).toBe('["v3","food","",50]');
    const data = parseHotTemplateList({ templates: [{ slug: 'a' }], pagination: { page: 1, total: 1 } });
    writeCachedList(key, data, 1000);
    expect(readCachedList(key, 1000 + CACHE_TTL_MS)?.templates[0].slug).toBe('a');
    expect(readCachedList(key, 1001 + CACHE_TTL_MS)).toBeNull();
    expect(readCachedList(cacheKey(''), 1000)).toBeNull();
    window.localStorage.setItem(CACHE_KEY, 'not json');
    expect(readCachedList(key, 1000)).toBeNull();
  });

  it('installs under the configured slug and refreshes install facts from the cache scan', () => {
    const configured = item('online-a', { template_config: { template_slug: ' local-a ', template_name: 'n' } });
    expect(templateFolderName(configured)).toBe('local-a');
    expect(templateFolderName(item('b', { template_config: { template_name: ' 名 ' } }))).toBe('名');
    const map = refreshInstallMap({ 'online-a': { toolDir: '/kit' } }, [configured, item('b')], {
      'local-a': { template_path: '/cache/local-a', config_path: '/cache/local-a/local-a.template.json' },
      b: { template_path: '' },
    });
    expect(map).toEqual({
      'online-a': {
        toolDir: '/kit',
        templatePath: '/cache/local-a',
        configPath: '/cache/local-a/local-a.template.json',
        templateKind: undefined,
      },
    });
    window.localStorage.setItem('korrindo.hotTemplateInstallPaths', JSON.stringify({ old: '/path', bad: 5 }));
    expect(readInstallMap()).toEqual({ old: { templatePath: '/path' } });
  });
});
