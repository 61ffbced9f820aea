// The recommended key-subtitle install of one font theme: every preset the
// web service tags with the theme is downloaded once and enabled in the AI
// preset index. The key-subtitle screen and the environment set-up share it.

import type { Bridge } from '../../bridge';
import { errorText } from '../../api/errors';
import { DOWNLOAD_CANCELLED } from '../../state/progress';
import { localisePaths } from '../../state/presets/model';
import { downloadOnlinePreset, fetchThemePresets, installPlace } from '../../state/presets/service';
import { scanOnlinePresetCache } from '../../state/presetScans';
import { changeAiPresetIndex, currentAiPresetIndex, putAiPreset } from '../../state/presets/aiPresetIndex';

/** A font theme of the recommended install: the web service tags its presets with `tag`. */
export interface FontTheme {
  id: string;
  name: string;
  tag: string;
  image: string;
}

export const FONT_THEMES: readonly FontTheme[] = [
  { id: 'standard-hei', name: '标准黑', tag: 'AI适配标准黑', image: '/ai-recommended-themes/ai-standard-hei.png' },
  { id: 'standard-song', name: '标准宋', tag: 'AI适配标准宋', image: '/ai-recommended-themes/ai-standard-song.png' },
  { id: 'zhixin', name: '知新体', tag: 'AI适配知新体', image: '/ai-recommended-themes/ai-zhixin.png' },
  { id: 'youqiti', name: '油漆体', tag: 'AI适配油漆体', image: '/ai-recommended-themes/ai-youqiti.png' },
];

export interface RecommendedOutcome {
  added: number;
  skipped: number;
  failures: string[];
  /** The user cancelled a download: the presets after it were not tried. */
  cancelled: boolean;
}

type Save = (change: Parameters<typeof changeAiPresetIndex>[1]) => Promise<unknown>;

/** Rejects when the theme has no presets; per-preset failures are collected, not thrown. */
export async function installRecommendedPresets(
  bridge: Bridge,
  theme: FontTheme,
  options: { token: string | null; onMessage?(text: string): void; save?: Save },
): Promise<RecommendedOutcome> {
  const save: Save = options.save ?? ((change) => changeAiPresetIndex(bridge, change));
  const presets = await fetchThemePresets(theme.tag, new Map());
  if (presets.length === 0) {
    throw new Error(`没有找到“${theme.name}”推荐预设，请确认后台预设已添加标签“${theme.tag}”。`);
  }
  let added = 0;
  let skipped = 0;
  let cancelled = false;
  const failures: string[] = [];
  const handled = new Set<string>();
  for (const item of presets) {
    if (handled.has(item.key)) {
      skipped += 1;
      continue;
    }
    handled.add(item.key);
    const entry = currentAiPresetIndex().index.presets.find((p) => p.preset_id === item.key);
    const known = entry?.preset_path || installPlace(item);
    if (entry && known) {
      await save((current) => putAiPreset(current, { ...item, aiEditingReady: true }, known, true));
      skipped += 1;
      continue;
    }
    try {
      options.onMessage?.(`正在下载到 Tarvo “${theme.name}”：${item.name}`);
      let folder = known;
      if (!folder) {
        folder = (
          await downloadOnlinePreset(bridge, item, { sync: false, purpose: 'ai_recommended', customDir: null, token: options.token })
        ).folder;
        added += 1;
      }
      const target = folder;
      await save((current) => putAiPreset(current, { ...localisePaths(item, target), aiEditingReady: true }, target, true));
    } catch (err) {
      // A cancel is the user's wish to stop, not one preset's failure.
      if (errorText(err) === DOWNLOAD_CANCELLED) {
        cancelled = true;
        break;
      }
      failures.push(`${item.name}：${errorText(err)}`);
    }
  }
  try {
    // Through the page's shared scan, so the preset screens see the new downloads.
    await scanOnlinePresetCache(bridge);
  } catch (err) {
    console.warn('preset cache scan failed', err);
  }
  return { added, skipped, failures, cancelled };
}
