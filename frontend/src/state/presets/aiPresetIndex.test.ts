import { describe, expect, it } from 'vitest';
import { onlineItem } from './model';
import { putAiPreset, readAiPresetIndex, removeAiPreset, setAiPresetEnabled } from './aiPresetIndex';

describe('reading a stored AI preset index', () => {
  it.each([
    ['an array', [], []],
    ['a string', 'x', []],
    ['enabled ids without their preset', { enabled_preset_ids: ['a', 'gone', '', 'a'], presets: [{ preset_id: 'a' }] }, ['a']],
    [
      'the older form with groups',
      {
        groups: [
          { id: 'other', preset_ids: ['b'] },
          { id: 'ai-editing-presets', preset_ids: ['a'] },
        ],
        presets: [{ preset_id: 'a' }, { preset_id: 'b' }],
      },
      ['a'],
    ],
    [
      'no ids: the presets marked ready',
      { presets: [{ preset_id: 'a', ai_editing_ready: true }, { preset_id: 'b' }, { preset_id: 'c', ai_editing_ready: 'yes' }] },
      ['a'],
    ],
  ])('%s', (_, raw, enabled) => {
    expect(readAiPresetIndex(raw).enabled_preset_ids).toEqual(enabled);
  });

  it('normalises each record and drops those without an id', () => {
    const index = readAiPresetIndex({
      presets: [
        { preset_id: 'a', slot_count: '3', slot_max_chars: [0, 8, 'x'], tags: ['', 't'], category_ids: [' c ', 'c'], extra: 1 },
        { preset_id: '' },
        { name: 'no id' },
      ],
    });
    expect(index.presets).toEqual([
      {
        preset_id: 'a',
        name: 'a',
        slot_count: 3,
        slot_max_chars: [8],
        duration_ms: 0,
        tags: ['t'],
        ai_editing_ready: false,
        category_ids: ['c'],
        subtitle_position: 'unspecified',
        subtitle_style_type: 'unspecified',
        extra: 1,
      },
    ]);
  });
});

describe('changing the index', () => {
  const preset = onlineItem(
    { id: 'p', slug: 'p', name: '强重点 标题', analysis: { slot_count: 2, slot_max_chars: [8, 6], duration_ms: 1500 } },
    new Map(),
  )!;

  it('puts, re-puts, disables, enables and removes', () => {
    let index = putAiPreset(readAiPresetIndex({}), preset, '/ai/p', true);
    expect(index.enabled_preset_ids).toEqual(['online:p']);
    expect(index.presets[0]).toMatchObject({ preset_path: '/ai/p', style_level: '03', slot_count: 2, duration_ms: 1500 });
    // Without a folder the known one stays.
    index = putAiPreset(index, { ...preset, name: '新名字' }, undefined, true);
    expect(index.presets).toHaveLength(1);
    expect(index.presets[0]).toMatchObject({ name: '新名字', preset_path: '/ai/p' });
    index = setAiPresetEnabled(index, 'online:p', false);
    expect(index.enabled_preset_ids).toEqual([]);
    expect(index.presets).toHaveLength(1);
    index = setAiPresetEnabled(index, 'online:p', true);
    expect(index.presets[0].ai_editing_ready).toBe(true);
    expect(removeAiPreset(index, 'online:p')).toEqual({ schema_version: 2, enabled_preset_ids: [], presets: [] });
  });
});
