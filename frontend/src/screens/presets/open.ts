import { openSubPage } from '../../shell/subPages';

/** The key-subtitle preset screen, a page of AI editing's settings. */
export const KEY_SUBTITLE_PRESETS = 'ai-presets';

export function openKeySubtitlePresets(): void {
  openSubPage(KEY_SUBTITLE_PRESETS, 'all', '重点字幕预设');
}
