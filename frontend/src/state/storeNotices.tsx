import { useEffect } from 'react';
import { useBridge } from '../bridge';
import { useNotices } from './notices';

/** The client's prompt that store notices wait; they are then taken with `take_store_notices`. */
export const STORE_NOTICES_EVENT = 'store-notices';

/**
 * Brings every notice of a store the client set aside or rebuilt into the dock: those told before the page
 * opened at once, later ones when the client says so. The client hands each notice out once.
 */
export function StoreNoticeSync() {
  const bridge = useBridge();
  const { addStoreNotices } = useNotices();
  useEffect(() => {
    let live = true;
    const take = () => {
      bridge
        .invoke<unknown>('take_store_notices')
        .then((texts) => {
          if (live && Array.isArray(texts)) addStoreNotices(texts.filter((text): text is string => typeof text === 'string'));
        })
        // A client without the command, or one that is stopping: nothing to tell.
        .catch(() => undefined);
    };
    // Listening first: a notice told between the two calls is not missed.
    const unlisten = bridge.listen(STORE_NOTICES_EVENT, take);
    take();
    return () => {
      live = false;
      unlisten();
    };
  }, [bridge, addStoreNotices]);
  return null;
}
