import { describe, expect, it } from 'vitest';
import { audioCollections, effectCollections, formatDuration, validationMessages, warnings, withInstructions } from './model';

describe('formatDuration', () => {
  it.each([
    [95_000, '1分35秒'],
    [95_000_000, '1分35秒'],
    [8_500, '8.5秒'],
    [12_400, '12秒'],
    ['5', '—'],
  ])('%s shows %s', (value, shown) => {
    expect(formatDuration(value)).toBe(shown);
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
      { code: 'c1', message: 'issue', level: 'warning' },
      { code: '', message: 'plain', level: 'warning' },
      { code: '', message: 'gone', level: 'warning' },
      { code: '', message: 'broken', level: 'error' },
      { code: '', message: 'careful', level: 'warning' },
    ]);
    expect(validationMessages({ errors: [{ code: 'E1' }, {}], warnings: [{ detail: 'd' }] })).toEqual([
      'E1',
      '校验错误',
      'd',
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
