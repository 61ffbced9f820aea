// Form state a screen keeps while the client runs: leaving the screen and
// coming back shows what the user had chosen and typed, not an empty form.

import { useEffect, useState } from 'react';

const kept = new Map<string, unknown>();

export function useKeptState<T>(key: string, initial: T): [T, React.Dispatch<React.SetStateAction<T>>] {
  const [value, setValue] = useState<T>(() => (kept.has(key) ? (kept.get(key) as T) : initial));
  useEffect(() => {
    kept.set(key, value);
  }, [key, value]);
  return [value, setValue];
}

/** Tests start from forms nobody filled. */
export function resetKeptState(): void {
  kept.clear();
}
