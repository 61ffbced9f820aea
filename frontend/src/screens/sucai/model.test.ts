import { beforeEach, describe, expect, it } from 'vitest';
import {
  appendPaths,
  contextLibrary,
  DEFAULT_LIBRARY_KEY,
  droppedPaths,
  libraryStateText,
  MATCHING_POLICY_KEY,
  materialStatusText,
  organisePrompt,
  pruneSelections,
  readMatchingPolicy,
  runBatch,
  splitKeywords,
  SELECTED_LIBRARY_KEY,
  type SucaiDbStatus,
  type SucaiLibrary,
} from './model';

const library = (over: Partial<SucaiLibrary> = {}): SucaiLibrary => ({
  id: 'lib_001',
  name: '旅行',
  root_path: '/m/旅行',
  material_count: 0,
  analyzed_count: 0,
  embedded_count: 0,
  pending_source_count: 0,
  ...over,
});

const status = (libraries: SucaiLibrary[]): SucaiDbStatus => ({ db_path: '/d/tarvo-sucai.db', libraries, collections: [], materials: [] });

beforeEach(() => window.localStorage.clear());

describe('library texts', () => {
  it.each([
    [{ pending_source_count: 12345, material_count: 3 }, '待整理 12,345 个'],
    [{}, '空素材库'],
    [{ material_count: 3, analyzed_count: 1 }, '待理解 2 个'],
    [{ material_count: 3, analyzed_count: 3, embedded_count: 1 }, '待更新索引 2 个'],
    [{ material_count: 3, analyzed_count: 3, embedded_count: 3 }, '已准备好'],
  ])('%j reads %s', (counts, text) => {
    expect(libraryStateText(library(counts))).toBe(text);
  });

  it.each([
    ['completed', 'completed', '已理解 / 可匹配'],
    ['processing', 'failed', '理解中 / 索引失败'],
    ['failed', 'processing', '理解失败 / 索引中'],
    ['pending', 'whatever', '待理解 / 待索引'],
  ])('material %s/%s reads %s', (analysis_status, embedding_status, text) => {
    expect(materialStatusText({ analysis_status, embedding_status })).toBe(text);
  });
});

describe('stored choices', () => {
  it('drops a selection whose library is gone and picks the context library', () => {
    window.localStorage.setItem(SELECTED_LIBRARY_KEY, 'lib_gone');
    window.localStorage.setItem(DEFAULT_LIBRARY_KEY, 'lib_002');
    const held = status([library(), library({ id: 'lib_002', name: 'B' }), library({ id: 'lib_003', name: 'C' })]);
    pruneSelections(held);
    expect(window.localStorage.getItem(SELECTED_LIBRARY_KEY)).toBeNull();
    expect(contextLibrary(held)?.id).toBe('lib_002');
    window.localStorage.removeItem(DEFAULT_LIBRARY_KEY);
    expect(contextLibrary(held)?.id).toBe('lib_003');
    window.localStorage.setItem(SELECTED_LIBRARY_KEY, 'lib_001');
    expect(contextLibrary(held)?.id).toBe('lib_001');
    expect(contextLibrary(status([]))).toBeNull();
  });

  it.each([
    ['{"recent_video_count":7}', { recent_video_count: 10 }],
    ['{"mode":"random","enabled":"yes"}', { mode: 'smart', enabled: true }],
    ['{"mode":"limit","max_usage_count":3,"fallback":"manual","enabled":false}', { mode: 'limit', max_usage_count: 3, fallback: 'manual', enabled: false }],
    ['not json', {}],
    ['[1]', {}],
  ])('reuse policy %s', (stored, expected) => {
    window.localStorage.setItem(MATCHING_POLICY_KEY, stored);
    expect(readMatchingPolicy()).toEqual({
      enabled: true,
      mode: 'smart',
      recent_video_count: 10,
      max_usage_count: 1,
      fallback: 'least_used',
      ...expected,
    });
  });
});

describe('source paths', () => {
  it('reads dropped paths from files, URI lists and text, keeping absolute ones', () => {
    expect(droppedPaths([{ path: '/a/b.mp4' }, { path: '' }], 'file:///ignored', '')).toEqual(['/a/b.mp4']);
    expect(
      droppedPaths([], '# comment\r\nfile:///C:/Media/%E6%97%85.mp4\r\nfile:///home/u/x%20y.mov\r\nhttps://x.test/a.mp4', ''),
    ).toEqual(['C:\\Media\\旅.mp4', '/home/u/x y.mov']);
    expect(droppedPaths([], '', 'relative/a.mp4\n/abs/a.mp4\n/abs/a.mp4\nD:\\x')).toEqual(['/abs/a.mp4', 'D:\\x']);
  });

  it('appends without duplicates', () => {
    expect(appendPaths('/a\n\n /b ', ['/b', '/c', '/c'])).toBe('/a\n/b\n/c');
    expect(appendPaths('', ['/a'])).toBe('/a');
  });

  it('writes the organise prompt with its JSON block', () => {
    const prompt = organisePrompt('/d/agent-context.json', '/d/tarvo-sucai.db', library());
    const lines = prompt.split('\n');
    expect(lines[0]).toBe('请调用 $tarvo-sucai-skill，继续整理当前素材库中未完成的素材。');
    const block = prompt.slice(prompt.indexOf('```json\n') + 8, prompt.lastIndexOf('\n```'));
    expect(JSON.parse(block)).toEqual({
      agent_context_file: '/d/agent-context.json',
      db_path: '/d/tarvo-sucai.db',
      library_id: 'lib_001',
      library_name: '旅行',
    });
    expect(block.split('\n')[1]).toBe('  "agent_context_file": "/d/agent-context.json",');
  });
});

describe('material edits', () => {
  it.each([
    ['海边, 日落，夕阳', ['海边', '日落', '夕阳']],
    ['海边、日落;夕阳；人物', ['海边', '日落', '夕阳', '人物']],
    [' 海边 \r\n\n 日落 ,, ', ['海边', '日落']],
    ['', []],
  ])('splits the keyword field %j', (field, want) => {
    expect(splitKeywords(field)).toEqual(want);
  });

  it('runs a batch one after another and counts failures without stopping', async () => {
    const seen: string[] = [];
    let running = 0;
    const outcome = await runBatch(['a', 'b', 'c'], async (id) => {
      running += 1;
      expect(running).toBe(1);
      seen.push(id);
      await Promise.resolve();
      running -= 1;
      if (id === 'b') throw new Error('删除素材失败：x');
    });
    expect(seen).toEqual(['a', 'b', 'c']);
    expect(outcome).toEqual({ ok: 2, failed: 1 });
  });
});
