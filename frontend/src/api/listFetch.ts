/**
 * Fetches JSON from the first URL that works. An abort of `signal` ends the
 * whole fetch; any other failure moves on to the next URL.
 */
export async function fetchJsonFromList<T = unknown>(
  urls: readonly string[],
  signal: AbortSignal | undefined,
  label: string,
): Promise<T> {
  let lastError: unknown = new Error(`Failed to load ${label}: no address`);
  for (const url of urls) {
    signal?.throwIfAborted();
    try {
      const response = await fetch(url, { cache: 'no-store', signal });
      if (!response.ok) throw new Error(`Failed to load ${label}: ${response.status}`);
      return (await response.json()) as T;
    } catch (err) {
      if (signal?.aborted) throw err;
      lastError = err;
    }
  }
  throw lastError;
}
