// The login session of the page: the held token (kept natively between runs),
// the user profile, the usage-notice consent and the gate they close.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { ApiRequestError, errorText } from '../api/errors';
import { apiRequest } from '../api/request';
import type { Bridge } from '../bridge';
import { useBridge } from '../bridge';
import {
  EMPTY_SESSION,
  LEGACY_TOKEN_KEY,
  PENDING_CLEAR_KEY,
  hasValidConsent,
  isTokenExpired,
  removeStored,
  tokenExpiry,
  tokenPayloadPart,
  userIdOf,
  CONSENT_PREFIX,
  type AuthSession,
  type Profile,
} from './auth';
import { useNavigation } from '../shell/navigation';
import { readStored, writeStored } from './storage';

export const START_MESSAGE = '登录凭证无法安全读取，已暂停恢复登录。请重启软件后重试，或重新登录。';
export const RESTORE_GATE_MESSAGE = '登录状态尚未恢复，请重试连接或退出后重新登录。';
export const NOTICE_GATE_MESSAGE = '请先阅读并确认使用须知，再使用相关功能。';

export interface LoadedSession {
  session: AuthSession;
  startMessage: string;
}

/** The start-up load: pending clears finished, an older local token moved in once. Never rejects. */
export async function loadSession(bridge: Bridge): Promise<LoadedSession> {
  try {
    let session = await bridge.invoke<AuthSession>('load_auth_session');
    const marker = readStored(PENDING_CLEAR_KEY);
    if (marker !== null) {
      if (!session.token || marker === '*' || marker === tokenPayloadPart(session.token)) {
        await bridge.invoke('clear_auth_session', { expectedToken: session.token || null });
        session = { ...EMPTY_SESSION };
      }
      removeStored(PENDING_CLEAR_KEY);
    }
    if (!session.migrated) {
      const legacy = readStored(LEGACY_TOKEN_KEY);
      if (legacy && !isTokenExpired(legacy)) {
        session = await bridge.invoke<AuthSession>('save_auth_session', { token: legacy, onlyIfMissing: true });
      } else if (legacy) {
        await bridge.invoke('clear_auth_session', { expectedToken: null });
        session = { ...EMPTY_SESSION };
      }
    }
    if (session.migrated) removeStored(LEGACY_TOKEN_KEY);
    if (session.token && isTokenExpired(session.token)) {
      writeStored(PENDING_CLEAR_KEY, tokenPayloadPart(session.token));
      await bridge.invoke('clear_auth_session', { expectedToken: session.token });
      removeStored(PENDING_CLEAR_KEY);
      session = { ...EMPTY_SESSION };
    }
    return { session, startMessage: '' };
  } catch {
    return { session: { ...EMPTY_SESSION }, startMessage: START_MESSAGE };
  }
}

export interface SessionApi {
  token: string;
  expiresAt: number;
  profile: Profile | null;
  refreshing: boolean;
  accountMessage: string;
  setAccountMessage(text: string): void;
  consentError: string;
  setConsentError(text: string): void;
  noticeAccepted: boolean;
  /** 'restore': a token without a profile; 'notice': consent missing. */
  gateReason: 'none' | 'restore' | 'notice';
  saveToken(token: string): Promise<void>;
  clearToken(token?: string): Promise<void>;
  refreshProfile(): Promise<void>;
  signOut(): Promise<void>;
  setProfile(profile: Profile | null): void;
  recheckConsent(): void;
}

const SessionContext = createContext<SessionApi | null>(null);

const MAX_TIMER_MS = 2_147_483_647;

export function SessionProvider({ initial, children }: { initial: LoadedSession; children: ReactNode }) {
  const bridge = useBridge();
  const [session, setSession] = useState<AuthSession>(initial.session);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [accountMessage, setAccountMessage] = useState(initial.startMessage);
  const [consentError, setConsentError] = useState('');
  const [, setConsentTick] = useState(0);
  const tokenRef = useRef(session.token);
  tokenRef.current = session.token;
  const opCounter = useRef(0);
  const refreshCounter = useRef(0);

  const hold = useCallback((next: AuthSession) => {
    tokenRef.current = next.token;
    setSession(next);
  }, []);

  const clearToken = useCallback(
    async (token?: string) => {
      const held = tokenRef.current;
      if (token !== undefined && held && held !== token) return;
      opCounter.current += 1;
      const named = token ?? held;
      hold({ ...EMPTY_SESSION });
      writeStored(PENDING_CLEAR_KEY, named ? tokenPayloadPart(named) : '*');
      removeStored(LEGACY_TOKEN_KEY);
      try {
        await bridge.invoke('clear_auth_session', { expectedToken: named || null });
      } catch {
        throw new Error('已退出当前登录，但本地登录记录清理失败，请重启后重试。');
      }
      removeStored(PENDING_CLEAR_KEY);
    },
    [bridge, hold],
  );

  const saveToken = useCallback(
    async (token: string) => {
      if (isTokenExpired(token)) throw new Error('登录凭证无效或已到期，请重新登录。');
      const op = ++opCounter.current;
      let saved: AuthSession;
      try {
        saved = await bridge.invoke<AuthSession>('save_auth_session', { token, onlyIfMissing: false });
      } catch {
        throw new Error('登录凭证安全保存失败，请检查系统存储后重新登录。');
      }
      if (!saved.token) throw new Error('登录凭证已到期，请重新登录。');
      if (op !== opCounter.current) return;
      hold(saved);
      setAccountMessage('');
      removeStored(LEGACY_TOKEN_KEY);
      removeStored(PENDING_CLEAR_KEY);
    },
    [bridge, hold],
  );

  const refreshProfile = useCallback(async () => {
    const token = tokenRef.current;
    const number = ++refreshCounter.current;
    const current = () => number === refreshCounter.current && token === tokenRef.current;
    if (!token) {
      setProfile(null);
      return;
    }
    setRefreshing(true);
    try {
      if (isTokenExpired(token)) {
        throw new ApiRequestError('登录凭证已到期。', { status: 401, code: 'session_expired' });
      }
      const me = await apiRequest<Profile>('/api/auth/me', { token });
      if (!current()) return;
      setProfile(me);
      setAccountMessage('');
    } catch (err) {
      if (!current()) return;
      if (err instanceof ApiRequestError && err.status === 401) {
        tokenRef.current = '';
        setProfile(null);
        setAccountMessage('登录已失效，可能已到期或账号在其他位置登录，请重新登录。');
        try {
          await clearToken(token);
        } catch (clearErr) {
          if (!tokenRef.current) setAccountMessage(errorText(clearErr) || '登录已失效，请重新登录。');
        }
      } else {
        setAccountMessage('暂时无法连接登录服务，登录凭证已保留，请检查网络后重试连接。');
      }
    } finally {
      if (number === refreshCounter.current) setRefreshing(false);
    }
  }, [clearToken]);

  const signOut = useCallback(async () => {
    refreshCounter.current += 1;
    setRefreshing(false);
    const token = tokenRef.current;
    setProfile(null);
    setConsentError('');
    setAccountMessage('');
    try {
      await clearToken();
    } catch (err) {
      if (!tokenRef.current) setAccountMessage(errorText(err) || '本地登录记录清理失败，请重试。');
    }
    if (token) void apiRequest('/api/auth/logout', { method: 'POST', token }).catch(() => undefined);
  }, [clearToken]);

  // Refresh at mount and whenever the window comes back while a token is held.
  useEffect(() => {
    void refreshProfile();
    const onFocus = () => {
      if (tokenRef.current) void refreshProfile();
      setConsentTick((n) => n + 1);
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible' && tokenRef.current) void refreshProfile();
    };
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key.startsWith(CONSENT_PREFIX)) setConsentTick((n) => n + 1);
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('storage', onStorage);
    };
  }, [refreshProfile]);

  // The held token's expiry triggers a refresh (which then signs out).
  useEffect(() => {
    if (!session.token || !session.expires_at) return;
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      const delay = session.expires_at * 1000 - Date.now();
      timer = setTimeout(() => (delay > MAX_TIMER_MS ? arm() : void refreshProfile()), Math.max(0, Math.min(delay, MAX_TIMER_MS)));
    };
    arm();
    return () => clearTimeout(timer);
  }, [session.token, session.expires_at, refreshProfile]);

  const userId = userIdOf(profile);
  // Read on every render: a consent tick (focus, storage events, recording) renders again to re-read it.
  const noticeAccepted = !profile || hasValidConsent(userId);
  const gateReason: SessionApi['gateReason'] =
    profile && !noticeAccepted ? 'notice' : session.token && !profile ? 'restore' : 'none';

  const value = useMemo<SessionApi>(
    () => ({
      token: session.token,
      expiresAt: session.expires_at,
      profile,
      refreshing,
      accountMessage,
      setAccountMessage,
      consentError,
      setConsentError,
      noticeAccepted,
      gateReason,
      saveToken,
      clearToken,
      refreshProfile,
      signOut,
      setProfile,
      recheckConsent: () => setConsentTick((n) => n + 1),
    }),
    [session, profile, refreshing, accountMessage, consentError, noticeAccepted, gateReason, saveToken, clearToken, refreshProfile, signOut],
  );
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionApi {
  const value = useContext(SessionContext);
  if (!value) throw new Error('useSession outside SessionProvider');
  return value;
}

/** Token expiry as the rest of the page reads it. */
export { tokenExpiry, isTokenExpired };

/** Before downloads, imports and set-up: false (and the user sent to 我的) while the gate is closed. */
export function useGateCheck(): () => boolean {
  const { gateReason, setAccountMessage, setConsentError } = useSession();
  const { navigate } = useNavigation();
  return useCallback(() => {
    if (gateReason === 'none') return true;
    navigate('account');
    if (gateReason === 'restore') setAccountMessage(RESTORE_GATE_MESSAGE);
    else setConsentError(NOTICE_GATE_MESSAGE);
    return false;
  }, [gateReason, navigate, setAccountMessage, setConsentError]);
}
