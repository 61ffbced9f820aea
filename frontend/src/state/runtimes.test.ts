import { describe, expect, it } from 'vitest';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import {
  aiRuntimeUpdate,
  ENVIRONMENT_STEPS,
  INITIAL_RUNTIME_STATE,
  layoutStateLabel,
  layoutUpdate,
  parseAiRuntimeStatus,
  RuntimeStore,
  setupSummary,
  stepStatus,
  TEXTS,
  updateNoticeText,
  type DescriptorKind,
  type RuntimeDescriptor,
  type StepStatus,
} from './runtimes';

const AI_URL = 'https://cdn.example.test/ai-runtime-2.0.zip';
const FFMPEG_URL = 'https://cdn.example.test/ffmpeg.zip';
const LAYOUT_URL = 'https://cdn.example.test/layout-templates.zip';

const descriptor = (fields: Partial<RuntimeDescriptor>): RuntimeDescriptor => ({
  enabled: true,
  downloadUrl: '',
  sha256: '',
  version: '',
  ...fields,
});

const aiReply = (installed: boolean, version = '2.0') => ({
  installed,
  manifest: installed ? { package: { package_version: version } } : null,
});
const ffmpegReply = (installed: boolean, validation_error: string | null = null) => ({ installed, validation_error });
const layoutReply = (installed: boolean, version = '1.0') => ({
  installed,
  development: false,
  manifest: installed ? { package: 'layout_templates', package_version: version } : null,
});

/** Resolves when `release` is called, so a test can look at a procedure half-way. */
function gate<T>() {
  let release!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (release = resolve));
  return { promise, release };
}

function setup({
  ai = aiReply(false),
  ffmpeg = ffmpegReply(false),
  layout = layoutReply(true),
  descriptors = {
    aiRuntime: descriptor({ downloadUrl: `  ${AI_URL} `, sha256: 'ab'.repeat(32), version: '2.0' }),
    ffmpeg: descriptor({ downloadUrl: FFMPEG_URL }),
    layout: descriptor({ downloadUrl: ` ${LAYOUT_URL}`, sha256: 'ef'.repeat(32), version: '1.0' }),
  } as Partial<Record<DescriptorKind, RuntimeDescriptor | Error>>,
} = {}) {
  const bridge: FakeBridge = createFakeBridge();
  const held = { ai: ai as unknown, ffmpeg: ffmpeg as unknown, layout: layout as unknown };
  bridge.handle('get_ai_runtime_status', () => held.ai);
  bridge.handle('get_ffmpeg_runtime_status', () => held.ffmpeg);
  bridge.handle('get_layout_template_package_status', () => held.layout);
  bridge.handle('install_layout_template_package', () => (held.layout = layoutReply(true)));
  bridge.handle('install_ai_runtime', () => (held.ai = aiReply(true, '2.0')));
  bridge.handle('install_ffmpeg_runtime', () => (held.ffmpeg = ffmpegReply(true)));
  const log: string[] = [];
  let notice = '';
  const running = new Set<string>();
  const store = new RuntimeStore({
    bridge,
    loadDescriptor: async (kind) => {
      const answer = descriptors[kind];
      if (answer instanceof Error) throw answer;
      if (!answer) throw new Error(`no ${kind} descriptor`);
      return answer;
    },
    showError: (err) => log.push(`error: ${err instanceof Error ? err.message : String(err)}`),
    clearError: () => undefined,
    showNotice: (text) => {
      notice = text;
      log.push(`notice: ${text}`);
    },
    clearNotice: () => (notice = ''),
    noticeShowing: () => notice !== '',
    setStepRunning: (step, on) => (on ? running.add(step) : running.delete(step)),
    currentProgress: () => undefined,
  });
  // An index with one preset: the presets step is ready unless a test empties it.
  store.setPresetIndex(true, 1);
  // Every step text the procedures show, in order.
  const stepTexts: string[] = [];
  store.subscribe(() => {
    const text = store.getState().stepText;
    if (text && stepTexts.at(-1) !== text) stepTexts.push(text);
  });
  return { bridge, store, held, log, running, stepTexts, setNotice: (text: string) => (notice = text) };
}

const statuses = (store: RuntimeStore) =>
  Object.fromEntries(ENVIRONMENT_STEPS.map((step) => [step.id, stepStatus(step, store.getState())]));

describe('runtime status', () => {
  it('reads the package version from the package block first, then the manifest', () => {
    expect(parseAiRuntimeStatus({ installed: true, manifest: { package: { package_version: '3' }, package_version: '1' } }))
      .toEqual({ installed: true, packageVersion: '3', systemPython: '' });
    expect(parseAiRuntimeStatus({ installed: true, manifest: { package_version: '1' } }).packageVersion).toBe('1');
    expect(parseAiRuntimeStatus(null)).toEqual({ installed: false, packageVersion: '', systemPython: '' });
    expect(parseAiRuntimeStatus({ installed: false, system_python_path: '/usr/bin/python3' }).systemPython).toBe(
      '/usr/bin/python3',
    );
  });

  it.each([
    ['installed, other version offered', true, '1.0', descriptor({ version: '2.0' }), true],
    ['same version', true, '2.0', descriptor({ version: '2.0' }), false],
    ['not installed', false, '', descriptor({ version: '2.0' }), false],
    ['descriptor disabled', true, '1.0', descriptor({ enabled: false, version: '2.0' }), false],
    ['descriptor without version', true, '1.0', descriptor({}), false],
    ['descriptor absent', true, '1.0', null, false],
  ])('update detection: %s', (_name, installed, version, offered, expected) => {
    expect(aiRuntimeUpdate({ installed, packageVersion: version, systemPython: '' }, offered)).toBe(expected);
  });

  it('shows checking until read, and empties a status whose command failed', async () => {
    const { store, bridge } = setup({ ai: aiReply(true, '1.0'), ffmpeg: ffmpegReply(true) });
    expect(statuses(store)).toEqual({ aiRuntime: 'checking', ffmpeg: 'checking', layout: 'checking', presets: 'success' });
    await store.refresh();
    expect(statuses(store)).toEqual({ aiRuntime: 'update', ffmpeg: 'success', layout: 'success', presets: 'success' });
    bridge.fail('get_ai_runtime_status', 'broken');
    await store.refresh();
    expect(statuses(store)).toEqual({ aiRuntime: 'checking', ffmpeg: 'success', layout: 'success', presets: 'success' });
  });

  it('notices an update once per version pair, and not over another notice', async () => {
    const { store, held, log, setNotice } = setup({ ai: aiReply(true, '1.0'), ffmpeg: ffmpegReply(true) });
    await store.refresh();
    setNotice('');
    await store.refresh();
    expect(log).toEqual([`notice: ${updateNoticeText('2.0')}`]);
    held.ai = aiReply(true, '1.5');
    setNotice('剪映草稿目录已保存。');
    await store.refresh();
    expect(log).toHaveLength(1);
    setNotice('');
    await store.refresh();
    expect(log).toEqual([`notice: ${updateNoticeText('2.0')}`, `notice: ${updateNoticeText('2.0')}`]);
  });
});

describe('set-up summary', () => {
  it.each<[string, StepStatus[], boolean, string, string, string, boolean]>([
    ['running', ['installing', 'pending'], true, '配置中', '安装缺失组件', '1 项未安装', false],
    ['checking', ['checking', 'success'], false, '检查中', '安装缺失组件', '正在检查环境', false],
    ['failed wins', ['failed', 'update'], false, '配置失败', '重试失败', '1 项待更新，有组件配置失败', true],
    ['cancelled', ['cancelled', 'pending'], false, '已取消', '重新配置', '1 项未安装，配置已取消', true],
    ['a failure beside a cancel', ['cancelled', 'failed'], false, '配置失败', '重试失败', '有组件配置失败', true],
    ['missing and update', ['pending', 'update'], false, '需安装 / 更新', '安装并更新', '1 项待更新，1 项未安装', true],
    ['missing only', ['pending', 'pending'], false, '有组件未安装', '安装缺失组件', '2 项未安装', true],
    ['update only', ['update', 'success'], false, '有更新', '更新环境', '1 项待更新', true],
    ['ready', ['success', 'success'], false, '已就绪', '安装缺失组件', '全部环境已经准备完成', false],
  ])('%s', (_name, list, running, label, button, detail, attention) => {
    expect(setupSummary(list, running)).toMatchObject({ label, button, detail, attention });
  });

  // What jobs need is there; what the service adds failed or is missing.
  it.each<[string, StepStatus[], string, boolean]>([
    ['optional ones failed', ['success', 'success', 'failed', 'failed'], '可以使用', false],
    ['optional ones missing', ['success', 'success', 'pending', 'success'], '可以使用', false],
    ['a needed one missing', ['pending', 'success', 'failed', 'failed'], '配置失败', true],
  ])('usable: %s', (_name, list, label, attention) => {
    const summary = setupSummary(list, false, [true, true, false, false]);
    expect(summary).toMatchObject({ label, attention, ready: false });
    if (label === '可以使用') expect(summary.detail).toMatch(/^生成草稿所需的组件已就绪；\d 项可选组件未安装（来自青禾服务，可稍后安装）$/);
  });

  it('takes the machine\'s python3 for the AI runtime step, with no download', () => {
    const ai = ENVIRONMENT_STEPS.find((step) => step.id === 'aiRuntime')!;
    const state = { ...INITIAL_RUNTIME_STATE, ai: { installed: false, packageVersion: '', systemPython: '/usr/bin/python3' } };
    expect(stepStatus(ai, state)).toBe('success');
    expect(ai.describe?.(state)).toBe('使用本机的 python3（/usr/bin/python3），无需下载');
    const none = { ...state, ai: { installed: false, packageVersion: '', systemPython: '' } };
    expect(stepStatus(ai, none)).toBe('pending');
  });
});

describe('installing the AI runtime', () => {
  it('downloads it with the trimmed address, then FFmpeg, with the step texts in order', async () => {
    const { store, bridge, log, stepTexts, running } = setup();
    await store.refresh();
    await expect(store.installAiRuntime()).resolves.toBe(true);
    expect(bridge.callsOf('install_ai_runtime')).toEqual([{ downloadUrl: AI_URL, sha256: 'ab'.repeat(32) }]);
    expect(bridge.callsOf('install_ffmpeg_runtime')).toEqual([{ downloadUrl: FFMPEG_URL, sha256: null }]);
    expect(stepTexts).toEqual([TEXTS.checking, TEXTS.downloadingAi, TEXTS.downloadingFfmpeg, TEXTS.finishing]);
    expect(log).toEqual([`notice: ${TEXTS.ffmpegDone}`, `notice: ${TEXTS.allDone}`]);
    expect(statuses(store)).toEqual({ aiRuntime: 'success', ffmpeg: 'success', layout: 'success', presets: 'success' });
    expect(store.getState()).toMatchObject({ aiInstalling: false, stepText: '' });
    expect(running.size).toBe(0);
  });

  it('skips what is current unless forced', async () => {
    const { store, bridge } = setup({ ai: aiReply(true, '2.0'), ffmpeg: ffmpegReply(true) });
    await store.refresh();
    await store.installAiRuntime();
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(0);
    expect(bridge.callsOf('install_ffmpeg_runtime')).toHaveLength(0);
    await store.installAiRuntime({ force: true });
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(1);
    expect(bridge.callsOf('install_ffmpeg_runtime')).toHaveLength(1);
  });

  it.each([
    ['a disabled descriptor', { descriptors: { aiRuntime: descriptor({ enabled: false, downloadUrl: AI_URL }) } }, TEXTS.aiDisabled],
    ['a descriptor without address', { descriptors: { aiRuntime: descriptor({ downloadUrl: '  ' }) } }, TEXTS.aiDisabled],
    ['a network failure', { descriptors: { aiRuntime: new Error('无法连接服务，请稍后重试。') } }, '无法连接服务，请稍后重试。'],
  ])('fails on %s with its text and refreshes the status', async (_name, options, message) => {
    const { store, bridge, log } = setup(options);
    await expect(store.installAiRuntime()).resolves.toBe(false);
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(0);
    expect(log).toEqual([`error: ${message}`]);
    expect(store.getState().stepErrors.aiRuntime).toBe(message);
    expect(bridge.callsOf('get_ai_runtime_status')).toHaveLength(1);
  });

  it('fails when the installed runtime does not pass its check, and says when FFmpeg is missing', async () => {
    const { store, bridge, log } = setup({ descriptors: { aiRuntime: descriptor({ downloadUrl: AI_URL }), ffmpeg: descriptor({ enabled: false }) } });
    bridge.handle('install_ai_runtime', aiReply(false));
    await store.installAiRuntime();
    expect(log).toEqual([`error: ${TEXTS.aiUnusable}`]);

    bridge.handle('install_ai_runtime', aiReply(true));
    log.length = 0;
    await expect(store.installAiRuntime()).resolves.toBe(false);
    expect(log).toEqual([`error: ${TEXTS.ffmpegDisabled}`, `notice: ${TEXTS.partlyDone}`]);
    expect(store.getState().stepErrors.ffmpeg).toBe(TEXTS.ffmpegDisabled);
  });

  it('ignores a second start while one runs', async () => {
    const { store, bridge } = setup();
    const hold = gate<unknown>();
    bridge.handle('install_ai_runtime', () => hold.promise);
    const first = store.installAiRuntime({ withFfmpeg: false });
    await new Promise((resolve) => setTimeout(resolve, 0));
    await expect(store.installAiRuntime()).resolves.toBe(false);
    hold.release(aiReply(true));
    await expect(first).resolves.toBe(true);
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(1);
  });
});

describe('installing FFmpeg', () => {
  it('joins a running install, both getting its outcome', async () => {
    const { store, bridge } = setup();
    const hold = gate<unknown>();
    bridge.handle('install_ffmpeg_runtime', () => hold.promise);
    const first = store.installFfmpeg();
    const second = store.installFfmpeg();
    hold.release(ffmpegReply(true));
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(bridge.callsOf('install_ffmpeg_runtime')).toHaveLength(1);
  });

  it.each([
    ['its validation error', ffmpegReply(false, 'FFprobe 没有返回有效的版本信息，请重新安装视频处理组件。'), 'FFprobe 没有返回有效的版本信息，请重新安装视频处理组件。'],
    ['the fallback text', ffmpegReply(false), TEXTS.ffmpegUnusable],
  ])('reports an unusable install with %s', async (_name, reply, message) => {
    const { store, bridge, log } = setup();
    bridge.handle('install_ffmpeg_runtime', reply);
    await expect(store.installFfmpeg()).resolves.toBe(false);
    expect(log).toEqual([`error: ${message}`]);
    expect(store.getState().stepErrors.ffmpeg).toBe(message);
  });
});

describe('clearing the AI runtime', () => {
  it('takes the answered status, or shows the failure and reads the status again', async () => {
    const { store, bridge, log } = setup({ ai: aiReply(true) });
    await store.refresh();
    bridge.handle('clear_ai_runtime', aiReply(false));
    await store.clearAiRuntime();
    expect(store.getState().ai?.installed).toBe(false);
    expect(log).toEqual([`notice: ${TEXTS.cleared}`]);
    bridge.fail('clear_ai_runtime', '删除运行环境失败：Permission denied (os error 13)');
    await store.clearAiRuntime();
    expect(log.at(-1)).toBe('error: 删除运行环境失败：Permission denied (os error 13)');
    expect(bridge.callsOf('get_ai_runtime_status')).toHaveLength(2);
  });
});

describe('environment set-up', () => {
  it('goes on after a failed FFmpeg step and keeps it failed until a refresh shows it ready', async () => {
    const { store, bridge, held } = setup({
      descriptors: { aiRuntime: descriptor({ downloadUrl: AI_URL, version: '2.0' }), ffmpeg: descriptor({ enabled: false }) },
    });
    await store.refresh();
    await expect(store.runSetup()).resolves.toBe(false);
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(1);
    expect(statuses(store)).toEqual({ aiRuntime: 'success', ffmpeg: 'failed', layout: 'success', presets: 'success' });
    expect(store.getState().stepErrors.ffmpeg).toBe(TEXTS.ffmpegDisabled);
    await store.refresh();
    expect(statuses(store).ffmpeg).toBe('failed');
    held.ffmpeg = ffmpegReply(true);
    await store.refresh();
    expect(statuses(store)).toEqual({ aiRuntime: 'success', ffmpeg: 'success', layout: 'success', presets: 'success' });
  });

  it('installs the recommended presets only while the index is empty, and keeps their failure', async () => {
    const { store } = setup({ ai: aiReply(true, '2.0') });
    await store.refresh();
    const calls: string[] = [];
    store.setPresetInstaller(async () => {
      calls.push('install');
      return true;
    });
    await store.runSetup();
    expect(calls).toEqual([]);

    store.setPresetIndex(true, 0);
    expect(statuses(store).presets).toBe('pending');
    await expect(store.runSetup()).resolves.toBe(true);
    expect(calls).toEqual(['install']);
    expect(store.getState().runStatuses.presets).toBe('success');

    store.setPresetInstaller(async () => {
      throw new Error('没有找到“标准黑”推荐预设');
    });
    await expect(store.runSetup()).resolves.toBe(false);
    expect(statuses(store).presets).toBe('failed');
    expect(store.getState().stepErrors.presets).toBe('没有找到“标准黑”推荐预设');
    expect(store.getState().presetsInstalling).toBe(false);
    // Present once the index holds a preset.
    store.setPresetIndex(true, 2);
    expect(statuses(store).presets).toBe('success');
  });

  it('marks a step that failed without a message with the general text', async () => {
    const { store, bridge } = setup();
    await store.refresh();
    // The install reports success but the status read afterwards still says missing.
    bridge.handle('install_ai_runtime', aiReply(true));
    await store.runSetup();
    expect(statuses(store).aiRuntime).toBe('failed');
    expect(store.getState().stepErrors.aiRuntime).toBe(TEXTS.stepFailed);
  });

  it('shows the run statuses while it runs and refuses to start beside another install', async () => {
    const { store, bridge } = setup({ ai: aiReply(true, '2.0') });
    await store.refresh();
    const hold = gate<unknown>();
    bridge.handle('install_ffmpeg_runtime', () => hold.promise);
    const solo = store.installFfmpeg();
    await expect(store.runSetup()).resolves.toBe(false);
    hold.release(ffmpegReply(false));
    await solo;

    const again = gate<unknown>();
    bridge.handle('install_ffmpeg_runtime', () => again.promise);
    const run = store.runSetup();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(statuses(store)).toEqual({ aiRuntime: 'success', ffmpeg: 'installing', layout: 'success', presets: 'success' });
    await expect(store.runSetup()).resolves.toBe(false);
    again.release(ffmpegReply(true));
    bridge.handle('get_ffmpeg_runtime_status', ffmpegReply(true));
    await expect(run).resolves.toBe(true);
    expect(bridge.callsOf('install_ai_runtime')).toHaveLength(0);
    expect(store.getState().setupRunning).toBe(false);
  });
});

describe('the layout package', () => {
  it.each([
    ['installed, other version offered', layoutReply(true, '1.0'), descriptor({ version: '2.0' }), true, '有更新'],
    ['same version', layoutReply(true, '2.0'), descriptor({ version: '2.0' }), false, '已安装'],
    ['not installed', layoutReply(false), descriptor({ version: '2.0' }), false, '未安装'],
    ['descriptor disabled', layoutReply(true, '1.0'), descriptor({ enabled: false, version: '2.0' }), false, '已安装'],
    ['descriptor absent', layoutReply(true, '1.0'), null, false, '已安装'],
  ])('update and label: %s', (_name, reply, offered, update, label) => {
    const status = { installed: reply.installed, packageVersion: reply.manifest?.package_version ?? '' };
    expect(layoutUpdate(status, offered)).toBe(update);
    expect(layoutStateLabel(status, offered)).toBe(label);
  });

  it('installs with the trimmed address, digest and version, and is done at once when current', async () => {
    const { store, bridge, log, running, stepTexts } = setup({ layout: layoutReply(false) });
    await store.refresh();
    expect(statuses(store).layout).toBe('pending');
    await expect(store.installLayout()).resolves.toBe(true);
    expect(bridge.callsOf('install_layout_template_package')).toEqual([
      { downloadUrl: LAYOUT_URL, sha256: 'ef'.repeat(32), version: '1.0' },
    ]);
    expect(stepTexts).toEqual([TEXTS.downloadingLayout]);
    expect(log).toEqual([`notice: ${TEXTS.layoutDone}`]);
    expect(running.size).toBe(0);
    // Installed and current: nothing is downloaded unless forced.
    await store.refresh();
    await expect(store.installLayout()).resolves.toBe(true);
    expect(bridge.callsOf('install_layout_template_package')).toHaveLength(1);
    await expect(store.installLayout({ force: true })).resolves.toBe(true);
    expect(bridge.callsOf('install_layout_template_package')).toHaveLength(2);
  });

  it('tells the user when the package was installed without being verified', async () => {
    const unverified = '画面版式资源包没有提供 SHA256 校验值，已安装但未校验。';
    const { store, bridge, log } = setup({
      layout: layoutReply(false),
      descriptors: { layout: descriptor({ downloadUrl: LAYOUT_URL, sha256: '' }) },
    });
    bridge.handle('install_layout_template_package', { ...layoutReply(true), verified: false, warnings: [unverified, 7] });
    await store.refresh();
    await expect(store.installLayout()).resolves.toBe(true);
    expect(bridge.callsOf('install_layout_template_package')).toEqual([
      { downloadUrl: LAYOUT_URL, sha256: null, version: null },
    ]);
    expect(log).toEqual([`notice: ${TEXTS.layoutDone} ${unverified}`]);
  });

  it.each([
    ['disabled', descriptor({ enabled: false, downloadUrl: LAYOUT_URL }), layoutReply(true), TEXTS.layoutDisabled],
    ['without address', descriptor({ downloadUrl: '  ' }), layoutReply(true), TEXTS.layoutDisabled],
    ['not installed afterwards', descriptor({ downloadUrl: LAYOUT_URL }), layoutReply(false), TEXTS.layoutUnusable],
  ])('fails when the descriptor is %s', async (_name, offered, answer, message) => {
    const { store, bridge, log } = setup({ layout: layoutReply(false), descriptors: { layout: offered } });
    bridge.handle('install_layout_template_package', answer);
    await store.refresh();
    await expect(store.installLayout()).resolves.toBe(false);
    expect(store.getState().stepErrors.layout).toBe(message);
    expect(log).toEqual([`error: ${message}`]);
    expect(store.getState().layoutInstalling).toBe(false);
  });

  it('sends a null digest and version when the service gives none, and the set-up installs it after a failed step', async () => {
    const { store, bridge } = setup({
      ai: aiReply(true, '2.0'),
      layout: layoutReply(false),
      descriptors: {
        aiRuntime: descriptor({ downloadUrl: AI_URL, version: '2.0' }),
        ffmpeg: descriptor({ enabled: false }),
        layout: descriptor({ downloadUrl: LAYOUT_URL }),
      },
    });
    await store.refresh();
    await expect(store.runSetup()).resolves.toBe(false);
    expect(bridge.callsOf('install_layout_template_package')).toEqual([
      { downloadUrl: LAYOUT_URL, sha256: null, version: null },
    ]);
    expect(statuses(store)).toEqual({ aiRuntime: 'success', ffmpeg: 'failed', layout: 'success', presets: 'success' });
  });
});
