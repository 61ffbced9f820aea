import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { createFakeBridge, type FakeBridge } from '../../bridge/fake';
import { PROGRESS_EVENT } from '../../state/progress';
import { json, stubFetch } from '../../test/fakeFetch';
import { renderApp } from '../../test/renderApp';
import { PageRegistry } from '../../shell/pages';
import { resetAiPresetIndexStore } from '../../state/presets/aiPresetIndex';
import { SettingsScreen } from '../settings/SettingsScreen';
import { HomeScreen } from './HomeScreen';

const AI_URL = 'https://cdn.example.test/ai.zip';
const FFMPEG_URL = 'https://cdn.example.test/ffmpeg.zip';
const LAYOUT_URL = 'https://cdn.example.test/layout-templates.zip';

function registry() {
  const pages = new PageRegistry();
  pages.register('home', HomeScreen);
  pages.register('settings', SettingsScreen);
  return pages;
}

/** The service answers the runtime and layout descriptors; the rest of its paths are offline. */
function serve(descriptors: { ai?: unknown; ffmpeg?: unknown; layout?: unknown }) {
  return stubFetch((url) => {
    if (url.endsWith('/api/app/layout-runtime') && descriptors.layout) return json(descriptors.layout);
    if (url.includes('/api/app/ai-runtime?platform=linux&arch=x86_64')) return json(descriptors.ai ?? { enabled: false });
    if (url.includes('/api/app/ffmpeg-runtime?platform=linux&arch=x86_64')) return json(descriptors.ffmpeg ?? { enabled: false });
    return new Response('offline', { status: 503 });
  });
}

beforeEach(() => resetAiPresetIndexStore());

const ONE_PRESET = { schema_version: 2, enabled_preset_ids: ['p1'], presets: [{ preset_id: 'p1', name: '标准黑 1' }] };

function setup({
  ai = false,
  ffmpeg = false,
  version = '2.0',
  layout = true,
  presetIndex = ONE_PRESET as unknown,
  prepare = undefined as ((bridge: FakeBridge) => void) | undefined,
} = {}) {
  const bridge = createFakeBridge();
  prepare?.(bridge);
  bridge.handle('load_local_ai_preset_index', presetIndex);
  const held = {
    layout: { installed: layout, development: false, manifest: layout ? { package_version: '1.0' } : null } as unknown,
    ai: { installed: ai, manifest: ai ? { package_version: version } : null } as unknown,
    ffmpeg: { installed: ffmpeg, validation_error: ffmpeg ? null : '未找到完整的 FFmpeg 和 FFprobe 视频组件。' } as unknown,
  };
  bridge.handle('get_runtime_platform', { platform: 'linux', arch: 'x86_64' });
  bridge.handle('get_ai_runtime_status', () => held.ai);
  bridge.handle('get_ffmpeg_runtime_status', () => held.ffmpeg);
  bridge.handle('get_layout_template_package_status', () => held.layout);
  renderApp(bridge, registry());
  return { bridge, held, user: userEvent.setup() };
}

const pill = () => screen.getByRole('button', { name: /^AI 剪辑环境/ });
const rowWords = (dialog: HTMLElement) =>
  [...dialog.querySelectorAll('.environment-step')].map(
    (row) => `${row.querySelector('h3')!.textContent} ${row.querySelector('.pill')!.textContent}`,
  );

describe('home environment', () => {
  it('reads 已就绪 with everything current and closes with 完成', async () => {
    serve({ ai: { enabled: true, download_url: AI_URL, version: '2.0' } });
    const { user } = setup({ ai: true, ffmpeg: true });
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 已就绪'));
    expect(pill().className).not.toContain('attention');
    await user.click(pill());
    const dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    expect(rowWords(dialog)).toEqual(['AI 运行环境 已完成', 'FFmpeg 视频组件 已完成', '画面版式 已完成', '重点字幕预设 已完成']);
    expect(within(dialog).getByText('全部环境已经准备完成')).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: '完成' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('can be closed while a download hangs, and 取消下载 in the dock ends the run before the next download', async () => {
    serve({
      ai: { enabled: true, download_url: AI_URL, sha256: 'cd'.repeat(32), version: '2.0' },
      ffmpeg: { enabled: true, download_url: FFMPEG_URL, sha256: 'ef'.repeat(32) },
    });
    const { bridge, user } = setup();
    let cancelInstall!: (error: unknown) => void;
    bridge.handle('install_ai_runtime', () => new Promise((_, reject) => (cancelInstall = reject)));
    bridge.handle('cancel_resource_download', () => {
      cancelInstall('已取消下载。');
      return true;
    });
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 有组件未安装'));
    await user.click(pill());
    let dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    await user.click(within(dialog).getByRole('button', { name: '安装缺失组件' }));
    await waitFor(() => expect(bridge.callsOf('install_ai_runtime')).toHaveLength(1));
    act(() =>
      bridge.emit(PROGRESS_EVENT, {
        download_id: 'ai-id',
        label: '下载 AI 运行环境',
        downloaded_bytes: 0,
        total_bytes: null,
        attempt: 1,
        stage: 'downloading',
        message: '下载停滞：已 15 秒没有收到数据，正在等待服务器…',
      }),
    );
    expect(within(dialog).getByText('下载停滞：已 15 秒没有收到数据，正在等待服务器…（已下载 0.0 MB）')).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: '取消下载' })).toBeTruthy();

    await user.click(within(dialog).getByRole('button', { name: '关闭' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(pill().textContent).toBe('AI 剪辑环境 配置中');
    await user.click(screen.getByRole('button', { name: '取消下载' }));

    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 已取消'));
    expect(bridge.callsOf('cancel_resource_download')).toEqual([{ downloadId: 'ai-id' }]);
    // The user asked to stop: FFmpeg is not downloaded next, and the cancel is no error.
    expect(bridge.callsOf('install_ffmpeg_runtime')).toEqual([]);
    expect(screen.getByText('已取消下载。', { selector: '.dock-notice span' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    await user.click(pill());
    dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    expect(rowWords(dialog)).toEqual(['AI 运行环境 已取消', 'FFmpeg 视频组件 未安装', '画面版式 已完成', '重点字幕预设 已完成']);
    expect(within(dialog).getByText('已取消下载。')).toBeTruthy();
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(within(dialog).queryByRole('button', { name: '重试失败' })).toBeNull();
    expect(within(dialog).getByText('1 项未安装，配置已取消')).toBeTruthy();
    // A fresh run downloads the cancelled step again.
    await user.click(within(dialog).getByRole('button', { name: '重新配置' }));
    await waitFor(() => expect(bridge.callsOf('install_ai_runtime')).toHaveLength(2));
  });

  const FOUND = {
    download_id: 'ai-id',
    label: '下载 AI 运行环境',
    downloaded_bytes: 1048576,
    total_bytes: 4194304,
    attempt: 1,
    stage: 'downloading',
    message: null,
  };

  it('shows a download a reload found as its step running, with its cancel, and its cancel as cancelled', async () => {
    serve({ ai: { enabled: true, download_url: AI_URL, sha256: 'cd'.repeat(32), version: '2.0' } });
    let listed: object[] = [FOUND];
    const { bridge, user } = setup({
      prepare: (b) => {
        b.handle('list_resource_downloads', () => listed);
        b.handle('cancel_resource_download', true);
      },
    });
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 配置中'));
    await user.click(pill());
    const dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    expect(rowWords(dialog)[0]).toBe('AI 运行环境 安装中');
    expect(within(dialog).getByText('1.0 MB / 4.0 MB · 25%')).toBeTruthy();
    // The set-up waits for it instead of meeting the native download lock.
    expect(within(dialog).getByRole('button', { name: '配置中' })).toHaveProperty('disabled', true);
    await user.click(within(dialog).getByRole('button', { name: '取消下载' }));
    expect(bridge.callsOf('cancel_resource_download')).toEqual([{ downloadId: 'ai-id' }]);
    listed = [];
    act(() => bridge.emit(PROGRESS_EVENT, { ...FOUND, stage: 'failed', message: '已取消下载。' }));

    await waitFor(() => expect(rowWords(dialog)[0]).toBe('AI 运行环境 已取消'));
    expect(pill().textContent).toBe('AI 剪辑环境 已取消');
    expect(within(dialog).getByText('已取消下载。')).toBeTruthy();
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(within(dialog).queryByRole('button', { name: '取消下载' })).toBeNull();
    await user.click(within(dialog).getByRole('button', { name: '重新配置' }));
    await waitFor(() => expect(bridge.callsOf('install_ai_runtime')).toHaveLength(1));
  });

  it.each([
    ['ends installed', null, 'AI 运行环境 已完成', null],
    ['fails', '下载 AI 运行环境失败：连接被重置', 'AI 运行环境 失败', '下载 AI 运行环境失败：连接被重置'],
  ])('reads the status again when a download a reload found %s', async (_, failure, row, alert) => {
    serve({ ai: { enabled: true, download_url: AI_URL, version: '2.0' } });
    let listed: object[] = [FOUND];
    const { bridge, held, user } = setup({ prepare: (b) => b.handle('list_resource_downloads', () => listed) });
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 配置中'));
    const statusReads = bridge.callsOf('get_ai_runtime_status').length;
    if (failure) {
      act(() => bridge.emit(PROGRESS_EVENT, { ...FOUND, stage: 'failed', message: failure }));
    } else {
      held.ai = { installed: true, manifest: { package_version: '2.0' } };
    }
    listed = [];
    // FFmpeg is left to install either way.
    await waitFor(() => expect(pill().textContent).not.toBe('AI 剪辑环境 配置中'));
    expect(bridge.callsOf('get_ai_runtime_status').length).toBeGreaterThan(statusReads);
    await user.click(pill());
    const dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    await waitFor(() => expect(rowWords(dialog)[0]).toBe(row));
    expect(within(dialog).queryByRole('alert')?.textContent ?? null).toBe(alert);
  });

  it('installs what is missing, shows download progress, and reports a step the service has not enabled', async () => {
    serve({ ai: { enabled: true, download_url: AI_URL, sha256: 'cd'.repeat(32), version: '2.0' }, ffmpeg: { enabled: false } });
    const { bridge, held, user } = setup();
    let finish!: () => void;
    bridge.handle(
      'install_ai_runtime',
      () =>
        new Promise((resolve) => {
          finish = () => resolve((held.ai = { installed: true, manifest: { package_version: '2.0' } }));
        }),
    );
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 有组件未安装'));
    expect(pill().className).toContain('attention');
    await user.click(pill());
    const dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    expect(within(dialog).getByText('2 项未安装')).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: '安装缺失组件' }));

    await waitFor(() => expect(bridge.callsOf('install_ai_runtime')).toEqual([{ downloadUrl: AI_URL, sha256: 'cd'.repeat(32) }]));
    act(() =>
      bridge.emit(PROGRESS_EVENT, { download_id: 'ai', label: 'AI 运行环境', downloaded_bytes: 1048576, total_bytes: 4194304, stage: 'downloading' }),
    );
    expect(rowWords(dialog)).toEqual(['AI 运行环境 安装中', 'FFmpeg 视频组件 未安装', '画面版式 已完成', '重点字幕预设 已完成']);
    expect(within(dialog).getByText('1.0 MB / 4.0 MB · 25%')).toBeTruthy();
    expect((within(dialog).getByLabelText('AI 运行环境下载进度') as HTMLProgressElement).value).toBe(25);
    expect(within(dialog).getByRole('button', { name: '配置中' })).toHaveProperty('disabled', true);
    // The dialog may be left while the run goes on (the dock keeps the progress).
    expect(within(dialog).getByRole('button', { name: '关闭' })).toBeTruthy();

    await act(async () => finish());
    await waitFor(() =>
      expect(rowWords(dialog)).toEqual(['AI 运行环境 已完成', 'FFmpeg 视频组件 失败', '画面版式 已完成', '重点字幕预设 已完成']),
    );
    expect(within(dialog).getByRole('alert').textContent).toBe('后台还没有启用 FFmpeg 运行组件下载。');
    expect(within(dialog).getByRole('button', { name: '重试失败' })).toBeTruthy();
    expect(pill().textContent).toBe('AI 剪辑环境 配置失败');
    expect(within(dialog).queryByLabelText('AI 运行环境下载进度')).toBeNull();
  });
});

describe('home layout package step', () => {
  it('installs the missing package with its progress, and offers an update for a newer version', async () => {
    serve({ layout: { enabled: true, download_url: LAYOUT_URL, sha256: 'ab'.repeat(32), version: '1.0' } });
    const { bridge, held, user } = setup({ ai: true, ffmpeg: true, layout: false });
    let finish!: () => void;
    bridge.handle(
      'install_layout_template_package',
      () =>
        new Promise((resolve) => {
          finish = () => resolve((held.layout = { installed: true, manifest: { package_version: '1.0' } }));
        }),
    );
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 可以使用'));
    await user.click(pill());
    const dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    expect(rowWords(dialog)).toEqual(['AI 运行环境 已完成', 'FFmpeg 视频组件 已完成', '画面版式 未安装', '重点字幕预设 已完成']);
    await user.click(within(dialog).getByRole('button', { name: '安装缺失组件' }));
    await waitFor(() =>
      expect(bridge.callsOf('install_layout_template_package')).toEqual([
        { downloadUrl: LAYOUT_URL, sha256: 'ab'.repeat(32), version: '1.0' },
      ]),
    );
    act(() =>
      bridge.emit(PROGRESS_EVENT, { download_id: 'l', label: '下载画面版式资源包', downloaded_bytes: 2097152, total_bytes: 4194304, stage: 'downloading' }),
    );
    expect(rowWords(dialog)).toContain('画面版式 安装中');
    expect((within(dialog).getByLabelText('画面版式下载进度') as HTMLProgressElement).value).toBe(50);
    await act(async () => finish());
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 已就绪'));
    expect(screen.getByText('画面版式模板安装完成。')).toBeTruthy();
  });
});

describe('home key-subtitle presets step', () => {
  it('installs the recommended presets of the first theme when the index is empty', async () => {
    const tagged: string[] = [];
    stubFetch((url) => {
      if (url.includes('/api/app/ai-runtime')) return json({ enabled: true, download_url: AI_URL, version: '2.0' });
      if (url.includes('/api/presets') && url.includes('tags=')) {
        tagged.push(new URL(url).searchParams.get('tags') ?? '');
        return json({ presets: [], total: 0 });
      }
      return new Response('offline', { status: 503 });
    });
    const { user } = setup({ ai: true, ffmpeg: true, presetIndex: { schema_version: 2, enabled_preset_ids: [], presets: [] } });
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 可以使用'));
    await user.click(pill());
    const dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    expect(rowWords(dialog)).toContain('重点字幕预设 未安装');
    await user.click(within(dialog).getByRole('button', { name: '安装缺失组件' }));
    // The service has no preset of the theme: the step fails with that message, the others stay done.
    await waitFor(() => expect(rowWords(dialog)).toContain('重点字幕预设 失败'));
    // The failed step is marked as failed, not in the grey of a step still waiting.
    const pillOf = (step: string) => dialog.querySelector(`[data-step="${step}"] .pill`)?.className;
    expect(pillOf('presets')).toBe('pill failed');
    expect(pillOf('ffmpeg')).toBe('pill on');
    expect(tagged).toHaveLength(1);
    expect(within(dialog).getByText(/推荐预设，请确认后台预设已添加标签/)).toBeTruthy();
    expect(rowWords(dialog).slice(0, 3)).toEqual(['AI 运行环境 已完成', 'FFmpeg 视频组件 已完成', '画面版式 已完成']);
    expect(pill().textContent).toBe('AI 剪辑环境 可以使用');
  });

  it('a download the user cancels stops the install there and names the step cancelled', async () => {
    stubFetch((url) => {
      if (url.includes('/api/app/ai-runtime')) return json({ enabled: true, download_url: AI_URL, version: '2.0' });
      if (url.includes('/api/presets') && url.includes('tags=')) {
        return json({ presets: [1, 2].map((n) => ({ id: n, slug: `hei-${n}`, name: `标准黑 ${n}` })), total: 2 });
      }
      if (url.endsWith('/api/templates/download')) return json({ download_url: 'https://cdn.example.test/hei.zip' });
      return new Response('offline', { status: 503 });
    });
    const { bridge, user } = setup({ ai: true, ffmpeg: true, presetIndex: { schema_version: 2, enabled_preset_ids: [], presets: [] } });
    bridge.fail('install_online_preset', '已取消下载。');
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 可以使用'));
    await user.click(pill());
    const dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    await user.click(within(dialog).getByRole('button', { name: '安装缺失组件' }));
    await waitFor(() => expect(rowWords(dialog)).toContain('重点字幕预设 已取消'));
    // The second preset is not downloaded after the user said stop.
    expect(bridge.callsOf('install_online_preset').map((call) => call.folderName)).toEqual(['hei-1']);
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(within(dialog).getByRole('button', { name: '重新配置' })).toBeTruthy();
    expect(pill().textContent).toBe('AI 剪辑环境 可以使用');
  });

  it('a list the service refuses fails the step through the request function', async () => {
    stubFetch((url) => {
      if (url.includes('/api/app/ai-runtime')) return json({ enabled: true, download_url: AI_URL, version: '2.0' });
      if (url.includes('/api/presets')) return new Response('not here', { status: 404 });
      return new Response('offline', { status: 503 });
    });
    const { user } = setup({ ai: true, ffmpeg: true, presetIndex: { schema_version: 2, enabled_preset_ids: [], presets: [] } });
    await waitFor(() => expect(pill().textContent).toBe('AI 剪辑环境 可以使用'));
    await user.click(pill());
    const dialog = screen.getByRole('dialog', { name: '配置 AI 剪辑环境' });
    await user.click(within(dialog).getByRole('button', { name: '安装缺失组件' }));
    await waitFor(() => expect(rowWords(dialog)).toContain('重点字幕预设 失败'));
    expect(dialog.textContent).not.toMatch(/Failed to load/);
    // The request function's own answer for a refused list (its error model), not the list fetch's.
    expect(dialog.textContent).toMatch(/服务器响应异常（API .* returned 404 /);
  });
});

describe('settings AI editing dialog', () => {
  async function open(user: ReturnType<typeof userEvent.setup>) {
    await user.click(screen.getByRole('button', { name: '设置' }));
    const card = screen.getByText('启动 AI 剪辑').closest('.card') as HTMLElement;
    await user.click(within(card).getByRole('button', { name: '设置' }));
    return screen.getByRole('dialog', { name: '启动 AI 剪辑' });
  }

  it('offers an update when the service has a newer runtime, and installs it', async () => {
    serve({ ai: { enabled: true, download_url: AI_URL, version: '2.0' }, ffmpeg: { enabled: true, download_url: FFMPEG_URL } });
    const { bridge, held, user } = setup({ ai: true, ffmpeg: true, version: '1.0' });
    bridge.handle('install_ai_runtime', () => (held.ai = { installed: true, manifest: { package_version: '2.0' } }));
    const dialog = await open(user);
    const update = await within(dialog).findByRole('button', { name: '更新运行环境' });
    expect(within(dialog).getByText('检测到运行环境更新或依赖缺失，请点击下方“更新运行环境”。')).toBeTruthy();
    await user.click(update);
    await within(dialog).findByRole('button', { name: '重新安装' });
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(1);
    // FFmpeg was installed already and the update was not forced.
    expect(bridge.callsOf('install_ffmpeg_runtime')).toHaveLength(0);
    expect(screen.getByText('AI 运行环境和视频处理组件安装完成。')).toBeTruthy();
  });

  it('asks before a reinstall and before clearing', async () => {
    serve({ ai: { enabled: true, download_url: AI_URL, version: '2.0' }, ffmpeg: { enabled: true, download_url: FFMPEG_URL } });
    const { bridge, held, user } = setup({ ai: true, ffmpeg: true });
    bridge.handle('install_ai_runtime', () => held.ai);
    bridge.handle('install_ffmpeg_runtime', () => held.ffmpeg);
    bridge.handle('clear_ai_runtime', () => (held.ai = { installed: false }));
    const dialog = await open(user);
    await user.click(await within(dialog).findByRole('button', { name: '重新安装' }));
    const ask = screen.getByRole('dialog', { name: '确认重新安装 AI 运行环境？' });
    await user.click(within(ask).getByRole('button', { name: '取消' }));
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(0);
    await user.click(within(dialog).getByRole('button', { name: '重新安装' }));
    await user.click(within(screen.getByRole('dialog', { name: '确认重新安装 AI 运行环境？' })).getByRole('button', { name: '继续操作' }));
    await waitFor(() => expect(bridge.callsOf('install_ffmpeg_runtime')).toHaveLength(1));
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(1);

    await user.click(await within(dialog).findByRole('button', { name: '清空环境' }));
    await user.click(within(screen.getByRole('dialog', { name: '确认清空 AI 运行环境？' })).getByRole('button', { name: '确认清空' }));
    await waitFor(() => expect(within(dialog).queryByRole('button', { name: '清空环境' })).toBeNull());
    expect(within(dialog.querySelector('[data-row="aiRuntime"]') as HTMLElement).getByText('未安装')).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: '安装运行环境' })).toBeTruthy();
  });

  it('cannot install when the service offers neither runtime, and stores the switch', async () => {
    serve({});
    const { user } = setup();
    const dialog = await open(user);
    await waitFor(() => expect(within(dialog).getByRole('button', { name: '安装运行环境' })).toHaveProperty('disabled', true));
    // The disabled button says why, next to it.
    const button = within(dialog).getByRole('button', { name: '安装运行环境' });
    const reason = document.getElementById(button.getAttribute('aria-describedby') ?? '');
    expect(reason?.textContent).toMatch(/^无法安装：服务暂未提供 AI 运行环境下载，服务暂未提供视频处理组件下载。/);
    await user.click(within(dialog).getByRole('switch', { name: '开启 AI 剪辑' }));
    expect(localStorage.getItem('korrindo.aiEditingEnabled')).toBe('false');
    expect(within(dialog).getByText('当前未开启')).toBeTruthy();
    expect(screen.getByText('已关闭 AI 剪辑。')).toBeTruthy();
  });
});
