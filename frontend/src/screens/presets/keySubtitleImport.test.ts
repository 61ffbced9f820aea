import { afterEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { currentAiPresetIndex, loadAiPresetIndex, resetAiPresetIndexStore } from '../../state/presets/aiPresetIndex';
import { INDEX_LOADING, importKeySubtitlePresets } from './keySubtitleImport';

afterEach(() => resetAiPresetIndexStore());

const analysis = (fields: Record<string, unknown> = {}) => ({ slot_count: 2, slot_max_chars: [8, 6], orientation: 'portrait', ...fields });

async function loaded(stored: unknown = { schema_version: 2, enabled_preset_ids: [], presets: [] }) {
  const bridge = createFakeBridge();
  bridge.handle('load_local_ai_preset_index', stored);
  bridge.handle('save_local_ai_preset_index', null);
  await loadAiPresetIndex(bridge);
  const notices: string[] = [];
  return { bridge, notices, onNotice: (text: string) => notices.push(text) };
}

describe('key-subtitle import', () => {
  it('refuses with the loading notice until the index has loaded', async () => {
    const bridge = createFakeBridge();
    const notices: string[] = [];
    const outcome = await importKeySubtitlePresets(bridge, ['/in/a'], { customDir: null, onNotice: (t) => notices.push(t) });
    expect(outcome.results).toEqual([{ source_path: '', ok: false, message: INDEX_LOADING }]);
    expect(notices).toEqual(['重点字幕预设正在加载，请稍后再添加。']);
    expect(bridge.callsOf('import_local_ai_presets')).toEqual([]);
  });

  it('sends the cleaned paths once and keeps only usable presets, switched on', async () => {
    const { bridge, notices, onNotice } = await loaded();
    bridge.handle('import_local_ai_presets', [
      { source_path: '/jy/A', ok: true, name: '导入名', folder_name: 'A', preset_path: '/ai/A', cover_path: '/ai/A/c.jpg', analysis: analysis() },
      { source_path: '/in/b', ok: true, preset_path: '/ai/b' },
      { source_path: '/in/c', ok: true, preset_path: '/ai/c', analysis: analysis({ slot_count: 0 }) },
      { source_path: '/in/d', ok: true, preset_path: '/ai/d', analysis: analysis({ slot_max_chars: [] }) },
      { source_path: '/in/e', ok: false, message: '预设名称无效。' },
    ]);
    const scanned = [{ folder_path: '/jy/A/', id: 'p1', name: '剪映里的名字', folder_name: 'A', tags: ['口播'], category_id: 'c9' }];
    const outcome = await importKeySubtitlePresets(bridge, [' "/jy/A" ', '/jy/A', '/in/b'], { customDir: '/jy', scanned, onNotice });

    expect(bridge.callsOf('import_local_ai_presets')).toEqual([{ paths: ['/jy/A', '/in/b'], customDir: '/jy' }]);
    expect(outcome.results.map((r) => [r.ok, r.message])).toEqual([
      [true, undefined],
      [false, '未取得有效的预设目录或分析结果，请重新添加。'],
      [false, '该预设未检测到可替换文字槽，不能添加为重点字幕预设。'],
      [false, '该预设未检测到文字槽字数上限，不能添加为重点字幕预设。'],
      [false, '预设名称无效。'],
    ]);
    // The scanned preset of the source folder (trailing slash aside) names the entry.
    const { index } = currentAiPresetIndex();
    expect(index.enabled_preset_ids).toEqual(['local:p1']);
    expect(index.presets).toHaveLength(1);
    expect(index.presets[0]).toMatchObject({
      preset_id: 'local:p1',
      name: '剪映里的名字',
      preset_path: '/ai/A',
      cover_path: '/ai/A/c.jpg',
      tags: ['口播'],
      category_ids: ['c9'],
      slot_max_chars: [8, 6],
      orientation: 'portrait',
      ai_editing_ready: true,
    });
    expect(bridge.callsOf('save_local_ai_preset_index')).toHaveLength(1);
    expect(notices).toEqual(['已添加 1 个重点字幕预设。']);
  });

  it('replaces the entry of the same installed folder, keyed by its id', async () => {
    const stored = {
      schema_version: 2,
      enabled_preset_ids: [],
      presets: [{ preset_id: 'online:7', name: '旧', preset_path: 'C:\\AI\\Seven\\', tags: ['旧标签'], category_ids: ['x'] }],
    };
    const { bridge, onNotice } = await loaded(stored);
    bridge.handle('import_local_ai_presets', [{ source_path: '/zip/7.zip', ok: true, preset_path: 'c:/ai/seven', analysis: analysis() }]);
    await importKeySubtitlePresets(bridge, ['/zip/7.zip'], { customDir: null, onNotice });
    const { index } = currentAiPresetIndex();
    expect(index.presets.map((p) => [p.preset_id, p.name, p.preset_path, p.tags])).toEqual([['online:7', '本地字幕预设', 'c:/ai/seven', ['旧标签']]]);
    expect(index.enabled_preset_ids).toEqual(['online:7']);
  });

  it('answers an empty submission and a failed call with one row', async () => {
    const { bridge, onNotice } = await loaded();
    const empty = await importKeySubtitlePresets(bridge, ['  ', '""'], { customDir: null, onNotice });
    expect(empty.results[0].message).toBe('没有读取到路径，请选择预设或重新拖入 ZIP、预设文件夹。');
    expect(bridge.callsOf('import_local_ai_presets')).toEqual([]);
    bridge.fail('import_local_ai_presets', '重点字幕导入任务失败：boom');
    const failed = await importKeySubtitlePresets(bridge, ['/x', '/y'], { customDir: null, onNotice });
    expect(failed.results).toEqual([{ source_path: '/x、/y', ok: false, message: '重点字幕导入任务失败：boom' }]);
    expect(currentAiPresetIndex().index.presets).toEqual([]);
  });

  it('ignores a second import while one runs', async () => {
    const { bridge, onNotice } = await loaded();
    let release: (value: unknown) => void = () => undefined;
    bridge.handle('import_local_ai_presets', () => new Promise((resolve) => (release = resolve)));
    const first = importKeySubtitlePresets(bridge, ['/a'], { customDir: null, onNotice });
    await Promise.resolve();
    expect(await importKeySubtitlePresets(bridge, ['/b'], { customDir: null, onNotice })).toEqual({ results: [], added: [] });
    release([{ source_path: '/a', ok: true, preset_path: '/ai/a', analysis: analysis() }]);
    expect((await first).added).toHaveLength(1);
    expect(bridge.callsOf('import_local_ai_presets')).toEqual([{ paths: ['/a'], customDir: null }]);
  });
});
