import { beforeEach, describe, expect, it } from 'vitest';
import {
  clampedScroll,
  clipQuery,
  continueLibrary,
  durationText,
  EmbeddingCache,
  embeddingRequestBody,
  hoverCardLines,
  hoverCardPosition,
  matchingSearches,
  movedFarEnough,
  pageAfterTotal,
  previewFrame,
  previewRatio,
  queryEmbeddingOf,
  readRecentSearches,
  RECENT_SEARCHES_KEY,
  rememberSearch,
  searchRequestId,
  type QueryEmbedding,
} from './browser';

describe('search request', () => {
  it('cuts a pasted query at 500 characters, counting code points', () => {
    const long = '海'.repeat(501);
    expect(Array.from(clipQuery(long))).toHaveLength(500);
    const emoji = '🎉'.repeat(501);
    expect(clipQuery(emoji)).toBe('🎉'.repeat(500));
    expect(clipQuery('short')).toBe('short');
  });

  it('moves past-the-end pages to the last page', () => {
    const cases: [number, number, number | null][] = [
      [2, 24, 1], // the only material of page 2 was deleted
      [3, 49, null],
      [3, 48, 2],
      [5, 0, 1],
      [1, 0, null],
    ];
    for (const [page, total, expected] of cases) expect(pageAfterTotal(page, total), `${page}/${total}`).toBe(expected);
  });

  it('asks the service for one item and takes only a usable vector', () => {
    expect(searchRequestId(1700000000123, () => 0.5)).toBe('sucai-search-1700000000123-80000000');
    expect(embeddingRequestBody('海边', 'r')).toEqual({
      request_id: 'r',
      purpose: 'script_query',
      items: [{ id: 'manual-search', text: '海边' }],
    });
    const good = { provider: 'p', model: 'm', embeddings: [{ id: 'x', embedding: [9] }, { id: 'manual-search', embedding: [1, 0.5] }] };
    expect(queryEmbeddingOf(good)).toEqual({ vector: [1, 0.5], provider: 'p', model: 'm' });
    const bad: unknown[] = [
      null,
      { ...good, provider: '' },
      { ...good, model: 3 },
      { ...good, embeddings: [{ id: 'manual-search', embedding: [] }] },
      { ...good, embeddings: [{ id: 'manual-search', embedding: [1, 'x'] }] },
      { ...good, embeddings: [{ id: 'manual-search', embedding: [1, Infinity] }] },
      { ...good, embeddings: [{ id: 'other', embedding: [1] }] },
    ];
    for (const answer of bad) expect(() => queryEmbeddingOf(answer), JSON.stringify(answer)).toThrow('搜索向量暂不可用。');
  });
});

describe('query vector cache', () => {
  const vector = (n: number): QueryEmbedding => ({ vector: [n], provider: 'p', model: 'm' });

  it('keeps 32 entries per token, drops the oldest and forgets failures', async () => {
    const cache = new EmbeddingCache();
    let calls = 0;
    const fetch = (n: number) => () => {
      calls += 1;
      return Promise.resolve(vector(n));
    };
    for (let i = 0; i < 33; i += 1) await cache.get('t', `q${i}`, fetch(i));
    expect(cache.size).toBe(32);
    expect(await cache.get('t', 'q32', fetch(-1))).toEqual(vector(32));
    expect(calls).toBe(33);
    await cache.get('t', 'q0', fetch(0)); // dropped as the oldest: asked again
    expect(calls).toBe(34);

    await expect(cache.get('t', 'bad', () => Promise.reject(new Error('down')))).rejects.toThrow('down');
    expect(await cache.get('t', 'bad', fetch(7))).toEqual(vector(7));

    await cache.get('other', 'q5', fetch(5));
    expect(cache.size).toBe(1);
  });
});

describe('recent searches', () => {
  beforeEach(() => sessionStorage.clear());

  it('keeps ten distinct texts, newest first, and ignores what is not a list of texts', () => {
    for (let i = 0; i < 12; i += 1) rememberSearch(`q${i}`);
    rememberSearch('q5');
    const list = readRecentSearches();
    expect(list).toHaveLength(10);
    expect(list.slice(0, 3)).toEqual(['q5', 'q11', 'q10']);
    expect(matchingSearches(list, ' Q1 ')).toEqual(['q11', 'q10']);

    const stored: [string, string[]][] = [
      ['{"a":1}', []],
      ['not json', []],
      [JSON.stringify(['a', 'a', '', 7, 'b', '海'.repeat(501)]), ['a', 'b']],
      [JSON.stringify(['x'.repeat(100_001)]), []],
    ];
    for (const [raw, expected] of stored) {
      sessionStorage.setItem(RECENT_SEARCHES_KEY, raw);
      expect(readRecentSearches(), raw.slice(0, 30)).toEqual(expected);
    }
  });
});

describe('preview and drag', () => {
  it('sizes the frame from the media, the record, else the orientation', () => {
    expect(previewRatio({ width: 1920, height: 1080 }, { width: 100, height: 200 })).toBe(0.5);
    expect(previewRatio({ width: 1920, height: 1080 })).toBeCloseTo(16 / 9);
    expect(previewRatio({ orientation: 'landscape' })).toBeCloseTo(16 / 9);
    expect(previewRatio({ orientation: 'portrait' })).toBeCloseTo(9 / 16);
    // Wide window: the width bound; short window: the height bound.
    expect(previewFrame(16 / 9, 1280, 900)).toEqual({ width: 582, height: 582 / (16 / 9), dialogWidth: 600 });
    const tall = previewFrame(9 / 16, 1280, 500);
    expect(tall.height).toBeCloseTo(500 - 24 - 18 - 28 - 6);
  });

  it('starts a drag only from 6 px away', () => {
    expect(movedFarEnough({ x: 0, y: 0 }, { x: 3, y: 4 })).toBe(false);
    expect(movedFarEnough({ x: 0, y: 0 }, { x: 5, y: 0 })).toBe(false);
    expect(movedFarEnough({ x: 0, y: 0 }, { x: 6, y: 0 })).toBe(true);
  });

  it('formats durations and picks the library a continued job runs on', () => {
    expect([null, 0.2, 59.6, 61, 3600].map(durationText)).toEqual(['', '0:01', '1:00', '1:01', '60:00']);
    const job = { status: 'stopped', total: 1, processed: 0, generated: 0, skipped: 0, failed: 0 };
    expect(continueLibrary({ ...job, library_id: null }, 'lib_1', 'lib_2')).toBeNull();
    expect(continueLibrary({ ...job, library_id: 'lib_9' }, 'lib_1', null)).toBe('lib_9');
    expect(continueLibrary(job, null, 'lib_2')).toBe('lib_2');
    expect(continueLibrary(null, undefined, undefined)).toBeNull();
  });
});

describe('hover card', () => {
  const view = { width: 800, height: 600 };
  const card = { width: 200, height: 100 };
  it.each([
    ['right of and below the pointer', { x: 100, y: 100 }, { left: 112, top: 116 }],
    ['above the pointer without room below', { x: 100, y: 500 }, { left: 112, top: 384 }],
    ['inside the right edge', { x: 780, y: 100 }, { left: 592, top: 116 }],
  ])('sits %s', (_, pointer, want) => {
    expect(hoverCardPosition(pointer, card, view)).toEqual(want);
  });
  it('stays 8 px below the top when there is room on neither side', () => {
    expect(hoverCardPosition({ x: 100, y: 60 }, card, { width: 800, height: 150 })).toEqual({ left: 112, top: 8 });
  });
  it('stays 8 px inside a window smaller than the card', () => {
    expect(hoverCardPosition({ x: 50, y: 50 }, { width: 300, height: 300 }, { width: 200, height: 200 })).toEqual({ left: 8, top: 8 });
  });

  it('lists the name, library and description, and the keywords where asked', () => {
    const m = { id: 'm', library_id: 'l', file_name: 'a.mp4', path: '', type: 'video', summary: '', keywords_json: '["海","日落"]', analysis_status: '', embedding_status: '' };
    expect(hoverCardLines(m, false)).toEqual(['a.mp4', '描述：暂无描述']);
    expect(hoverCardLines({ ...m, library_name: '旅行', summary: ' 海边 ' }, true)).toEqual(['a.mp4', '素材库：旅行', '描述：海边', '关键词：海、日落']);
    expect(hoverCardLines({ ...m, keywords_json: '[]' }, true).at(-1)).toBe('关键词：暂无关键词');
  });
});

describe('scroll restore', () => {
  it.each([
    [300, 2000, 500, 300],
    [1800, 1200, 500, 700],
    [400, 300, 500, 0],
  ])('puts back %i within content %i high in a %i view', (saved, height, client, want) => {
    expect(clampedScroll(saved, height, client)).toBe(want);
  });
});
