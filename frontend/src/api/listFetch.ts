/**
 * Fetches JSON from the first URL that works. An abort of `signal` ends the
 * whole fetch; any other failure moves on to the next URL.
 */
export async function fetchJsonFromList<T = unknown>(
  urls: readonly string[],
  signal: AbortSignal | undefined,
  label: string,
): Promise<T> {
  // `label` names what is loaded, in the user's words ("应用配置").
  let lastError = new Error(`${label}加载失败：没有可用的服务地址。`);
  for (const url of urls) {
    signal?.throwIfAborted();
    try {
      let response: Response;
      try {
        response = await fetch(url, { cache: 'no-store', signal });
      } catch (cause) {
        if (signal?.aborted) throw cause;
        throw new Error(`${label}加载失败，请检查网络后重试。`, { cause });
      }
      if (!response.ok) throw new Error(`${label}加载失败（HTTP ${response.status}），请稍后重试。`);
      try {
        return (await response.json()) as T;
      } catch (cause) {
        throw new Error(`${label}加载失败：服务器响应异常。`, { cause });
      }
    } catch (err) {
      if (signal?.aborted) throw err;
      lastError = err as Error;
    }
  }
  throw lastError;
}
