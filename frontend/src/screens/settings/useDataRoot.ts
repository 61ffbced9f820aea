import { useCallback, useEffect, useState } from 'react';
import { useBridge } from '../../bridge';

/** The data-root path from get_cache_dir; "" while unknown. */
export function useDataRoot() {
  const bridge = useBridge();
  const [path, setPath] = useState('');

  const refresh = useCallback(async (): Promise<string> => {
    const reply = await bridge.invoke<unknown>('get_cache_dir');
    const next = typeof reply === 'string' ? reply : '';
    setPath(next);
    return next;
  }, [bridge]);

  useEffect(() => {
    refresh().catch((err) => console.warn('get_cache_dir failed', err));
  }, [refresh]);

  return { path, refresh };
}
