import { describe, expect, it } from 'vitest';
import { putAiPreset, readAiPresetIndex } from '../../state/presets/aiPresetIndex';
import { onlineItem } from '../../state/presets/model';
import { presetCardLabels, recommendedSummary } from './labels';

describe('key-subtitle labels', () => {
  const preset = onlineItem(
    { id: 'p', slug: 'p', name: '强重点 标题', analysis: { slot_count: 2, slot_max_chars: [8, 6], duration_ms: 1500 } },
    new Map(),
  )!;

  it('labels a card and sums up a recommended install', () => {
    const entry = putAiPreset(readAiPresetIndex({}), preset, '/ai/p', true).presets[0];
    expect(presetCardLabels(entry, true)).toEqual(['已启用', '2 段 · 上限 8/6', '1.5s', '位置未设置', '方向未设置', '类型未设置', '强样式']);
    expect(presetCardLabels({ ...entry, slot_count: 0, slot_max_chars: [], duration_ms: 0 }, false).slice(0, 2)).toEqual([
      '已停用',
      '未识别文字槽',
    ]);
    expect(recommendedSummary('标准黑', 2, 1, 0)).toBe('“标准黑”推荐预设已下载到重点字幕预设：新增 2 个，跳过 1 个。');
    expect(recommendedSummary('标准黑', 0, 0, 3)).toBe('“标准黑”推荐预设已下载到重点字幕预设：新增 0 个，跳过 0 个，失败 3 个。');
  });
});
