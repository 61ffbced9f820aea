import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { createFakeBridge } from '../bridge/fake';
import { EVENTS_RECONNECTED_EVENT } from '../bridge/types';
import { useBusy } from '../state/busy';
import { useNotices } from '../state/notices';
import { useInstallProgress } from '../state/progressContext';
import { appRegistry, renderApp } from '../test/renderApp';
import { PageRegistry, type PageId } from './pages';

const railLabels = () =>
  within(screen.getByRole('navigation'))
    .getAllByRole('button')
    .map((button) => button.getAttribute('aria-label'));

const titleText = () => document.querySelector('.title-bar-title')?.textContent ?? null;

describe('pages', () => {
  it('lists only registered screens and starts on the first main page', async () => {
    const user = userEvent.setup();
    renderApp();
    expect(railLabels()).toEqual(['设置', '重启剪映', '更新']);
    expect(titleText()).toBe('设置');
    expect(screen.getByText('目录、缓存、更新和安装选项会集中放在这里。')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: '更新' }));
    expect(titleText()).toBe('更新');
    expect(screen.getByRole('button', { name: '更新' }).getAttribute('aria-current')).toBe('page');
  });

  it.each<[PageId[], PageId | undefined]>([
    [['settings', 'home', 'about'], 'home'],
    [['about', 'local', 'sucai'], 'sucai'],
    [['about'], 'about'],
    [[], undefined],
  ])('registered %j → starts on %s', (ids, initial) => {
    const registry = new PageRegistry();
    for (const id of ids) registry.register(id, () => null);
    expect(registry.initialPage()).toBe(initial);
  });

  it('hides the title on home', () => {
    const registry = appRegistry();
    registry.register('home', () => <p>home</p>);
    render(<App bridge={createFakeBridge()} registry={registry} />);
    expect(titleText()).toBeNull();
    expect(railLabels()).toEqual(['首页', '设置', '重启剪映', '更新']);
  });
});

describe('window', () => {
  it.each([
    [null, 660],
    ['true', 660],
    ['false', 420],
  ])('stored wide=%s sizes the window to %d at mount', async (stored, width) => {
    if (stored) localStorage.setItem('korrindo.windowWide', stored);
    const bridge = createFakeBridge();
    bridge.handle('plugin:window|scale_factor', 2);
    bridge.handle('plugin:window|inner_size', { width: 1320, height: 1500 });
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('plugin:window|set_size')).toEqual([{ width, height: 750 }]));
    expect(document.querySelector('.rail')!.classList.contains('wide')).toBe(width === 660);
  });

  it('takes the height the window was left at in the last run, and keeps a new one', async () => {
    localStorage.setItem('korrindo.windowHeight', '820');
    const bridge = createFakeBridge();
    bridge.handle('plugin:window|inner_size', { width: 660, height: 700 });
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('plugin:window|set_size')).toEqual([{ width: 660, height: 820 }]));
    Object.defineProperty(window, 'innerHeight', { value: 905, configurable: true });
    fireEvent(window, new Event('resize'));
    await waitFor(() => expect(localStorage.getItem('korrindo.windowHeight')).toBe('905'));
    Object.defineProperty(window, 'innerHeight', { value: 768, configurable: true });
  });

  it('keeps a minimum height of 655', async () => {
    const bridge = createFakeBridge();
    bridge.handle('plugin:window|inner_size', { width: 660, height: 600 });
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('plugin:window|set_size')).toEqual([{ width: 660, height: 655 }]));
  });

  it('stores the width only after the resize worked, and shows why it did not', async () => {
    const user = userEvent.setup();
    const { bridge } = renderApp();
    await waitFor(() => expect(bridge.callsOf('plugin:window|set_size')).toHaveLength(1));

    bridge.fail('plugin:window|set_size', '窗口尺寸调整失败');
    await user.click(screen.getByRole('button', { name: '恢复窄窗口' }));
    expect((await screen.findByRole('alert')).textContent).toBe('窗口尺寸调整失败');
    expect(localStorage.getItem('korrindo.windowWide')).toBeNull();
    expect(screen.getByRole('button', { name: '恢复窄窗口' })).toBeTruthy();

    bridge.handle('plugin:window|set_size', null);
    await user.click(screen.getByRole('button', { name: '恢复窄窗口' }));
    await screen.findByRole('button', { name: '放大窗口' });
    expect(localStorage.getItem('korrindo.windowWide')).toBe('false');
    expect(bridge.callsOf('plugin:window|set_size').at(-1)).toEqual({ width: 420, height: 700 });
    expect(screen.queryByText('设置', { selector: '.rail-label' })).toBeNull();
  });

  it('resizes in the order asked: a toggle during the start-up resize lands after it', async () => {
    const user = userEvent.setup();
    const bridge = createFakeBridge();
    let release = () => {};
    const held = new Promise<void>((resolve) => {
      release = resolve;
    });
    // The host is slow with the first size it is asked for.
    bridge.handle('plugin:window|set_size', () => (bridge.callsOf('plugin:window|set_size').length === 1 ? held : null));
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('plugin:window|set_size')).toHaveLength(1));
    await user.click(screen.getByRole('button', { name: '恢复窄窗口' }));
    // The toggle waits for the start-up resize instead of racing it.
    expect(bridge.callsOf('plugin:window|set_size')).toHaveLength(1);
    release();
    await screen.findByRole('button', { name: '放大窗口' });
    expect(bridge.callsOf('plugin:window|set_size').map((size) => size.width)).toEqual([660, 420]);
  });

  it('toggles always-on-top', async () => {
    const user = userEvent.setup();
    const { bridge } = renderApp();
    await user.click(screen.getByRole('button', { name: '置顶' }));
    await user.click(await screen.findByRole('button', { name: '取消置顶' }));
    await screen.findByRole('button', { name: '置顶' });
    expect(bridge.callsOf('plugin:window|set_always_on_top')).toEqual([{ alwaysOnTop: true }, { alwaysOnTop: false }]);
  });

  it.each([
    ['windows', true, '隐藏到右下角'],
    ['linux', true, '隐藏窗口'],
    ['macos', true, null],
    // A browser tab on Linux has no window of its own to close.
    ['linux', false, null],
  ])('on %s (own window: %s) the close button reads %s', async (platform, native, closeLabel) => {
    const user = userEvent.setup();
    const bridge = createFakeBridge();
    (bridge.window as { native: boolean }).native = native;
    bridge.handle('get_runtime_platform', { platform, arch: 'x86_64' });
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('get_runtime_platform')).toHaveLength(1));
    if (closeLabel === null) {
      await waitFor(() => expect(screen.queryByRole('button', { name: '最小化' })).toBeNull());
      expect(document.querySelector('.icon-button.close')).toBeNull();
      return;
    }
    await user.click(await screen.findByRole('button', { name: closeLabel }));
    await user.click(screen.getByRole('button', { name: '最小化' }));
    expect(bridge.calls.map((call) => call.name).filter((name) => /\|(hide|minimize|close)$/.test(name))).toEqual([
      'plugin:window|hide',
      'plugin:window|minimize',
    ]);
  });

  it('offers 退出 beside the window controls only while no tray shows the icon, and it ends the client', async () => {
    const user = userEvent.setup();
    const bridge = createFakeBridge();
    bridge.handle('get_runtime_platform', { platform: 'linux', arch: 'x86_64' });
    bridge.handle('plugin:window|tray_shown', false);
    bridge.handle('plugin:app|quit', null);
    renderApp(bridge);
    await user.click(await screen.findByRole('button', { name: '退出' }));
    expect(bridge.calls.filter((call) => call.name === 'plugin:app|quit')).toHaveLength(1);

    // A panel that appears later takes the way out over; one that goes gives it back.
    act(() => bridge.emit('tarvo://tray-shown', { shown: true }));
    expect(screen.queryByRole('button', { name: '退出' })).toBeNull();
    act(() => bridge.emit('tarvo://tray-shown', { shown: false }));
    expect(screen.getByRole('button', { name: '退出' })).toBeTruthy();

    bridge.fail('plugin:app|quit', '无法退出');
    await user.click(screen.getByRole('button', { name: '退出' }));
    expect((await screen.findByRole('alert')).textContent).toBe('无法退出');
  });

  it.each([
    ['a tray shows the icon', 'linux', true, true],
    ['a browser tab', 'linux', false, false],
  ])('has no 退出 of its own where %s', async (_case, platform, native, tray) => {
    const bridge = createFakeBridge();
    (bridge.window as { native: boolean }).native = native;
    bridge.handle('get_runtime_platform', { platform, arch: 'x86_64' });
    bridge.handle('plugin:window|tray_shown', tray);
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('get_runtime_platform')).toHaveLength(1));
    if (native) await waitFor(() => expect(bridge.callsOf('plugin:window|tray_shown')).toHaveLength(1));
    expect(screen.queryByRole('button', { name: '退出' })).toBeNull();
  });

  it('shows a failed hide as its text', async () => {
    const user = userEvent.setup();
    const bridge = createFakeBridge();
    bridge.handle('get_runtime_platform', { platform: 'linux', arch: 'x86_64' });
    bridge.fail('plugin:window|hide', '窗口无法隐藏');
    renderApp(bridge);
    await user.click(await screen.findByRole('button', { name: '隐藏窗口' }));
    expect((await screen.findByRole('alert')).textContent).toBe('窗口无法隐藏');
  });

  it('drags from empty chrome with the left button held while the pointer moves, never on a quick click', () => {
    const { bridge } = renderApp();
    const drags = () => bridge.callsOf('plugin:window|start_dragging').length;
    const pressAndMove = (target: Element, button = 0) => {
      fireEvent.mouseDown(target, { button, screenX: 10, screenY: 10 });
      fireEvent.mouseMove(window, { buttons: button === 0 ? 1 : 2, screenX: 30, screenY: 12 });
      fireEvent.mouseUp(window, { button });
    };
    pressAndMove(screen.getByTestId('drag-zone'));
    pressAndMove(screen.getByRole('navigation'));
    pressAndMove(document.querySelector('.title-bar-title')!);
    expect(drags()).toBe(3);
    pressAndMove(screen.getByTestId('drag-zone'), 2);
    pressAndMove(screen.getByRole('button', { name: '更新' }));
    pressAndMove(screen.getByRole('button', { name: '置顶' }));
    // A quick click, and a move after the release: no window move.
    fireEvent.mouseDown(screen.getByTestId('drag-zone'), { button: 0, screenX: 10, screenY: 10 });
    fireEvent.mouseUp(window, { button: 0 });
    fireEvent.mouseMove(window, { buttons: 0, screenX: 90, screenY: 90 });
    // A jitter below the threshold neither.
    fireEvent.mouseDown(screen.getByTestId('drag-zone'), { button: 0, screenX: 10, screenY: 10 });
    fireEvent.mouseMove(window, { buttons: 1, screenX: 12, screenY: 11 });
    fireEvent.mouseUp(window, { button: 0 });
    expect(drags()).toBe(3);
  });
});

describe('theme', () => {
  it('flips and stores the theme, and dialogs outside the root carry it', async () => {
    const user = userEvent.setup();
    renderApp();
    expect(document.documentElement.dataset.theme).toBe('light');
    await user.click(screen.getByRole('button', { name: '展开' }));
    await user.click(screen.getByRole('switch', { name: '开启深色主题' }));
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(localStorage.getItem('korrindo.theme')).toBe('dark');
    const tools = within(screen.getByText('更多工具').closest('.card') as HTMLElement);
    expect(tools.getByText('已开启')).toBeTruthy();

    await user.click(tools.getByRole('button', { name: '设置' }));
    expect(screen.getByRole('dialog').closest('.modal-layer')!.getAttribute('data-theme')).toBe('dark');
  });

  it('starts from the stored theme', () => {
    localStorage.setItem('korrindo.theme', 'dark');
    renderApp();
    expect(document.documentElement.dataset.theme).toBe('dark');
  });
});

function BusyProbe() {
  const { beginDownload, endDownload } = useBusy();
  const { showNotice, showError } = useNotices();
  const { setStepRunning } = useInstallProgress();
  return (
    <>
      <button onClick={() => beginDownload('正在下载预设包')}>begin</button>
      <button onClick={endDownload}>end</button>
      <button onClick={() => setStepRunning('ffmpeg', true)}>ffmpeg on</button>
      <button onClick={() => setStepRunning('presets', true)}>presets on</button>
      <button onClick={() => setStepRunning('ffmpeg', false)}>ffmpeg off</button>
      <button onClick={() => showNotice('已清理 3 项')}>notice</button>
      <button onClick={() => showError(new Error('目录不可写'))}>error</button>
    </>
  );
}

function renderProbe() {
  const registry = appRegistry();
  registry.register('local', BusyProbe);
  const bridge = createFakeBridge();
  const view = render(<App bridge={bridge} registry={registry} />);
  fireEvent.click(screen.getByRole('button', { name: '本地预设' }));
  return { bridge, view };
}

const click = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

describe('notice dock', () => {
  it('offers 取消下载 on the busy overlay while the download behind it runs', async () => {
    const { bridge } = renderProbe();
    bridge.handle('cancel_resource_download', true);
    click('begin');
    const overlay = screen.getByRole('alertdialog', { name: '正在下载预设包' });
    expect(within(overlay).queryByRole('button', { name: '取消下载' })).toBeNull();
    click('presets on');
    act(() =>
      bridge.emit('resource-download-progress', {
        download_id: 'preset-id',
        label: '下载在线预设',
        downloaded_bytes: 0,
        total_bytes: null,
        attempt: 1,
        stage: 'downloading',
        message: null,
      }),
    );
    fireEvent.click(within(overlay).getByRole('button', { name: '取消下载' }));
    await waitFor(() => expect(bridge.callsOf('cancel_resource_download')).toEqual([{ downloadId: 'preset-id' }]));
  });

  it('refuses a second download with a toast that counts down and goes after 3 s', () => {
    vi.useFakeTimers();
    renderProbe();
    click('begin');
    expect(screen.getByRole('alertdialog', { name: '正在下载预设包' })).toBeTruthy();
    click('begin');
    const toast = () => document.querySelector('.dock-toast');
    expect(toast()?.textContent).toBe('正在下载或安装，请稍候完成后再操作。3');
    act(() => vi.advanceTimersByTime(1000));
    expect(toast()?.textContent).toMatch(/2$/);
    act(() => vi.advanceTimersByTime(1000));
    expect(toast()?.textContent).toMatch(/1$/);
    act(() => vi.advanceTimersByTime(999));
    expect(toast()?.textContent).toMatch(/1$/);
    act(() => vi.advanceTimersByTime(1));
    expect(toast()).toBeNull();

    click('end');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    click('begin');
    expect(toast()).toBeNull();
  });

  it('lets the notice go after 4 s while the error stays until closed', () => {
    vi.useFakeTimers();
    renderProbe();
    click('error');
    click('notice');
    expect(screen.getByRole('alert').textContent).toBe('目录不可写');
    act(() => vi.advanceTimersByTime(3999));
    expect(screen.getByText('已清理 3 项')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText('已清理 3 项')).toBeNull();
    act(() => vi.advanceTimersByTime(60_000));
    click('关闭错误');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows the progress of the first running installation, throttled', () => {
    vi.useFakeTimers();
    const { bridge, view } = renderProbe();
    const line = () => document.querySelector('.dock-progress span')?.textContent ?? null;
    const MB = 1024 * 1024;
    const emit = (fields: object) =>
      act(() =>
        bridge.emit('resource-download-progress', {
          download_id: 'ff',
          label: 'FFmpeg',
          downloaded_bytes: 0,
          total_bytes: 20 * MB,
          attempt: 1,
          stage: 'downloading',
          message: null,
          ...fields,
        }),
      );

    emit({ downloaded_bytes: 5 * MB });
    expect(line()).toBeNull();
    click('ffmpeg on');
    expect(line()).toBe('FFmpeg：5.0 MB / 20.0 MB · 25%');
    act(() => vi.advanceTimersByTime(100));
    emit({ downloaded_bytes: 6 * MB });
    expect(line()).toBe('FFmpeg：5.0 MB / 20.0 MB · 25%');
    act(() => vi.advanceTimersByTime(10));
    emit({ downloaded_bytes: 7 * MB, stage: 'verifying' });
    expect(line()).toBe('FFmpeg：已下载 7.0 MB，正在校验…');

    emit({ download_id: 'p', label: '预设包', stage: 'completed' });
    click('presets on');
    expect(line()).toBe('FFmpeg：已下载 7.0 MB，正在校验…');
    click('ffmpeg off');
    expect(line()).toBe('预设包：下载校验完成，正在安装…');
    // A failure message that names the download already is not prefixed a second time.
    emit({ download_id: 'p', label: '预设包', stage: 'failed', message: '预设包失败：连接被重置' });
    expect(line()).toBe('预设包失败：连接被重置');
    emit({ download_id: 'p', label: '预设包', stage: 'failed', message: null });
    expect(line()).toBe('预设包：下载失败，请重试。');

    expect(bridge.listenerCount('resource-download-progress')).toBe(1);
    view.unmount();
    expect(bridge.listenerCount('resource-download-progress')).toBe(0);
  });

  it('shows a stalled download as such and stops it with 取消下载 while its transfer runs', async () => {
    const { bridge } = renderProbe();
    bridge.handle('cancel_resource_download', true);
    const emit = (fields: object) =>
      act(() =>
        bridge.emit('resource-download-progress', {
          download_id: 'ff-id',
          label: '下载 FFmpeg 运行组件',
          downloaded_bytes: 0,
          total_bytes: null,
          attempt: 1,
          stage: 'downloading',
          message: null,
          ...fields,
        }),
      );
    const cancel = () => screen.queryByRole('button', { name: '取消下载' });
    click('ffmpeg on');
    emit({ message: '下载停滞：已 15 秒没有收到数据，正在等待服务器…' });
    expect(document.querySelector('.dock-progress span')?.textContent).toBe(
      '下载 FFmpeg 运行组件：下载停滞：已 15 秒没有收到数据，正在等待服务器…（已下载 0.0 MB）',
    );
    fireEvent.click(cancel()!);
    await waitFor(() => expect(bridge.callsOf('cancel_resource_download')).toEqual([{ downloadId: 'ff-id' }]));

    // Waiting for the next attempt can be stopped too; verifying and installing cannot.
    emit({ stage: 'retrying', message: '连接服务器超时；0.5 秒后重试（第 2/3 次）' });
    expect(cancel()).toBeTruthy();
    emit({ stage: 'verifying', downloaded_bytes: 10 });
    expect(cancel()).toBeNull();
    emit({ stage: 'completed', downloaded_bytes: 10 });
    expect(cancel()).toBeNull();

    // A refused cancel is told as the error.
    bridge.fail('cancel_resource_download', '命令执行失败：x');
    emit({ download_id: 'ff-next', stage: 'downloading', downloaded_bytes: 10 });
    fireEvent.click(cancel()!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('命令执行失败：x'));
  });
});

describe('downloads found at start', () => {
  const payload = {
    download_id: 'ai-id',
    label: '下载 AI 运行环境',
    downloaded_bytes: 2 * 1024 * 1024,
    total_bytes: null,
    attempt: 1,
    stage: 'downloading',
    message: '下载停滞：已 20 秒没有收到数据，正在等待服务器…',
  };
  const line = () => document.querySelector('.dock-progress span')?.textContent ?? null;

  it('shows a download that ran before the page loaded, with its cancel, until its end', async () => {
    const bridge = createFakeBridge();
    let listed: object[] = [payload];
    bridge.handle('list_resource_downloads', () => listed);
    bridge.handle('cancel_resource_download', true);
    renderApp(bridge);
    await waitFor(() =>
      expect(line()).toBe('下载 AI 运行环境：下载停滞：已 20 秒没有收到数据，正在等待服务器…（已下载 2.0 MB）'),
    );
    fireEvent.click(screen.getByRole('button', { name: '取消下载' }));
    await waitFor(() => expect(bridge.callsOf('cancel_resource_download')).toEqual([{ downloadId: 'ai-id' }]));
    listed = [];
    act(() => bridge.emit('resource-download-progress', { ...payload, stage: 'failed', message: '已取消下载。' }));
    await waitFor(() => expect(document.querySelector('.dock-notice span')?.textContent).toBe('已取消下载。'));
    expect(line()).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('tells the cancel when its end and the listing without it come in one render', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const bridge = createFakeBridge();
      let listed: Promise<object[]> = Promise.resolve([payload]);
      bridge.handle('list_resource_downloads', () => listed);
      bridge.handle('cancel_resource_download', true);
      renderApp(bridge);
      await waitFor(() => expect(screen.getByRole('button', { name: '取消下载' })).toBeTruthy());
      fireEvent.click(screen.getByRole('button', { name: '取消下载' }));
      await waitFor(() => expect(bridge.callsOf('cancel_resource_download')).toHaveLength(1));
      // A busy page takes the end's event and the next listing's answer before it renders again.
      let answer: (lines: object[]) => void = () => undefined;
      listed = new Promise((resolve) => (answer = resolve));
      const asked = bridge.callsOf('list_resource_downloads').length;
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(bridge.callsOf('list_resource_downloads').length).toBe(asked + 1);
      await act(async () => {
        bridge.emit('resource-download-progress', { ...payload, stage: 'failed', message: '已取消下载。' });
        answer([]);
        await Promise.resolve();
      });
      await waitFor(() => expect(document.querySelector('.dock-notice span')?.textContent).toBe('已取消下载。'));
      expect(line()).toBeNull();
      expect(screen.queryByRole('alert')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('drops the line once the install after the download no longer runs, and tells a failure', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const bridge = createFakeBridge();
      let listed: object[] = [{ ...payload, stage: 'completed', message: null }];
      bridge.handle('list_resource_downloads', () => listed);
      renderApp(bridge);
      await waitFor(() => expect(line()).toBe('下载 AI 运行环境：下载校验完成，正在安装…'));
      expect(screen.queryByRole('button', { name: '取消下载' })).toBeNull();
      await act(() => vi.advanceTimersByTimeAsync(3000));
      expect(line()).toBe('下载 AI 运行环境：下载校验完成，正在安装…');
      listed = [];
      await act(() => vi.advanceTimersByTimeAsync(1500));
      expect(line()).toBeNull();
    } finally {
      vi.useRealTimers();
    }

    const failing = createFakeBridge();
    failing.handle('list_resource_downloads', [payload]);
    renderApp(failing);
    await waitFor(() => expect(screen.getAllByRole('button', { name: '取消下载' }).length).toBeGreaterThan(0));
    act(() =>
      failing.emit('resource-download-progress', { ...payload, stage: 'failed', message: '下载 AI 运行环境失败：连接被重置' }),
    );
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('下载 AI 运行环境失败：连接被重置'));
  });

  it('asks again when the event stream is back: what ran in the gap shows, what ended in it goes', async () => {
    const bridge = createFakeBridge();
    let listed: object[] = [];
    bridge.handle('list_resource_downloads', () => listed);
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('list_resource_downloads')).toHaveLength(1));
    expect(line()).toBeNull();

    // A download began while the stream was down: its events never came.
    listed = [{ ...payload, message: null }];
    act(() => bridge.emit(EVENTS_RECONNECTED_EVENT, null));
    await waitFor(() => expect(line()).toBe('下载 AI 运行环境：已下载 2.0 MB'));
    expect(screen.getByRole('button', { name: '取消下载' })).toBeTruthy();

    // It was stopped elsewhere while the stream was down again.
    listed = [];
    act(() => bridge.emit(EVENTS_RECONNECTED_EVENT, null));
    await waitFor(() => expect(line()).toBeNull());
    expect(bridge.callsOf('list_resource_downloads').length).toBeGreaterThanOrEqual(3);
  });
});

function DockProbe() {
  const { showSucaiMessage, setPresetWarnings } = useNotices();
  return (
    <>
      <button onClick={() => showSucaiMessage('素材库数据库不可用：locked')}>sucai message</button>
      <button onClick={() => setPresetWarnings('local', ['分类索引解析失败', '预设 B 缺少封面'])}>scan local</button>
      <button onClick={() => setPresetWarnings('local', ['分类索引解析失败', '预设 C 缺少封面'])}>rescan local</button>
      <button onClick={() => setPresetWarnings('builtin', ['内置预设目录缺失'])}>scan builtin</button>
    </>
  );
}

describe('notice dock lines of the screens', () => {
  function renderDock() {
    const registry = appRegistry();
    registry.register('local', DockProbe);
    registry.register('sucai', DockProbe);
    render(<App bridge={createFakeBridge()} registry={registry} />);
  }
  const warnings = () => Array.from(document.querySelectorAll('.dock-warning')).map((line) => line.textContent);

  it('shows the material library line on its page only, until closed', () => {
    renderDock();
    click('素材库');
    click('sucai message');
    expect(screen.getByText('素材库数据库不可用：locked')).toBeTruthy();
    click('本地预设');
    expect(screen.queryByText('素材库数据库不可用：locked')).toBeNull();
    click('素材库');
    click('关闭素材库提示');
    expect(screen.queryByText('素材库数据库不可用：locked')).toBeNull();
  });

  it('keeps a closed preset-scan warning hidden across rescans and pages', () => {
    renderDock();
    click('本地预设');
    click('scan local');
    click('scan builtin');
    expect(warnings()).toEqual(['分类索引解析失败', '预设 B 缺少封面', '内置预设目录缺失']);
    fireEvent.click(screen.getAllByRole('button', { name: '关闭提醒' })[0]);
    click('rescan local');
    expect(warnings()).toEqual(['预设 C 缺少封面', '内置预设目录缺失']);
    click('素材库');
    expect(warnings()).toEqual(['预设 C 缺少封面', '内置预设目录缺失']);
  });
});

describe('store notices', () => {
  const storeLines = () => Array.from(document.querySelectorAll('.dock-store')).map((line) => line.textContent);

  it('shows what the client set aside before and after the page opened, each once, until closed', async () => {
    const bridge = createFakeBridge();
    const waiting = [['音乐库索引无法读取，已另存为 /data/bgm/index.json.broken-1，原有内容未被覆盖；其中的条目暂不显示，可从该文件找回。']];
    bridge.handle('take_store_notices', () => waiting.shift() ?? []);
    renderApp(bridge);
    await waitFor(() => expect(storeLines()).toHaveLength(1));
    expect(storeLines()[0]).toContain('/data/bgm/index.json.broken-1');

    // Told while the page is open: the client prompts, the page takes; a text already shown is not doubled.
    waiting.push([
      '剪辑工作台记录无法读取，已另存为 /data/ai-editing-workbench/tasks.json.broken-2，原有内容未被覆盖；最近工作台列表从空开始，可从该文件找回。',
      '音乐库索引无法读取，已另存为 /data/bgm/index.json.broken-1，原有内容未被覆盖；其中的条目暂不显示，可从该文件找回。',
    ]);
    act(() => bridge.emit('store-notices', null));
    await waitFor(() => expect(storeLines()).toHaveLength(2));
    expect(storeLines()[1]).toContain('tasks.json.broken-2');
    expect(bridge.callsOf('take_store_notices')).toHaveLength(2);

    fireEvent.click(screen.getAllByRole('button', { name: '关闭提醒' })[0]);
    expect(storeLines()).toHaveLength(1);
    expect(storeLines()[0]).toContain('tasks.json.broken-2');
  });

  it('keeps the dock empty when the client has nothing to tell or cannot answer', async () => {
    const bridge = createFakeBridge();
    bridge.fail('take_store_notices', '客户端正在关闭，本次操作未完成，请重新打开客户端后重试。');
    renderApp(bridge);
    await waitFor(() => expect(bridge.callsOf('take_store_notices')).toHaveLength(1));
    expect(storeLines()).toEqual([]);
    expect(document.querySelector('.dock-error')).toBeNull();
  });
});
