/**
 * The plain text of a rejection: an Error gives its message, anything else
 * String(). Commands and the service already answer in the user's language;
 * the errors the browser raises itself (a fetch that found no server, a
 * refused play, unreadable JSON) are English and technical, so they get a
 * Chinese text here, and their own reason goes to the console.
 */
export function errorText(err: unknown): string {
  const own = browserErrorText(err);
  if (own !== null) {
    console.warn(err);
    return own;
  }
  return err instanceof Error ? err.message : String(err);
}

const NETWORK = /fetch|network|load failed/i;

function browserErrorText(err: unknown): string | null {
  if (typeof DOMException !== 'undefined' && err instanceof DOMException) {
    switch (err.name) {
      case 'NotAllowedError':
        return '系统不允许此操作，请点击后重试。';
      case 'NotSupportedError':
        return '当前环境不支持此文件或操作。';
      case 'QuotaExceededError':
        return '本地存储空间不足，请清理后重试。';
      case 'AbortError':
        return '操作已取消。';
      case 'TimeoutError':
        return '操作超时，请稍后重试。';
      default:
        return '操作失败，请重试。';
    }
  }
  if (err instanceof TypeError) return NETWORK.test(err.message) ? '网络连接失败，请检查网络后重试。' : '操作失败，请重试。';
  if (err instanceof SyntaxError) return '数据格式异常，请重试。';
  return null;
}
