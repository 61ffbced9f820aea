import type { Bridge } from './bridge';
import { Shell } from './shell/Shell';
import type { PageRegistry } from './shell/pages';
import { AppProviders } from './state/AppProviders';
import type { StartupResult } from './state/startup';

export function App({ bridge, registry, startup }: { bridge: Bridge; registry?: PageRegistry; startup?: StartupResult }) {
  return (
    <AppProviders bridge={bridge} startup={startup}>
      <Shell registry={registry} />
    </AppProviders>
  );
}
