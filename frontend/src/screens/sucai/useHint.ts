import { useCallback, useEffect, useRef, useState } from 'react';

/** A validation hint shown in the open dialog for 3.6 s. */
export function useHint(): [string, (text: string) => void] {
  const [hint, setHint] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const show = useCallback((text: string) => {
    clearTimeout(timer.current);
    setHint(text);
    timer.current = setTimeout(() => setHint(''), 3600);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [hint, show];
}
