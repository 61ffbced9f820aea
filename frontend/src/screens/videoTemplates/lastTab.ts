// The AI editing screen's tab outlives the screen: the draft-template editor
// and the screens opened from the editing settings replace it for a while, and
// coming back shows the tab they were opened from.

import type { TemplateSource } from './model';

const FIRST_TAB: TemplateSource = 'online';
let lastSource: TemplateSource = FIRST_TAB;

export function lastVideoTemplateTab(): TemplateSource {
  return lastSource;
}

export function rememberVideoTemplateTab(tab: TemplateSource): void {
  lastSource = tab;
}

/** Coming back from a screen of the editing settings selects the settings tab. */
export function showEditingSettingsTab(): void {
  lastSource = 'settings';
}

/** Tests start on the tab a fresh page opens on. */
export function resetVideoTemplateTab(): void {
  lastSource = FIRST_TAB;
}
