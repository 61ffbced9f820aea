import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../App';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import '../screens/draftTemplateEditor';
import { tokenExpiry } from '../state/auth';
import type { StartupResult } from '../state/startup';
import { json, stubFetch } from '../test/fakeFetch';
import { PageRegistry } from './pages';

function makeToken(sub = 'u1'): string {
  const exp = Math.floor(Date.now() / 1000) + 3600;
  const payload = btoa(JSON.stringify({ sub, exp })).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return `eyJhbGciOiJIUzI1NiJ9.${payload}.sig`;
}

/** A start with a stored token: the gate stays closed until the profile (and the consent) is there. */
function signedInStart(): StartupResult {
  const token = makeToken();
  return { session: { session: { token, expires_at: tokenExpiry(token), migrated: true }, startMessage: '' }, settingsWarning: '' };
}

function renderShell(bridge: FakeBridge = createFakeBridge(), startup?: StartupResult) {
  const registry = new PageRegistry();
  registry.register('home', () => <p>home page</p>);
  registry.register('videoTemplates', () => <p>templates page</p>);
  registry.register('settings', () => <p>settings page</p>);
  registry.register('account', () => <p>account page</p>);
  registry.register('share', () => <p>share page</p>);
  registry.register('about', () => <p>about page</p>);
  render(<App bridge={bridge} registry={registry} startup={startup} />);
  return { bridge, user: userEvent.setup() };
}

const rail = () => within(screen.getByRole('navigation'));
const content = () => screen.getByRole('main');
const current = () =>
  rail()
    .getAllByRole('button')
    .filter((button) => button.getAttribute('aria-current') === 'page')
    .map((button) => button.getAttribute('aria-label'));

afterEach(() => window.history.replaceState(null, '', window.location.pathname));

describe('restart of JianyingPro', () => {
  it('sits right after 分享青禾 and asks before it runs', async () => {
    const { bridge, user } = renderShell();
    expect(rail().getAllByRole('button').slice(-4).map((b) => b.getAttribute('aria-label'))).toEqual([
      '我的',
      '分享青禾',
      '重启剪映',
      '更新',
    ]);
    const restart = rail().getByRole('button', { name: '重启剪映' });
    expect(restart.getAttribute('title')).toBe('打开/重启剪映');
    await user.click(restart);
    const dialog = screen.getByRole('dialog', { name: '打开/重启剪映' });
    expect(dialog.textContent).toContain('请确认是否立即重启剪映？（如果当前已有打开项目，会自动关闭）');
    await user.click(within(dialog).getByRole('button', { name: '取消' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('restart_jianying')).toEqual([]);
  });

  it('cannot be dismissed while it runs, then shows the answer as the notice', async () => {
    let finish: (text: string) => void = () => undefined;
    const bridge = createFakeBridge();
    bridge.handle('restart_jianying', () => new Promise<string>((resolve) => (finish = resolve)));
    const { user } = renderShell(bridge);
    await user.click(rail().getByRole('button', { name: '重启剪映' }));
    const dialog = screen.getByRole('dialog', { name: '打开/重启剪映' });
    await user.click(within(dialog).getByRole('button', { name: '确认' }));
    const running = within(dialog).getByRole('button', { name: '打开/重启中...' }) as HTMLButtonElement;
    expect(running.disabled).toBe(true);
    await user.keyboard('{Escape}');
    await user.click(within(dialog).getByRole('button', { name: '取消' }));
    expect(screen.getByRole('dialog', { name: '打开/重启剪映' })).toBeTruthy();
    expect(bridge.callsOf('restart_jianying')).toHaveLength(1);

    finish('已打开剪映窗口。');
    expect(await screen.findByText('已打开剪映窗口。')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows a failure as the error text', async () => {
    const bridge = createFakeBridge();
    bridge.fail('restart_jianying', '重启剪映失败：没有找到 PowerShell。剪映是 Windows 程序，需要在 Windows 上通过 PowerShell 重启；请手动关闭并重新打开剪映。');
    const { user } = renderShell(bridge);
    await user.click(rail().getByRole('button', { name: '重启剪映' }));
    await user.click(within(screen.getByRole('dialog')).getByRole('button', { name: '确认' }));
    expect((await screen.findByRole('alert')).textContent).toBe('重启剪映失败：没有找到 PowerShell。剪映是 Windows 程序，需要在 Windows 上通过 PowerShell 重启；请手动关闭并重新打开剪映。');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('the gate on the rail', () => {
  it.each([
    ['the session is not restored yet', () => Promise.reject(new TypeError('Failed to fetch')), '请先在「我的」恢复登录状态'],
    ['the notice is not accepted', () => Promise.resolve(json({ user: { id: 'u1', phone: '13800000000' } })), '请先在「我的」确认使用须知'],
  ])('while %s, held items are disabled and explain why', async (_, answer, mainTip) => {
    stubFetch(answer);
    const { bridge, user } = renderShell(createFakeBridge(), signedInStart());
    const button = (name: string) => rail().getByRole('button', { name }) as HTMLButtonElement;
    await waitFor(() => expect([button('设置').disabled, button('设置').title]).toEqual([true, mainTip]));
    for (const name of ['首页', 'AI 剪辑', '设置', '重启剪映']) {
      expect([name, button(name).disabled, button(name).title]).toEqual([name, true, mainTip]);
    }
    expect([button('分享青禾').disabled, button('分享青禾').title]).toEqual([true, '请先在「我的」恢复登录并确认使用须知']);
    expect([button('我的').disabled, button('更新').disabled]).toEqual([false, false]);

    // A held item does nothing when pressed.
    await user.click(button('设置'));
    await user.click(button('重启剪映'));
    expect(content().textContent).not.toContain('settings page');
    expect(screen.queryByRole('dialog')).toBeNull();
    await user.click(button('更新'));
    expect(content().textContent).toBe('about page');
    expect(bridge.callsOf('restart_jianying')).toEqual([]);
  });
});

describe('sub-pages', () => {
  it('marks the rail screen the draft-template editor belongs to', async () => {
    window.history.replaceState(null, '', '#draft-template/demo');
    renderShell();
    await waitFor(() => expect(current()).toEqual(['AI 剪辑']));
    expect(document.querySelector('.title-bar-title')?.textContent).toBe('AI 剪辑');
    expect(content().textContent).not.toContain('home page');
  });

  it('is held by the gate like its screen', async () => {
    stubFetch(() => Promise.resolve(json({ user: { id: 'u1', phone: '13800000000' } })));
    window.history.replaceState(null, '', '#draft-template/demo');
    renderShell(createFakeBridge(), signedInStart());
    await waitFor(() => expect(content().textContent).toBe('account page'));
    expect(current()).toEqual(['我的']);
  });
});
