import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge } from '../bridge/fake';
import { hang, json, stubFetch } from '../test/fakeFetch';
import { renderApp } from '../test/renderApp';

const ENTRY = {
  version: '0.2.40',
  download_url: 'https://dl.test/Tarvo-0.2.40.exe',
  sha256: 'f00d',
};

function serve(answer: () => unknown) {
  return stubFetch((url) => (url.includes('/api/update') ? json(answer()) : json({}, { status: 404 })));
}

async function start(answer: () => unknown) {
  vi.useFakeTimers();
  const calls = serve(answer);
  const bridge = createFakeBridge();
  bridge.handle('get_runtime_platform', { platform: 'windows', arch: 'x86_64' });
  renderApp(bridge);
  await act(() => vi.advanceTimersByTimeAsync(0));
  return { bridge, calls };
}

const prompt = () => screen.queryByRole('dialog');
const hourLater = () => act(() => vi.advanceTimersByTimeAsync(3600 * 1000));
const updateCalls = (calls: { url: string }[]) => calls.filter((call) => call.url.includes('/api/update')).length;

afterEach(() => vi.useRealTimers());

describe('update prompt', () => {
  it('opens for a newer version, stays away once postponed, and returns for the next one', async () => {
    let answer: object = { enabled: true, notes: ['更快的预设下载', '修复导入问题'], ...ENTRY };
    await start(() => answer);
    const dialog = prompt()!;
    expect(within(dialog).getByRole('heading').textContent).toBe('发现新版本 v0.2.40');
    expect(dialog.textContent).toContain('当前版本 v0.2.35');
    expect(within(dialog).getByText('- 更快的预设下载')).toBeTruthy();

    fireEvent.click(within(dialog).getAllByRole('button', { name: '稍后提醒' }).at(-1)!);
    expect(prompt()).toBeNull();
    await hourLater();
    expect(prompt()).toBeNull();

    answer = { enabled: true, ...ENTRY, version: '0.2.41', download_url: 'https://dl.test/Tarvo-0.2.41.exe' };
    await hourLater();
    expect(within(prompt()!).getByRole('heading').textContent).toBe('发现新版本 v0.2.41');
    expect(prompt()!.textContent).toContain('建议更新到最新版本新版本包含功能优化和问题修复。');
    fireEvent.mouseDown(screen.getByTestId('modal-backdrop'));
    expect(prompt()).toBeNull();

    answer = { enabled: false, ...ENTRY };
    await hourLater();
    expect(prompt()).toBeNull();
  });

  it('marks 更新 on the rail while an update is available, also once the prompt was put off', async () => {
    let answer: object = { enabled: true, ...ENTRY };
    await start(() => answer);
    const mark = () => document.querySelector('.rail [aria-label="更新"] [data-testid="update-mark"]');
    expect(mark()).not.toBeNull();
    fireEvent.click(within(prompt()!).getAllByRole('button', { name: '稍后提醒' }).at(-1)!);
    expect(prompt()).toBeNull();
    expect(mark()).not.toBeNull();
    answer = { enabled: false, ...ENTRY };
    await hourLater();
    expect(mark()).toBeNull();
  });

  it('cannot be put off when mandatory', async () => {
    await start(() => ({ enabled: true, mandatory: true, ...ENTRY }));
    const dialog = prompt()!;
    expect(within(dialog).queryByRole('button', { name: '稍后提醒' })).toBeNull();
    fireEvent.mouseDown(screen.getByTestId('modal-backdrop'));
    expect(prompt()).not.toBeNull();
  });

  it('downloads and opens the installer, and shows a failure as the error', async () => {
    const { bridge } = await start(() => ({ enabled: true, ...ENTRY }));
    let finish!: (value: unknown) => void;
    bridge.handle('download_and_open_update', () => new Promise((resolve) => (finish = resolve)));

    fireEvent.click(within(prompt()!).getByRole('button', { name: '立即更新' }));
    expect(within(prompt()!).getByRole('button', { name: '下载中...' })).toBeTruthy();
    const later = within(prompt()!).getAllByRole('button', { name: '稍后提醒' }).at(-1) as HTMLButtonElement;
    expect(later.disabled).toBe(true);
    expect(prompt()!.textContent).toContain('正在下载更新包...');
    expect(bridge.callsOf('download_and_open_update')).toEqual([
      { url: ENTRY.download_url, fileName: 'Tarvo-0.2.40.exe', sha256: 'f00d' },
    ]);
    await act(async () => finish(null));
    expect(prompt()!.textContent).toContain('更新包已打开，请按安装向导完成更新。');

    bridge.fail('download_and_open_update', '安装包校验失败');
    await act(async () => fireEvent.click(within(prompt()!).getByRole('button', { name: '立即更新' })));
    expect(screen.getByRole('alert').textContent).toBe('安装包校验失败');
    expect(prompt()!.querySelector('.update-status')).toBeNull();
  });

  it('gives each check 30 s and checks again every hour', async () => {
    const signals: AbortSignal[] = [];
    vi.useFakeTimers();
    const calls = stubFetch((url, init) => {
      if (!url.includes('/api/update')) return json({}, { status: 404 });
      signals.push(init.signal!);
      return hang(init);
    });
    renderApp();
    await act(() => vi.advanceTimersByTimeAsync(29_999));
    expect(signals.map((signal) => signal.aborted)).toEqual([false]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(signals[0].aborted).toBe(true);
    // One base URL here, and an abort ends the whole check.
    expect(updateCalls(calls)).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(3600 * 1000 - 30_000));
    expect(updateCalls(calls)).toBe(2);
  });
});

describe('about screen', () => {
  const openAbout = () => fireEvent.click(screen.getByRole('button', { name: '更新' }));

  it('says the version is current without an update', async () => {
    await start(() => ({ enabled: true, ...ENTRY, version: '0.2.35' }));
    openAbout();
    expect(screen.getByText('软件更新')).toBeTruthy();
    expect(screen.getByText('当前版本 v0.2.35，已是最新版本')).toBeTruthy();
    expect(screen.getByLabelText('已是最新版本')).toBeTruthy();
    expect(document.querySelector('.about-hero.available')).toBeNull();
  });

  it('offers the update with its notes', async () => {
    const { bridge } = await start(() => ({ enabled: true, notes: '修复若干问题', ...ENTRY }));
    fireEvent.click(within(prompt()!).getAllByRole('button', { name: '稍后提醒' })[0]);
    openAbout();
    expect(screen.getByText('发现新版本 v0.2.40')).toBeTruthy();
    expect(screen.getByText('当前版本 v0.2.35')).toBeTruthy();
    expect(screen.getByText('修复若干问题')).toBeTruthy();
    expect(document.querySelector('.about-hero.available')).not.toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '下载更新' })));
    expect(bridge.callsOf('download_and_open_update')).toHaveLength(1);
  });

  it('shows the app config and opens its links in the browser', async () => {
    vi.useFakeTimers();
    stubFetch((url) =>
      url.includes('/api/app-config')
        ? json({ app: { homepage_url: 'https://home.test/' }, about: { ad: { image_url: '', title: '' }, community: { qr_url: '' } } })
        : json({}, { status: 404 }),
    );
    const { bridge } = renderApp();
    await act(() => vi.advanceTimersByTimeAsync(0));
    openAbout();
    fireEvent.click(screen.getByRole('button', { name: 'https://home.test/' }));
    expect(screen.getByText('活动入口')).toBeTruthy();
    // Empty image URLs keep the defaults; an image that fails shows the placeholder.
    const qr = screen.getByRole('img', { name: '交流群' }) as HTMLImageElement;
    expect(qr.src).toBe('https://www.tarvo.korrindo.com/static/community-qr.png');
    fireEvent.error(qr);
    expect(screen.getByText('QR')).toBeTruthy();
    fireEvent.error(screen.getByRole('img', { name: '活动入口' }));
    fireEvent.click(screen.getByRole('button', { name: '广告位' }));
    expect(bridge.callsOf('plugin:opener|open_url').map((args) => args.url)).toEqual([
      'https://home.test/',
      'https://www.tarvo.korrindo.com/activity',
    ]);
  });
});
