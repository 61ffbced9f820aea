// The login rules that need no screen: token claims, the send-code cooldown,
// the service's errors as the user reads them, and the usage-notice consent.

import { ApiRequestError } from '../api/errors';
import { readStored, writeStored } from './storage';

export const NOTICE_TITLE = '预设模板与第三方素材使用须知';
export const NOTICE_VERSION = '2026-11-10.v1';
export const CONSENT_PREFIX = 'tarvo:preset-usage-notice:';
export const LEGACY_TOKEN_KEY = 'korrindo.authToken';
export const PENDING_CLEAR_KEY = 'korrindo.authSessionPendingClear';
const COOLDOWN_PREFIX = 'korrindo.smsCooldown.';
const MAX_COOLDOWN_MS = 86_400_000;

export interface AuthSession {
  token: string;
  expires_at: number;
  migrated: boolean;
}

export const EMPTY_SESSION: AuthSession = { token: '', expires_at: 0, migrated: true };

export interface Profile {
  user?: { id?: unknown; phone?: unknown; invite_code?: unknown };
  [key: string]: unknown;
}

export function removeStored(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Storage unavailable: nothing was kept either.
  }
}

function decodePayload(token: string): Record<string, unknown> | null {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    let text = parts[1].replace(/-/g, '+').replace(/_/g, '/');
    while (text.length % 4 !== 0) text += '=';
    const binary = atob(text);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const value: unknown = JSON.parse(new TextDecoder().decode(bytes));
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The `exp` claim when it is a positive safe integer, else 0. */
export function tokenExpiry(token: string): number {
  const exp = decodePayload(token)?.exp;
  return typeof exp === 'number' && Number.isSafeInteger(exp) && exp > 0 ? exp : 0;
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function isTokenExpired(token: string, now: number = nowSeconds()): boolean {
  if (!token) return true;
  return tokenExpiry(token) <= now;
}

/** The middle part of a decodable token, else "*". */
export function tokenPayloadPart(token: string): string {
  return decodePayload(token) ? token.split('.')[1] : '*';
}

export function userIdOf(profile: Profile | null): string {
  const id = profile?.user?.id;
  if (typeof id === 'string') return id;
  if (typeof id === 'number') return String(id);
  return '';
}

// ---- send-code cooldown ------------------------------------------------------

/** Not a positive number gives 0, else rounded up, at most a day. */
export function clampCooldownSeconds(value: unknown): number {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return 0;
  return Math.min(86_400, Math.ceil(n));
}

function cooldownKey(phone: string): string {
  return COOLDOWN_PREFIX + phone.trim();
}

/** The stored deadline when it is sane; a stale or far-off one is removed. */
export function readCooldownDeadline(phone: string, now: number = Date.now()): number {
  const key = cooldownKey(phone);
  const raw = readStored(key);
  if (raw === null) return 0;
  const deadline = Number(raw);
  if (Number.isFinite(deadline) && deadline > now && deadline - now <= MAX_COOLDOWN_MS) return deadline;
  removeStored(key);
  return 0;
}

export function storeCooldownDeadline(phone: string, deadline: number): void {
  writeStored(cooldownKey(phone), String(deadline));
}

export function removeCooldownDeadline(phone: string, onlyIf?: number): void {
  const key = cooldownKey(phone);
  if (onlyIf !== undefined && readStored(key) !== String(onlyIf)) return;
  removeStored(key);
}

// ---- service errors ----------------------------------------------------------

const WAIT_SENTENCE = /please wait\s+(\d+(?:\.\d+)?)\s+seconds?\s+before requesting another code/i;
const CJK = /[\u3400-\u9fff]/;

export interface MappedError {
  message: string;
  cooldown: number;
}

function errorCooldown(err: ApiRequestError | null, message: string): number {
  const fromHeader = clampCooldownSeconds(err?.retryAfter);
  if (fromHeader > 0) return fromHeader;
  const body = err?.body ?? {};
  for (const key of ['retry_after_seconds', 'retry_after', 'cooldown_seconds']) {
    const value = clampCooldownSeconds(body[key]);
    if (value > 0) return value;
  }
  const match = WAIT_SENTENCE.exec(message);
  return match ? clampCooldownSeconds(Number(match[1])) : 0;
}

/** The user's sentence for a failed send ('send') or login ('login'). */
export function mapAuthError(err: unknown, kind: 'send' | 'login'): MappedError {
  const api = err instanceof ApiRequestError ? err : null;
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  const code = api?.code ?? '';
  const cooldown = errorCooldown(api, message);
  if (
    kind === 'send' &&
    (code === 'sms_too_frequent' || WAIT_SENTENCE.test(message) || (api?.status === 429 && cooldown > 0))
  ) {
    const n = cooldown || 60;
    return { message: `验证码获取过于频繁，请 ${n} 秒后重试；如已收到短信，可直接输入验证码登录。`, cooldown: n };
  }
  if (code === 'invalid_verification_code') {
    return { message: '验证码错误或已过期，请核对最近收到的 4 位验证码，或重新获取。', cooldown: 0 };
  }
  if (code === 'request_timeout' || code === 'network_error' || !api) {
    const label = code === 'request_timeout' ? '请求超时' : '网络连接异常';
    if (kind === 'login') return { message: `${label}，请检查网络后重新登录。`, cooldown: 0 };
    // A request the service took and left unanswered may have sent a code. A
    // failed connection (refused, most often) says nothing of the kind: the
    // user may ask again at once.
    if (code === 'request_timeout') {
      return { message: `${label}，短信可能已经发送，请先查看手机短信，60 秒后再试。`, cooldown: 60 };
    }
    return { message: '网络连接失败，请检查网络后重试；如已收到短信，可直接输入验证码登录。', cooldown: 0 };
  }
  if (kind === 'send' && code === 'invalid_response') {
    return { message: '服务器响应异常，短信可能已经发送，请先查看手机短信，60 秒后再试。', cooldown: 60 };
  }
  if (CJK.test(message)) return { message, cooldown };
  return { message: kind === 'send' ? '发送验证码失败，请稍后重试。' : '登录失败，请稍后重试。', cooldown };
}

// ---- usage-notice consent ----------------------------------------------------

export function consentKey(userId: string): string {
  return `${CONSENT_PREFIX}${encodeURIComponent(userId)}:${NOTICE_VERSION}`;
}

export function hasValidConsent(userId: string): boolean {
  if (!userId) return false;
  const raw = readStored(consentKey(userId));
  if (raw === null) return false;
  try {
    const record = JSON.parse(raw) as Record<string, unknown>;
    return (
      record.schemaVersion === 1 &&
      record.userId === userId &&
      record.version === NOTICE_VERSION &&
      typeof record.acceptedAt === 'string' &&
      Number.isFinite(Date.parse(record.acceptedAt))
    );
  } catch {
    return false;
  }
}

/** Writes and reads back the consent record; throws the user's sentence on failure. */
export function recordConsent(userId: string): void {
  if (!userId) throw new Error('请先登录，再确认使用须知。');
  if (hasValidConsent(userId)) return;
  const failure = new Error('无法保存使用须知确认记录，请检查本地存储后重试。');
  try {
    window.localStorage.setItem(
      consentKey(userId),
      JSON.stringify({ schemaVersion: 1, userId, version: NOTICE_VERSION, acceptedAt: new Date().toISOString() }),
    );
  } catch {
    throw failure;
  }
  if (!hasValidConsent(userId)) throw failure;
}
