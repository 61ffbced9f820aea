import type { Bridge } from './bridge';
import { Shell } from './shell/Shell';
import type { PageRegistry } from './shell/pages';
import { AppProviders } from './state/AppProviders';

export function App({ bridge, registry }: { bridge: Bridge; registry?: PageRegistry }) {
  return (
    <AppProviders bridge={bridge}>
      <Shell registry={registry} />
    </AppProviders>
  );
}
