import { describe, expect, it } from 'vitest';
import { foundPresetDir, importSummary, installImportedPresets, type PresetScanReply } from './records';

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
