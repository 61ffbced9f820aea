import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { App } from '../../App';
import { ApiRequestError } from '../../api/errors';
import { createFakeBridge, type FakeBridge } from '../../bridge/fake';
import { PageRegistry } from '../../shell/pages';
import { fillClientSettingsMirror, readMirroredSetting, resetClientSettingsMirror, saveMirroredSetting } from '../../state/clientSettings';
import { loadSession, START_MESSAGE } from '../../state/session';
import { runStartup } from '../../state/startup';
import { json, stubFetch } from '../../test/fakeFetch';
import { AccountScreen } from './AccountScreen';
import { consentKey, hasValidConsent, mapAuthError, PENDING_CLEAR_KEY, tokenExpiry, tokenPayloadPart } from '../../state/auth';

function makeToken(exp: number, sub = 'u1'): string {
  const payload = btoa(JSON.stringify({ sub, exp })).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return `eyJhbGciOiJIUzI1NiJ9.${payload}.sig`;
}
const future = () => Math.floor(Date.now() / 1000) + 3600;

/** A bridge whose session store behaves like the native one. */
function sessionBridge(): FakeBridge & { stored: { token: string; expires_at: number; migrated: boolean } } {
  const bridge = createFakeBridge() as FakeBridge & { stored: { token: string; expires_at: number; migrated: boolean } };
  bridge.stored = { token: '', expires_at: 0, migrated: false };
  bridge.handle('load_client_settings', {});
  bridge.handle('load_auth_session', () => ({ ...bridge.stored }));
  bridge.handle('save_auth_session', (args: Record<string, unknown>) => {
    const token = String(args.token);
    if (args.onlyIfMissing && bridge.stored.migrated) return { ...bridge.stored };
    bridge.stored = { token, expires_at: tokenExpiry(token), migrated: true };
    return { ...bridge.stored };
  });
  bridge.handle('clear_auth_session', (args: Record<string, unknown>) => {
    if (args.expectedToken && bridge.stored.token && bridge.stored.token !== args.expectedToken) return null;
    bridge.stored = { token: '', expires_at: 0, migrated: true };
    return null;
  });
  return bridge;
}

async function renderAccount(bridge: FakeBridge) {
  const registry = new PageRegistry();
  registry.register('home', () => <p>home page</p>);
  registry.register('settings', () => <p>settings page</p>);
  registry.register('account', AccountScreen);
  registry.register('about', () => <p>about page</p>);
  const startup = await runStartup(bridge);
  render(<App bridge={bridge} registry={registry} startup={startup} />);
}

const main = () => within(screen.getByRole('main'));

beforeEach(() => resetClientSettingsMirror());

describe('sign-in', () => {
  it('sends a code, cools down, logs in, saves the session natively and records the consent', async () => {
    const token = makeToken(future());
    const all = stubFetch((url) => {
      if (url.endsWith('/api/auth/sms/send-code')) return json({ success: true, cooldown_seconds: 30 });
      if (url.endsWith('/api/auth/sms/login')) return json({ access_token: token, user: { id: 'u1', phone: '13800000000' } });
      return new Response('offline', { status: 503 });
    });
    const bridge = sessionBridge();
    const user = userEvent.setup();
    await renderAccount(bridge);
    // The shell's own config and update requests are not this test's.
    const calls = () => all.filter((call) => call.url.includes('/api/auth/'));
    await user.click(screen.getByRole('button', { name: '我的' }));

    await user.type(main().getByLabelText('手机号'), '1380000');
    await user.click(main().getByRole('button', { name: '获取验证码' }));
    expect(main().getByRole('status').textContent).toBe('请输入 11 位手机号。');
    expect(calls()).toHaveLength(0);

    await user.type(main().getByLabelText('手机号'), '0000');
    await user.click(main().getByRole('button', { name: '获取验证码' }));
    await waitFor(() => expect(main().getByRole('button', { name: /秒后重试/ })).toBeTruthy());
    const countdown = main().getByRole('button', { name: /秒后重试/ }) as HTMLButtonElement;
    expect(countdown.disabled).toBe(true);
    expect(Number(countdown.textContent?.split(' ')[0])).toBeGreaterThan(25);
    expect(JSON.parse(String(calls()[0].init.body))).toEqual({ phone: '13800000000' });

    // The login button waits for the consent box; a 3-digit code never reaches the service.
    const loginButton = main().getByRole('button', { name: '登录 / 注册' }) as HTMLButtonElement;
    expect(loginButton.disabled).toBe(true);
    await user.click(main().getByRole('checkbox'));
    await user.type(main().getByLabelText('验证码'), '123');
    await user.click(loginButton);
    expect(main().getByRole('status').textContent).toBe('请输入手机号和 4 位验证码。');
    expect(calls()).toHaveLength(1);

    await user.type(main().getByLabelText('验证码'), '4');
    await user.click(loginButton);
    await waitFor(() => expect(main().getByText('用户信息')).toBeTruthy());
    expect(main().getByText('13800000000')).toBeTruthy();
    expect(JSON.parse(String(calls()[1].init.body))).toEqual({ phone: '13800000000', code: '1234', invite_code: '' });
    expect(bridge.callsOf('save_auth_session')).toEqual([{ token, onlyIfMissing: false }]);
    expect(hasValidConsent('u1')).toBe(true);
    expect(main().queryByText('使用前，请先确认使用须知')).toBeNull();
  });

  it('counts down from the wait the service names, and not after a connection that failed', async () => {
    const answers: Array<() => Response | Promise<Response>> = [
      () => json({ message: 'Please wait 37 seconds before requesting another code' }, { status: 400 }),
      () => Promise.reject(new TypeError('Failed to fetch')),
    ];
    stubFetch((url) => (url.includes('/api/auth/sms/send-code') ? answers.shift()!() : json({}, { status: 503 })));
    const user = userEvent.setup();
    await renderAccount(sessionBridge());
    await user.click(screen.getByRole('button', { name: '我的' }));
    await user.type(main().getByLabelText('手机号'), '13800000001');
    await user.click(main().getByRole('button', { name: '获取验证码' }));
    await waitFor(() =>
      expect(main().getByRole('status').textContent).toBe(
        '验证码获取过于频繁，请 37 秒后重试；如已收到短信，可直接输入验证码登录。',
      ),
    );
    expect(main().getByRole('button', { name: /^3[67] 秒后重试$/ })).toBeTruthy();

    await user.clear(main().getByLabelText('手机号'));
    await user.type(main().getByLabelText('手机号'), '13800000002');
    await user.click(main().getByRole('button', { name: '获取验证码' }));
    await waitFor(() =>
      expect(main().getByRole('status').textContent).toBe('网络连接失败，请检查网络后重试；如已收到短信，可直接输入验证码登录。'),
    );
    expect(main().getByRole('button', { name: '获取验证码' })).toBeTruthy();
  });
});

describe('session', () => {
  it('survives a restart, and a 401 on refresh signs out and clears the native session', async () => {
    const token = makeToken(future());
    const bridge = sessionBridge();
    bridge.stored = { token, expires_at: tokenExpiry(token), migrated: true };
    localStorage.setItem(consentKey('u1'), JSON.stringify({ schemaVersion: 1, userId: 'u1', version: '2026-11-10.v1', acceptedAt: new Date().toISOString() }));
    let status = 200;
    const calls = stubFetch((url) =>
      url.endsWith('/api/auth/me')
        ? json(status === 200 ? { user: { id: 'u1', phone: '13900000000' } } : { error: 'unauthorized' }, { status })
        : json({}),
    );
    const user = userEvent.setup();
    await renderAccount(bridge);
    await user.click(screen.getByRole('button', { name: '我的' }));
    await waitFor(() => expect(main().getByText('13900000000')).toBeTruthy());
    expect(new Headers(calls[0].init.headers).get('Authorization')).toBe(`Bearer ${token}`);

    status = 401;
    await user.click(main().getByRole('button', { name: '刷新' }));
    await waitFor(() =>
      expect(main().getByRole('status').textContent).toBe('登录已失效，可能已到期或账号在其他位置登录，请重新登录。'),
    );
    expect(main().getByRole('button', { name: '登录 / 注册' })).toBeTruthy();
    expect(bridge.stored.token).toBe('');
    expect(localStorage.getItem(PENDING_CLEAR_KEY)).toBeNull();
  });

  it('keeps the token on a network failure and holds the user on 我的 until it reconnects', async () => {
    const token = makeToken(future());
    const bridge = sessionBridge();
    bridge.stored = { token, expires_at: tokenExpiry(token), migrated: true };
    stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    await renderAccount(bridge);
    await waitFor(() => expect(screen.getByRole('button', { name: '设置' }).hasAttribute('disabled')).toBe(true));
    expect(screen.getByRole('button', { name: '设置' }).getAttribute('title')).toBe('请先在「我的」恢复登录状态');
    expect(main().getByText('home page')).toBeTruthy();
    await userEvent.setup().click(screen.getByRole('button', { name: '我的' }));
    await waitFor(() => expect(main().getByText('已保留登录凭证，等待连接服务器。')).toBeTruthy());
    expect(main().getByRole('status').textContent).toBe('暂时无法连接登录服务，登录凭证已保留，请检查网络后重试连接。');
    expect(bridge.stored.token).toBe(token);
  });

  it('asks a signed-in user without a consent record to accept the notice before anything else', async () => {
    const token = makeToken(future(), 'u2');
    const bridge = sessionBridge();
    bridge.stored = { token, expires_at: tokenExpiry(token), migrated: true };
    stubFetch(() => json({ user: { id: 'u2', phone: '13700000000' } }));
    const user = userEvent.setup();
    await renderAccount(bridge);
    await waitFor(() => expect(main().getByText('使用前，请先确认使用须知')).toBeTruthy());
    expect(screen.getByRole('button', { name: '首页' }).getAttribute('title')).toBe('请先在「我的」确认使用须知');

    // Reading the notice records nothing; the keyboard goes round its two buttons and Escape leaves it.
    const opener = main().getAllByRole('button', { name: '《预设模板与第三方素材使用须知》' })[0];
    await user.click(opener);
    const close = screen.getByRole('button', { name: '关闭使用须知' });
    const back = screen.getByRole('button', { name: '关闭并返回' });
    await waitFor(() => expect(document.activeElement).toBe(close));
    const seen: (Element | null)[] = [];
    for (const shift of [false, false, false, true, true]) {
      await user.tab({ shift });
      seen.push(document.activeElement);
    }
    expect(seen).toEqual([back, close, back, close, back]);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
    await user.click(opener);
    await user.click(screen.getByRole('button', { name: '关闭并返回' }));
    expect(hasValidConsent('u2')).toBe(false);

    await user.click(main().getByRole('checkbox'));
    await user.click(main().getByRole('button', { name: '确认并继续' }));
    expect(hasValidConsent('u2')).toBe(true);
    await waitFor(() => expect(screen.getByRole('button', { name: '首页' }).hasAttribute('disabled')).toBe(false));
  });
});

describe('start-up load', () => {
  it('finishes a clear that a crash interrupted, when the marker matches', async () => {
    const token = makeToken(future());
    const bridge = sessionBridge();
    bridge.stored = { token, expires_at: tokenExpiry(token), migrated: true };
    localStorage.setItem(PENDING_CLEAR_KEY, tokenPayloadPart(token));
    const loaded = await loadSession(bridge);
    expect(loaded.session.token).toBe('');
    expect(bridge.callsOf('clear_auth_session')).toEqual([{ expectedToken: token }]);
    expect(localStorage.getItem(PENDING_CLEAR_KEY)).toBeNull();
  });

  it('moves an older local token in once, and drops an expired one', async () => {
    const token = makeToken(future());
    const bridge = sessionBridge();
    localStorage.setItem('korrindo.authToken', token);
    expect((await loadSession(bridge)).session.token).toBe(token);
    expect(bridge.callsOf('save_auth_session')).toEqual([{ token, onlyIfMissing: true }]);
    expect(localStorage.getItem('korrindo.authToken')).toBeNull();

    const fresh = sessionBridge();
    localStorage.setItem('korrindo.authToken', makeToken(1000));
    expect((await loadSession(fresh)).session.token).toBe('');
    expect(fresh.callsOf('clear_auth_session')).toEqual([{ expectedToken: null }]);
  });

  it('clears a stored token that expired, and reports a store it cannot read', async () => {
    const bridge = sessionBridge();
    const expired = makeToken(1000);
    bridge.stored = { token: expired, expires_at: 1000, migrated: true };
    expect((await loadSession(bridge)).session.token).toBe('');
    expect(bridge.stored.token).toBe('');

    const broken = sessionBridge();
    broken.fail('load_auth_session', '读取登录状态失败，未覆盖已保存凭证。');
    expect(await loadSession(broken)).toEqual({ session: { token: '', expires_at: 0, migrated: true }, startMessage: START_MESSAGE });
  });

  it('mirrors the client settings and moves older local values in once', async () => {
    const bridge = createFakeBridge();
    bridge.handle('load_client_settings', { 'korrindo.draftOutputDir': '/native' });
    bridge.handle('save_client_setting', (args: Record<string, unknown>) => args.value);
    localStorage.setItem('korrindo.draftOutputDir', '/old-local');
    localStorage.setItem('korrindo.customPresetDir', '/presets');
    localStorage.setItem('korrindo.thirdPartyApis', '[{"name":"x","parameters":[]}]');
    await fillClientSettingsMirror(bridge);
    expect(readMirroredSetting('korrindo.draftOutputDir')).toBe('/native');
    expect(bridge.callsOf('save_client_setting')).toEqual([
      { key: 'korrindo.customPresetDir', value: '/presets', onlyIfMissing: true },
    ]);
    await expect(saveMirroredSetting(bridge, 'korrindo.thirdPartyApis', '{}')).rejects.toThrow(
      'AI 接口设置格式异常，此次修改未保存，原有设置已保留。',
    );
    expect(await saveMirroredSetting(bridge, 'korrindo.draftOutputDir', '/new')).toBe('/new');
    expect(localStorage.getItem('korrindo.draftOutputDir')).toBe('/new');
  });
});

describe('error mapping', () => {
  it.each<[unknown, 'send' | 'login', string, number]>([
    [new ApiRequestError('x', { code: 'sms_too_frequent' }), 'send', '验证码获取过于频繁，请 60 秒后重试；如已收到短信，可直接输入验证码登录。', 60],
    [new ApiRequestError('x', { status: 429, retryAfter: 12 }), 'send', '验证码获取过于频繁，请 12 秒后重试；如已收到短信，可直接输入验证码登录。', 12],
    [new ApiRequestError('x', { status: 400, code: 'invalid_verification_code' }), 'login', '验证码错误或已过期，请核对最近收到的 4 位验证码，或重新获取。', 0],
    [new ApiRequestError('x', { code: 'request_timeout' }), 'login', '请求超时，请检查网络后重新登录。', 0],
    [new ApiRequestError('x', { code: 'request_timeout' }), 'send', '请求超时，短信可能已经发送，请先查看手机短信，60 秒后再试。', 60],
    [new ApiRequestError('x', { code: 'network_error' }), 'send', '网络连接失败，请检查网络后重试；如已收到短信，可直接输入验证码登录。', 0],
    [new ApiRequestError('x', { status: 200, code: 'invalid_response' }), 'send', '服务器响应异常，短信可能已经发送，请先查看手机短信，60 秒后再试。', 60],
    [new ApiRequestError('手机号已被封禁', { status: 403, code: 'x' }), 'login', '手机号已被封禁', 0],
    [new ApiRequestError('bad', { status: 500, code: 'x' }), 'send', '发送验证码失败，请稍后重试。', 0],
  ])('%s (%s)', (err, kind, message, cooldown) => {
    expect(mapAuthError(err, kind)).toEqual({ message, cooldown });
  });
});
