import { describe, expect, it } from 'vitest';
import {
  PRESET_DIR_NOT_FOUND,
  presetDirNotFound,
  linuxHelp,
  extensionPackagePath,
  importDropPaths,
  pathsCardReady,
  presetDirSaveDecision,
  reportFolder,
  templateTestInput,
} from './model';

describe('skill extension package path', () => {
  it.each([
    [['/tmp/a.zip'], { path: '/tmp/a.zip' }],
    [['"C:\\pkgs\\Map.ZIP"'], { path: 'C:\\pkgs\\Map.ZIP' }],
    [['# comment\nfile:///tmp/my%20pkg.zip'], { path: '/tmp/my pkg.zip' }],
    [['file://server/share/p.zip'], { path: '\\\\server\\share\\p.zip' }],
    [['C:\\a\\p.zip\nc:/a/P.zip'], { path: 'c:/a/P.zip' }],
    [['/tmp/a.zip', '/tmp/b.zip'], { error: '每次请只拖入一个 ZIP 扩展包。' }],
    [['relative/a.zip'], { error: '无法读取本地文件路径，请使用选择文件按钮。' }],
    [['file://[bad/p.zip'], { error: '无法读取文件路径，请使用选择文件按钮。' }],
    [['# only a comment', '  '], { error: '未能读取拖入文件的路径，请使用选择文件按钮。' }],
    [['/tmp/folder'], { error: '请选择或拖入 ZIP 格式的扩展包。' }],
  ])('%j', (items, expected) => {
    expect(extensionPackagePath(items)).toEqual(expected);
  });
});

describe('import drop paths', () => {
  it('reads files, URI lines and plain text once each', () => {
    expect(importDropPaths(['/a/one'], '#x\nfile:///a/two%20b\n', 'file:///a/two%20b')).toEqual(['/a/one', '/a/two b']);
    expect(importDropPaths([], '', ' "/q/p" \n\n')).toEqual(['/q/p']);
    expect(importDropPaths([], '', 'file:///C:/p/x')).toEqual(['C:/p/x']);
    expect(importDropPaths([], '', '  ')).toEqual([]);
  });
});

describe('preset folder', () => {
  it('stores the located folder and says when it differs', () => {
    expect(presetDirSaveDecision('/jy', { preset_dir: '/jy/Combination/Presets', exists: true })).toEqual({
      save: '/jy/Combination/Presets',
      notice: '已自动定位到剪映组合预设目录，并重新扫描。',
    });
    expect(presetDirSaveDecision('/p', { preset_dir: '/p', exists: true })).toEqual({ save: '/p', notice: '剪映预设目录已保存，已重新扫描。' });
    expect(presetDirSaveDecision('/p', { preset_dir: '', exists: true })).toEqual({ error: PRESET_DIR_NOT_FOUND });
    expect(presetDirSaveDecision('/p', { preset_dir: '/p', exists: false })).toEqual({ error: PRESET_DIR_NOT_FOUND });
  });

  it('names the preset tree in the separators of the machine', () => {
    expect(presetDirNotFound('/')).toBe(
      '未检测到剪映组合预设目录，请选择包含 Combination/Presets 的剪映预设根目录，或直接选择 Combination/Presets。',
    );
    expect(presetDirNotFound('\\')).toContain('Combination\\Presets');
    // The tests run on Linux.
    expect(PRESET_DIR_NOT_FOUND).toBe(presetDirNotFound('/'));
  });

  it('adds the Linux help only on Linux', () => {
    expect(linuxHelp(['x'], 'linux')).toEqual([{ heading: '在 Linux 上', lines: ['x'] }]);
    expect(linuxHelp(['x'], 'windows')).toEqual([]);
  });

  it('the paths card needs both folders and a found preset folder', () => {
    const found = { preset_dir: '/p', exists: true };
    expect(pathsCardReady('/p', '/d', found)).toBe(true);
    expect(pathsCardReady('/p', '', found)).toBe(false);
    expect(pathsCardReady('', '/d', found)).toBe(false);
    expect(pathsCardReady('/p', '/d', { preset_dir: '/p', exists: false })).toBe(false);
    expect(pathsCardReady('/p', '/d', null)).toBe(false);
  });
});

describe('template test input', () => {
  const base = { templateType: 'video_template' as const, zipPath: ' /t.zip ', draftOutputDir: '/d', materialDir: '/m', mp4File: '/v.mp4', srtFile: '/s.srt' };
  it.each([
    [{ zipPath: '' }, '请先拖入模板 zip 或模板文件夹，或粘贴完整路径。'],
    [{ draftOutputDir: ' ' }, '请先在剪映路径设置中填写草稿保存位置。'],
    [{ mp4File: '' }, '视频模板测试需要填写测试视频 MP4。'],
    [{ srtFile: '' }, '视频模板测试需要填写测试字幕 SRT。'],
  ])('refuses %j', (patch, error) => {
    expect(templateTestInput({ ...base, ...patch })).toEqual({ error });
  });

  it('sends the fields of its type only', () => {
    expect(templateTestInput(base)).toEqual({
      input: { templateType: 'video_template', zipPath: '/t.zip', draftOutputDir: '/d', materialDir: null, mp4File: '/v.mp4', srtFile: '/s.srt' },
    });
    expect(templateTestInput({ ...base, templateType: 'hot_template', mp4File: '', srtFile: '' })).toEqual({
      input: { templateType: 'hot_template', zipPath: '/t.zip', draftOutputDir: '/d', materialDir: '/m', mp4File: null, srtFile: null },
    });
  });

  it('finds the report folder by either separator', () => {
    expect(reportFolder('C:\\r\\report.json')).toBe('C:\\r');
    expect(reportFolder('/r/x/report.json')).toBe('/r/x');
    expect(reportFolder('report.json')).toBe('');
  });
});
