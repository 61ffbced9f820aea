import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { useBridge } from '../../bridge';

/** The thumbnails of the shown materials (ids joined by newlines), read again on `refresh()`. */
export function useThumbnails(shownIds: string) {
  const bridge = useBridge();
  const [thumbnails, setThumbnails] = useState<Record<string, string>>({});
  const [error, setError] = useState('');
  const [counter, setCounter] = useState(0);

  useEffect(() => {
    setThumbnails({});
    setError('');
    if (!shownIds) return;
    let live = true;
    bridge
      .invoke<{ thumbnails: Record<string, string> }>('get_sucai_thumbnails', { materialIds: shownIds.split('\n') })
      .then(
        (reply) => live && setThumbnails(reply.thumbnails ?? {}),
        (err: unknown) => live && setError(errorText(err)),
      );
    return () => {
      live = false;
    };
  }, [bridge, shownIds, counter]);

  return { thumbnails, error, refresh: () => setCounter((n) => n + 1) };
}
