// What the key-subtitle screen says about a preset and a recommended install.

import type { PresetIndexEntry } from '../../state/presets/model';

const POSITIONS: Record<string, string> = { top: '上方', middle: '中间', bottom: '下方' };
const ORIENTATIONS: Record<string, string> = { portrait: '竖屏', landscape: '横屏' };
const STYLE_TYPES: Record<string, string> = { marketing_flower: '营销花字', talking_preset: '口播预设' };
const STYLE_LEVELS: Record<string, string> = { '03': '强样式', '02': '中样式', '01': '轻样式' };

export function slotsLabel(entry: PresetIndexEntry): string {
  const limits = entry.slot_max_chars;
  if (!entry.slot_count && limits.length === 0) return '未识别文字槽';
  const count = entry.slot_count || limits.length;
  return `${count} 段${limits.length ? ` · 上限 ${limits.join('/')}` : ''}`;
}

/** The card's info line: state, slots, duration, position, orientation, style type and level. */
export function presetCardLabels(entry: PresetIndexEntry, enabled: boolean): string[] {
  const labels = [enabled ? '已启用' : '已停用', slotsLabel(entry)];
  if (entry.duration_ms) labels.push(`${(entry.duration_ms / 1000).toFixed(1)}s`);
  labels.push(POSITIONS[entry.subtitle_position] ?? '位置未设置');
  labels.push(ORIENTATIONS[entry.orientation ?? ''] ?? '方向未设置');
  labels.push(STYLE_TYPES[entry.subtitle_style_type] ?? '类型未设置');
  labels.push(STYLE_LEVELS[entry.style_level ?? ''] ?? '样式未设置');
  return labels;
}

export function recommendedSummary(theme: string, added: number, skipped: number, failed: number): string {
  return `“${theme}”推荐预设已下载到重点字幕预设：新增 ${added} 个，跳过 ${skipped} 个${failed ? `，失败 ${failed} 个` : ''}。`;
}
