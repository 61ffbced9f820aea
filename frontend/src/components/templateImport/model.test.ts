import { describe, expect, it } from 'vitest';
import {
  checkKeySubtitleResults,
  cleanSubmittedPaths,
  dropSignature,
  failedCall,
  fileUrlToPath,
  localListWarnings,
  pathsFromDrop,
  resultMark,
  resultSummary,
} from './model';

describe('submitted paths', () => {
  it.each([
    [['  /a/p.zip ', '"/a/p.zip"', '', '  '], ['/a/p.zip']],
    [['C:\\Presets\\A', 'c:/presets/a', 'D:/x'], ['C:\\Presets\\A', 'D:/x']],
    // Letter case counts on paths without a drive.
    [['/a/B', '/a/b'], ['/a/B', '/a/b']],
    [['" /q/x "'], ['/q/x']],
  ])('%j becomes %j', (input, expected) => {
    expect(cleanSubmittedPaths(input)).toEqual(expected);
  });
});

describe('dropped addresses', () => {
  it.each([
    ['file:///home/u/%E9%A2%84%E8%AE%BE.zip', '/home/u/预设.zip'],
    ['file:///C:/Users/u/a.zip', 'C:/Users/u/a.zip'],
    ['file://server/share/a.zip', '//server/share/a.zip'],
    ['/plain/path', '/plain/path'],
  ])('%s is read as %s', (text, path) => {
    expect(fileUrlToPath(text)).toBe(path);
  });

  it('takes the files, then the non-comment lines of the texts', () => {
    expect(pathsFromDrop(['/f/1.zip'], '# comment\r\nfile:///f/2.zip\n\n', '/f/3')).toEqual(['/f/1.zip', '/f/2.zip', '/f/3']);
  });

  it('sees the same drop in another order as the same', () => {
    expect(dropSignature(['C:\\A.zip', '/b'])).toBe(dropSignature(['/b', 'c:/a.zip']));
    expect(dropSignature(['/a'])).not.toBe(dropSignature(['/a', '/b']));
  });
});

describe('results', () => {
  const results = [
    { source_path: '/a', ok: true, warnings: [] },
    { source_path: '/b', ok: true, warnings: ['缺一张图'] },
    { source_path: '/c', ok: false, message: '主草稿 JSON 必须为对象。' },
  ];

  it('sums successes, failures and warnings', () => {
    expect(resultSummary(results)).toBe('成功 2 个 · 失败 1 个 · 有提示 1 个');
    expect(resultSummary(results.slice(0, 1))).toBe('成功 1 个 · 失败 0 个');
    expect(results.map(resultMark)).toEqual(['成功', '已添加 · 有提示', '失败']);
  });

  it('names every path of a failed call', () => {
    expect(failedCall(['/a', '/b'], '模板导入锁不可用。')).toEqual([
      { source_path: '/a、/b', ok: false, message: '模板导入锁不可用。' },
    ]);
  });
});

describe('key-subtitle results', () => {
  it('turns a success without its folder or analysis into a failure', () => {
    const checked = checkKeySubtitleResults([
      { source_path: '/a', ok: true, preset_path: '/ai/a', analysis: { slot_count: 1 } },
      { source_path: '/b', ok: true, preset_path: '/ai/b' },
      { source_path: '/c', ok: true, analysis: {} },
      { source_path: '/d', ok: false, message: '预设名称无效。' },
    ]);
    expect(checked.map((result) => [result.ok, result.message])).toEqual([
      [true, undefined],
      [false, '未取得有效的预设目录或分析结果，请重新添加。'],
      [false, '未取得有效的预设目录或分析结果，请重新添加。'],
      [false, '预设名称无效。'],
    ]);
  });
});

describe('local list warnings', () => {
  it('joins the texts of a reply and ignores what is no text', () => {
    expect(localListWarnings({ templates: [], warnings: ['本地模板索引缺失，已按模板目录重建（2 个模板）', 3, ''] })).toBe(
      '本地模板索引缺失，已按模板目录重建（2 个模板）',
    );
    expect(localListWarnings({ templates: [], warnings: ['甲', '乙'] })).toBe('甲；乙');
    expect(localListWarnings({ templates: [] })).toBe('');
    expect(localListWarnings(null)).toBe('');
  });
});
