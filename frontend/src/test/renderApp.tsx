import { render } from '@testing-library/react';
import { App } from '../App';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import { AboutScreen } from '../screens/about/AboutScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { PageRegistry } from '../shell/pages';

const NO_PRESETS = { preset_dir: '', store_path: '', exists: false, categories: [], presets: [], warnings: [] };

/**
 * The shell scans the presets as it starts; unless a test scripted them, the
 * client has no JianyingPro folder, no shipped presets and an empty cache.
 */
export function answerStartScans(bridge: FakeBridge): FakeBridge {
  const defaults: Record<string, unknown> = {
    scan_local_presets: NO_PRESETS,
    scan_builtin_presets: NO_PRESETS,
    scan_online_preset_cache: {},
  };
  for (const [name, reply] of Object.entries(defaults)) if (!bridge.handles(name)) bridge.handle(name, reply);
  return bridge;
}

/** The shell with this step's screens on a fake bridge. */
export function renderApp(bridge: FakeBridge = createFakeBridge(), registry = appRegistry()) {
  answerStartScans(bridge);
  const result = render(<App bridge={bridge} registry={registry} />);
  return { ...result, bridge };
}

export function appRegistry(): PageRegistry {
  const registry = new PageRegistry();
  registry.register('settings', SettingsScreen);
  registry.register('about', AboutScreen);
  return registry;
}
