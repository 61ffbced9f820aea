import { render } from '@testing-library/react';
import { App } from '../App';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import { AboutScreen } from '../screens/about/AboutScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { PageRegistry } from '../shell/pages';

/** The shell with this step's screens on a fake bridge. */
export function renderApp(bridge: FakeBridge = createFakeBridge(), registry = appRegistry()) {
  const result = render(<App bridge={bridge} registry={registry} />);
  return { ...result, bridge };
}

export function appRegistry(): PageRegistry {
  const registry = new PageRegistry();
  registry.register('settings', SettingsScreen);
  registry.register('about', AboutScreen);
  return registry;
}
