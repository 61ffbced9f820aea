import { useCallback, useEffect, useRef, useState } from 'react';
import { ApiRequestError, errorText } from '../../api/errors';
import { apiRequest } from '../../api/request';
import { useSession } from '../../state/session';
import { useNavigation } from '../../shell/navigation';
import {
  NOTICE_TITLE,
  clampCooldownSeconds,
  mapAuthError,
  readCooldownDeadline,
  recordConsent,
  removeCooldownDeadline,
  storeCooldownDeadline,
  userIdOf,
  type Profile,
} from '../../state/auth';
import { NoticeDialog } from './NoticeDialog';

const PHONE = /^\d{11}$/;
const CODE = /^\d{4}$/;

function ConsentBox({ checked, onChange, disabled }: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="check-row consent-row">
      <label>
        <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
        我已阅读并同意
      </label>
      <button type="button" className="link-button" onClick={() => setOpen(true)}>
        《{NOTICE_TITLE}》
      </button>
      {open ? <NoticeDialog onClose={() => setOpen(false)} /> : null}
    </div>
  );
}

interface SendAnswer {
  success?: boolean;
  message?: string;
  error?: string;
  cooldown_seconds?: unknown;
  retry_after_seconds?: unknown;
  retry_after?: unknown;
}

interface LoginAnswer extends Profile {
  access_token?: string;
}

function LoginForm() {
  const session = useSession();
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [invite, setInvite] = useState('');
  const [inviteOpen, setInviteOpen] = useState(false);
  const [agreed, setAgreed] = useState(false);
  const [sending, setSending] = useState(false);
  const [loggingIn, setLoggingIn] = useState(false);
  const busy = useRef(false);
  // The deadline on screen, for the phone it was set for.
  const [shown, setShown] = useState<{ phone: string; deadline: number }>({ phone: '', deadline: 0 });
  const [now, setNow] = useState(() => Date.now());
  const { accountMessage, setAccountMessage } = session;

  const trimmedPhone = phone.trim();
  const deadlineFor = useCallback(
    (p: string) => Math.max(readCooldownDeadline(p), shown.phone === p ? shown.deadline : 0),
    [shown],
  );
  const deadline = deadlineFor(trimmedPhone);
  const secondsLeft = deadline > now ? Math.ceil((deadline - now) / 1000) : 0;

  // Re-read the stored deadline when the phone changes or another window writes it.
  useEffect(() => {
    setShown({ phone: trimmedPhone, deadline: readCooldownDeadline(trimmedPhone) });
    setAgreed(false);
    const onStorage = () => setShown({ phone: trimmedPhone, deadline: readCooldownDeadline(trimmedPhone) });
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [trimmedPhone]);

  // The clock ticks while a cooldown counts down, armed when it starts, not every second.
  const counting = secondsLeft > 0;
  useEffect(() => {
    if (!counting) return;
    const tick = () => setNow(Date.now());
    const timer = setInterval(tick, 500);
    window.addEventListener('focus', tick);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', tick);
    };
  }, [counting]);

  const sendCode = async () => {
    if (busy.current) return;
    const p = trimmedPhone;
    if (!PHONE.test(p)) {
      setAccountMessage('请输入 11 位手机号。');
      return;
    }
    const left = Math.ceil((deadlineFor(p) - Date.now()) / 1000);
    if (left > 0) {
      setAccountMessage(`请 ${left} 秒后重新获取验证码；已收到的验证码可以直接登录。`);
      return;
    }
    busy.current = true;
    setSending(true);
    const provisional = Date.now() + 60_000;
    storeCooldownDeadline(p, provisional);
    setShown({ phone: p, deadline: provisional });
    setNow(Date.now());
    setAccountMessage('正在发送验证码，请稍候…');
    try {
      const answer = await apiRequest<SendAnswer>('/api/auth/sms/send-code', { method: 'POST', body: { phone: p } });
      if (answer && answer.success === false) {
        throw new ApiRequestError(answer.message || '发送验证码失败，请稍后重试。', {
          status: 200,
          code: answer.error || 'sms_send_failed',
          body: answer as Record<string, unknown>,
        });
      }
      const seconds =
        clampCooldownSeconds(answer?.cooldown_seconds) ||
        clampCooldownSeconds(answer?.retry_after_seconds) ||
        clampCooldownSeconds(answer?.retry_after) ||
        60;
      const next = Date.now() + seconds * 1000;
      storeCooldownDeadline(p, next);
      setShown({ phone: p, deadline: next });
      setCode('');
      setAccountMessage(
        '验证码已发送，请查看手机短信；暂未收到时请稍候，并检查短信拦截。等待期间可直接输入验证码登录。',
      );
    } catch (err) {
      const mapped = mapAuthError(err, 'send');
      if (mapped.cooldown > 0) {
        const next = Date.now() + mapped.cooldown * 1000;
        storeCooldownDeadline(p, next);
        setShown({ phone: p, deadline: next });
      } else {
        removeCooldownDeadline(p, provisional);
        setShown({ phone: p, deadline: 0 });
      }
      setAccountMessage(mapped.message);
    } finally {
      setNow(Date.now());
      busy.current = false;
      setSending(false);
    }
  };

  const login = async () => {
    if (busy.current) return;
    if (!agreed) {
      setAccountMessage('请先阅读并勾选同意使用须知。');
      return;
    }
    if (!PHONE.test(trimmedPhone) || !CODE.test(code.trim())) {
      setAccountMessage('请输入手机号和 4 位验证码。');
      return;
    }
    busy.current = true;
    setLoggingIn(true);
    try {
      const answer = await apiRequest<LoginAnswer>('/api/auth/sms/login', {
        method: 'POST',
        body: { phone: trimmedPhone, code: code.trim(), invite_code: invite.trim() },
      });
      await session.saveToken(typeof answer?.access_token === 'string' ? answer.access_token : '');
      try {
        recordConsent(userIdOf(answer));
        session.setConsentError('');
      } catch (err) {
        session.setConsentError(errorText(err));
      }
      session.setProfile(answer);
      setCode('');
      setInvite('');
      setAgreed(false);
      setAccountMessage('');
      session.recheckConsent();
    } catch (err) {
      // A refused or unsaved token already comes as the user's own sentence.
      setAccountMessage(err instanceof ApiRequestError ? mapAuthError(err, 'login').message : errorText(err));
    } finally {
      busy.current = false;
      setLoggingIn(false);
    }
  };

  const codeLabel = sending ? '发送中…' : secondsLeft > 0 ? `${secondsLeft} 秒后重试` : '获取验证码';
  return (
    <div className="screen account-screen">
      <section className="card account-card">
        <h2>用户中心</h2>
        <input
          className="text-input"
          placeholder="手机号"
          inputMode="numeric"
          aria-label="手机号"
          value={phone}
          disabled={loggingIn}
          onChange={(e) => setPhone(e.target.value)}
        />
        <div className="code-row">
          <input
            className="text-input"
            placeholder="验证码"
            inputMode="numeric"
            aria-label="验证码"
            value={code}
            disabled={loggingIn}
            onChange={(e) => setCode(e.target.value)}
          />
          <button type="button" className="button" disabled={sending || loggingIn || secondsLeft > 0} onClick={() => void sendCode()}>
            {codeLabel}
          </button>
        </div>
        <div className="invite-row">
          <button type="button" className="link-button" onClick={() => setInviteOpen((v) => !v)}>
            有邀请码？
          </button>
          <span className="hint">选填，不影响注册</span>
          {inviteOpen ? (
            <label className="invite-field">
              邀请码（选填）
              <input
                className="text-input"
                placeholder="输入邀请码，没有可留空"
                value={invite}
                disabled={loggingIn}
                onChange={(e) => setInvite(e.target.value.toUpperCase())}
              />
            </label>
          ) : null}
        </div>
        <p className="account-note">
          本产品提供剪辑功能和预设编排，不包含剪映会员或素材使用许可。 部分效果需由您自己的剪映账号按权限使用；商业发布前请核对素材许可范围。
        </p>
        <ConsentBox checked={agreed} onChange={setAgreed} disabled={loggingIn} />
        <button
          type="button"
          className="button primary"
          disabled={loggingIn || sending || !agreed}
          onClick={() => void login()}
        >
          {loggingIn ? '登录中' : '登录 / 注册'}
        </button>
        {accountMessage ? <p className="account-message" role="status">{accountMessage}</p> : null}
      </section>
    </div>
  );
}

function ProfileView() {
  const session = useSession();
  const { navigate } = useNavigation();
  const [agreed, setAgreed] = useState(false);
  const phone = session.profile?.user?.phone;
  const userId = userIdOf(session.profile);
  useEffect(() => setAgreed(false), [userId]);

  const accept = () => {
    try {
      recordConsent(userId);
      session.setConsentError('');
    } catch (err) {
      session.setConsentError(errorText(err, '使用须知确认记录保存失败，请重试。'));
    }
    session.recheckConsent();
  };

  return (
    <div className="screen account-screen">
      <section className="card account-card">
        <h2>用户信息</h2>
        <p className="account-phone">{typeof phone === 'string' || typeof phone === 'number' ? String(phone) : ''}</p>
        <div className="account-field">
          <span>用户状态</span>
          <span>登陆用户</span>
        </div>
        {session.accountMessage ? <p className="account-message" role="status">{session.accountMessage}</p> : null}
        <div className="account-actions">
          <button type="button" className="button" disabled={session.refreshing} onClick={() => void session.refreshProfile()}>
            {session.refreshing ? '刷新中…' : '刷新'}
          </button>
          <button type="button" className="button" onClick={() => void session.signOut()}>
            退出登录
          </button>
        </div>
      </section>
      {!session.noticeAccepted ? (
        <section className="card consent-card">
          <h2>使用前，请先确认使用须知</h2>
          <p>
            本产品提供剪辑功能和预设编排，不包含剪映会员或素材使用许可。 部分效果需使用您自己的剪映账号，商用范围以对应素材的许可为准。
          </p>
          <ConsentBox checked={agreed} onChange={setAgreed} />
          {session.consentError ? <p className="account-message">{session.consentError}</p> : null}
          <div className="account-actions">
            <button type="button" className="button primary" disabled={!agreed} onClick={accept}>
              确认并继续
            </button>
            <button type="button" className="button" onClick={() => navigate('about')}>
              联系客服
            </button>
          </div>
        </section>
      ) : null}
    </div>
  );
}

function RestoreView() {
  const session = useSession();
  return (
    <div className="screen account-screen">
      <section className="card account-card">
        <h2>用户中心</h2>
        <p>{session.refreshing ? '正在恢复登录状态…' : '已保留登录凭证，等待连接服务器。'}</p>
        {session.accountMessage ? <p className="account-message" role="status">{session.accountMessage}</p> : null}
        <div className="account-actions">
          <button type="button" className="button primary" disabled={session.refreshing} onClick={() => void session.refreshProfile()}>
            {session.refreshing ? '连接中…' : '重试连接'}
          </button>
          <button type="button" className="button" onClick={() => void session.signOut()}>
            退出并重新登录
          </button>
        </div>
      </section>
    </div>
  );
}

export function AccountScreen() {
  const session = useSession();
  if (session.token && !session.profile) return <RestoreView />;
  if (session.profile) return <ProfileView />;
  return <LoginForm />;
}
