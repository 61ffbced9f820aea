import { describe, expect, it } from 'vitest';
import {
  audioCollections,
  effectCollections,
  formatDuration,
  itemFacts,
  templateDuration,
  validationMessages,
  warnings,
  withInstructions,
} from './model';

describe('formatDuration', () => {
  it.each<[unknown, 'us' | 'ms' | undefined, string]>([
    // Without a unit: above 100,000 is microseconds, else milliseconds.
    [95_000, undefined, '1分35秒'],
    [95_000_000, undefined, '1分35秒'],
    [8_500, undefined, '8.5秒'],
    [12_400, undefined, '12秒'],
    ['5', undefined, '—'],
    // Rounded first, then split into minutes and seconds.
    [59_500, 'ms', '1分0秒'],
    [119_600, 'ms', '2分0秒'],
    [119_600_000, 'us', '2分0秒'],
    [59_400, 'ms', '59秒'],
    [9_960, 'ms', '10秒'],
    [9_940, 'ms', '9.9秒'],
    // A known unit is never guessed: 50 ms of microseconds, a 20-minute template in milliseconds.
    [50_000, 'us', '0.1秒'],
    [50, 'ms', '0.1秒'],
    [1_200_000, 'ms', '20分0秒'],
    [undefined, 'us', '—'],
  ])('%s (%s) shows %s', (value, unit, shown) => {
    expect(formatDuration(value, unit)).toBe(shown);
  });

  it('reads each duration field in its own unit', () => {
    expect(templateDuration({ duration_ms: 150_000, duration_us: 1 }, {})).toBe('2分30秒');
    expect(templateDuration({ duration_us: 90_000 }, { duration_us: 5 })).toBe('0.1秒');
    expect(templateDuration({}, { duration_us: 150_000_000 })).toBe('2分30秒');
    expect(itemFacts({ duration_us: 50_000 })).toEqual(['0.1秒']);
    expect(itemFacts({ duration_us: 3_250_000 })).toEqual(['3.3秒']);
  });
});

describe('derived lists', () => {
  it('drops an effect bound to a subtitle slot from the standalone effects', () => {
    const manifest = {
      slots: { subtitle: [{ track_index: 2, segment_index: 0 }], title: [] },
      events: [
        { kind: 'effect', track_index: 2, segment_index: 0, asset_ref: 'fx:1' },
        { kind: 'effect', track_index: 3, segment_index: 0, asset_ref: 'fx:2' },
      ],
      assets: { effects: [{ asset_ref: 'fx:1' }, { asset_ref: 'fx:2' }] },
      stickers: [{ name: 'top level fallback' }],
    };
    const [, effects, , stickers] = effectCollections(manifest);
    expect(effects.items).toEqual([{ asset_ref: 'fx:2' }]);
    expect(stickers.items).toEqual([{ name: 'top level fallback' }]);
  });

  it('takes sound effects from the audio list when there is no sound effects list', () => {
    const manifest = { assets: { audio: [{ type: 'sfx', name: 'a' }, { kind: 'voice', name: 'b' }, { type: 'music' }] } };
    const [, sounds, other] = audioCollections(manifest);
    expect(sounds).toMatchObject({ key: 'audio', label: '音效', items: [{ name: 'a' }] });
    expect(other.items).toEqual([{ kind: 'voice', name: 'b' }]);
  });

  it('lists warnings from every source in order, validation errors as errors', () => {
    const items = warnings(
      { semantic_catalog: { analysis_issues: [{ code: 'c1', message: 'issue' }] } },
      { warnings: ['plain'], resource_diagnostics: [{ missing: true, detail: 'gone' }, { level: 'info' }] },
      { errors: ['broken'], warnings: ['careful'] },
    );
    expect(items).toEqual([
      { code: 'c1', message: 'issue', level: 'warning', path: '' },
      { code: '', message: 'plain', level: 'warning', path: '' },
      { code: '', message: 'gone', level: 'warning', path: '' },
      { code: '', message: 'broken', level: 'error', path: '' },
      { code: '', message: 'careful', level: 'warning', path: '' },
    ]);
    expect(validationMessages({ errors: [{ code: 'E1' }, {}], warnings: [{ detail: 'd' }] })).toEqual([
      'E1',
      '校验错误',
      'd',
    ]);
  });

  it('names the resource of a resource diagnostic', () => {
    const items = warnings({}, {
      resource_diagnostics: [
        // What the analysis writes for a file that is gone: no text, only the path.
        { material_id: 'm1', source_field: 'path', original_path: '/media/bgm.mp3', status: 'missing', missing: true, level: 'warning' },
        // The same file named by two more materials: told once, with its count.
        { material_id: 'm2', source_field: 'path', original_path: '/media/bgm.mp3', status: 'missing', missing: true, level: 'warning' },
        { material_id: 'm3', source_field: 'path', original_path: '/media/bgm.mp3', status: 'missing', missing: true, level: 'warning' },
        { level: 'warning', original_path: '/media/fifo', message: '资源不是普通文件或文件夹，已跳过：/media/fifo' },
        { level: 'error', package_path: 'Resources/a.png', message: '哈希不一致' },
        { status: 'local_packaged', original_path: '/media/ok.png' },
        { status: 'external_font', level: 'warning', original_path: 'C:/f/a.ttf', message: '字体', text_count: 1386 },
        { status: 'external_font', level: 'warning', original_path: 'C:/f/b.ttf', message: '字体', text_count: 1 },
      ],
    }, {});
    expect(items).toEqual([
      { code: '', message: '资源文件缺失：/media/bgm.mp3（3 处引用）', level: 'warning', path: '/media/bgm.mp3' },
      { code: '', message: '资源不是普通文件或文件夹，已跳过：/media/fifo', level: 'warning', path: '/media/fifo' },
      { code: '', message: '哈希不一致', level: 'error', path: 'Resources/a.png' },
      { code: '', message: '字体（1386 处文字使用）', level: 'warning', path: 'C:/f/a.ttf' },
      { code: '', message: '字体', level: 'warning', path: 'C:/f/b.ttf' },
    ]);
  });

  it('an edit only merges instructions into ai_usage', () => {
    const manifest = { ai_usage: { highlight_source: 'template_only', priority: 'template' }, tracks: [1] };
    expect(withInstructions(manifest, '餐饮')).toEqual({
      ai_usage: { highlight_source: 'template_only', priority: 'user', instructions: '餐饮' },
      tracks: [1],
    });
  });
});
