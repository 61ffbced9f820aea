import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { resetAiPresetIndexStore } from '../state/presets/aiPresetIndex';
import { resetFavoritesStore } from '../state/presets/favorites';
import { resetPresetScans } from '../state/presetScans';
import { resetKeptState } from '../state/keptState';
import { resetVideoTemplateTab } from '../screens/videoTemplates/lastTab';

// findBy… and waitFor give a loaded machine the time it needs (one second was
// missed under a parallel build); a test that fails still fails, only later.
configure({ asyncUtilTimeout: 5000 });

beforeEach(() => {
  window.localStorage.clear();
  // The page-wide stores the shell fills at start begin empty in every test.
  resetPresetScans();
  resetFavoritesStore();
  resetAiPresetIndexStore();
  resetKeptState();
  resetVideoTemplateTab();
  delete document.documentElement.dataset.theme;
  // The page loads config and update info at mount; tests that care stub fetch themselves.
  vi.stubGlobal('fetch', vi.fn(async () => new Response('offline', { status: 503 })));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
