// The page's errors: the web service's error type, and the one reader of any
// rejection's text for display.

export interface ApiRequestErrorInit {
  /** HTTP status; 0 when no answer came. */
  status?: number;
  code?: string;
  /** Seconds the service asked us to wait. */
  retryAfter?: number;
  body?: Record<string, unknown>;
}

export class ApiRequestError extends Error {
  readonly status: number;
  readonly code: string;
  readonly retryAfter: number;
  readonly body: Record<string, unknown>;

  constructor(message: string, init: ApiRequestErrorInit = {}) {
    super(message);
    this.name = 'ApiRequestError';
    this.status = init.status ?? 0;
    this.code = init.code ?? '';
    this.retryAfter = init.retryAfter ?? 0;
    this.body = init.body ?? {};
  }
}

/**
 * The plain text of a rejection: an Error gives its message, anything else
 * String(). Commands and the service already answer in the user's language;
 * the errors the browser raises itself (a fetch that found no server, a
 * refused play, unreadable JSON) are English and technical, so they get a
 * Chinese text here, and their own reason goes to the console. An empty text
 * gives the caller's fallback.
 */
export function errorText(err: unknown, fallback = ''): string {
  const own = browserErrorText(err);
  if (own !== null) {
    console.warn(err);
    return own;
  }
  const text = err instanceof Error ? err.message : String(err);
  return text || fallback;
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
