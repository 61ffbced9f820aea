// The web service client: every call tries the base URLs in order until one answers.

import { webServiceBaseUrls } from './baseUrls';
import { ApiRequestError, errorText } from './errors';

export interface ApiRequestOptions {
  method?: string;
  headers?: Record<string, string>;
  /** Sent as JSON. */
  body?: unknown;
  signal?: AbortSignal;
  /** Adds `Authorization: Bearer <token>` when set. */
  token?: string | null;
}

const TIMEOUT_MS = 15_000;
const SMS_PREFIX = '/api/auth/sms/';

function pathOnly(path: string): string {
  return path.split(/[?#]/, 1)[0];
}

function isSmsPath(path: string): boolean {
  return path.startsWith(SMS_PREFIX);
}

// Log-in calls must not hang the sign-in form.
function hasTimeout(path: string): boolean {
  return isSmsPath(path) || pathOnly(path) === '/api/auth/me';
}

/** Seconds from a Retry-After header: a number, else an HTTP date, else 0. */
export function retryAfterSeconds(header: string | null | undefined, now: number = Date.now()): number {
  const value = header?.trim();
  if (!value) return 0;
  const seconds = Number(value);
  if (Number.isFinite(seconds)) return Math.max(0, Math.ceil(seconds));
  const date = Date.parse(value);
  if (Number.isFinite(date)) return Math.max(0, Math.ceil((date - now) / 1000));
  return 0;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function nonEmptyString(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

/**
 * The service's own sentence when it wrote one in Chinese; a bare English
 * word of its ("no such route", "rate_limited") only follows ours, in brackets.
 */
function serviceRefusal(status: number, own: string | undefined): string {
  if (own && /[\u4e00-\u9fff]/.test(own)) return own;
  return own ? `服务器返回错误（HTTP ${status}：${own}），请稍后重试。` : `服务器返回错误（HTTP ${status}）`;
}

const NETWORK_FAILED = '网络连接失败，请检查网络后重试。';

/** An error raised after the service answered: never retried elsewhere. */
class AnsweredError {
  constructor(readonly error: ApiRequestError) {}
}

async function requestOnce(
  origin: string,
  path: string,
  init: RequestInit,
  callerSignal: AbortSignal | undefined,
  timed: boolean,
): Promise<unknown> {
  const controller = new AbortController();
  const forwardAbort = () => controller.abort(callerSignal?.reason);
  if (callerSignal?.aborted) forwardAbort();
  else callerSignal?.addEventListener('abort', forwardAbort, { once: true });
  let timedOut = false;
  const timer = timed
    ? setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, TIMEOUT_MS)
    : undefined;

  let response: Response | undefined;
  try {
    response = await fetch(origin + path, { ...init, signal: controller.signal });
    const contentType = response.headers.get('content-type') ?? '';
    const retryAfter = retryAfterSeconds(response.headers.get('retry-after'));
    const status = response.status;
    if (!contentType.toLowerCase().includes('application/json')) {
      throw new AnsweredError(
        // The transport detail stays after a sentence the user can read.
        new ApiRequestError(`服务器响应异常（API ${origin} returned ${status} ${contentType || 'non-JSON response'}）`, {
          status,
          code: 'invalid_response',
          retryAfter,
        }),
      );
    }
    const text = await response.text();
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      throw new AnsweredError(
        new ApiRequestError('服务器响应异常，请稍后重试。', { status, code: 'invalid_response', retryAfter }),
      );
    }
    if (status < 200 || status > 299) {
      const fields = isPlainObject(body) ? body : {};
      const message = serviceRefusal(status, nonEmptyString(fields.message) ?? nonEmptyString(fields.error));
      throw new AnsweredError(
        new ApiRequestError(message, {
          status,
          code: typeof fields.error === 'string' ? fields.error : '',
          retryAfter,
          body: fields,
        }),
      );
    }
    return body;
  } catch (err) {
    if (err instanceof AnsweredError) throw err;
    if (timedOut) {
      throw new ApiRequestError('请求超时，请稍后重试。', { status: 0, code: 'request_timeout' });
    }
    // The browser's reason ("Failed to fetch") is English and says nothing to
    // the user; it stays on the error as its cause.
    const error = new ApiRequestError(
      err instanceof TypeError ? NETWORK_FAILED : errorText(err),
      { status: 0, code: 'network_error' },
    );
    (error as { cause?: unknown }).cause = err;
    // Once headers came the service has answered; a broken body is not worth another origin.
    throw response ? new AnsweredError(error) : error;
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener('abort', forwardAbort);
  }
}

/**
 * Calls the web service. Falls back to the next base URL only when no answer
 * came, and never for SMS calls (a second origin could send a second code).
 */
export async function apiRequest<T = unknown>(
  path: string,
  options: ApiRequestOptions = {},
  baseUrls: readonly string[] = webServiceBaseUrls(),
): Promise<T> {
  const headers: Record<string, string> = { ...options.headers };
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  const init: RequestInit = { method: options.method ?? 'GET', headers };
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }

  const timed = hasTimeout(path);
  let lastError = new ApiRequestError('无法连接服务，请稍后重试。', { status: 0, code: 'network_error' });
  for (const origin of baseUrls) {
    try {
      return (await requestOnce(origin, path, init, options.signal, timed)) as T;
    } catch (err) {
      if (err instanceof AnsweredError) throw err.error;
      const error = err as ApiRequestError;
      if (isSmsPath(path) || options.signal?.aborted) throw error;
      lastError = error;
    }
  }
  throw lastError;
}
