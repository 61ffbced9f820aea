// Work that must follow a cache clean-up but belongs to other parts of the
// client (e.g. rewriting agent-context.json once the agent context was
// cleared). Those parts register here; the settings screen runs them in order.

import type { Bridge } from '../../bridge';
import type { CacheOptions } from './cacheOptions';

export type AfterCacheClearedHook = (bridge: Bridge, options: CacheOptions) => Promise<void> | void;

const hooks: AfterCacheClearedHook[] = [];

/** Returns a function that removes the hook again. */
export function onCacheCleared(hook: AfterCacheClearedHook): () => void {
  hooks.push(hook);
  return () => {
    const index = hooks.indexOf(hook);
    if (index >= 0) hooks.splice(index, 1);
  };
}

export async function runAfterCacheCleared(bridge: Bridge, options: CacheOptions): Promise<void> {
  for (const hook of [...hooks]) await hook(bridge, options);
}
