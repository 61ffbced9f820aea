// The local runtimes (AI runtime, FFmpeg) and the layout package as the page
// sees them, and the procedures that install, update and clear them. The store lives in the
// shell so statuses, errors and a set-up run survive page changes; the home
// screen, the settings dialog and later the other screens share it.

import { apiRequest } from '../api/request';
import { loadRuntimePlatform, withPlatformQuery } from '../api/platform';
import type { Bridge } from '../bridge/types';
import { errorText } from '../api/errors';
import { DOWNLOAD_CANCELLED, progressText, type DownloadProgress, type InstallStep } from './progress';

type Fields = Record<string, unknown>;

function fields(value: unknown): Fields | undefined {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : undefined;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export interface AiRuntimeStatus {
  installed: boolean;
  packageVersion: string;
  /** The machine's own python3, which the core runs with while no runtime is installed ("" when none). */
  systemPython: string;
}

export interface FfmpegStatus {
  installed: boolean;
  validationError: string;
}

export interface LayoutPackageStatus {
  installed: boolean;
  packageVersion: string;
}

export interface RuntimeDescriptor {
  enabled: boolean;
  downloadUrl: string;
  sha256: string;
  version: string;
}

export function parseAiRuntimeStatus(reply: unknown): AiRuntimeStatus {
  const root = fields(reply) ?? {};
  const manifest = fields(root.manifest) ?? {};
  const fromPackage = text(fields(manifest.package)?.package_version);
  return {
    installed: root.installed === true,
    packageVersion: fromPackage || text(manifest.package_version),
    systemPython: text(root.system_python_path),
  };
}

export function parseFfmpegStatus(reply: unknown): FfmpegStatus {
  const root = fields(reply) ?? {};
  return { installed: root.installed === true, validationError: text(root.validation_error) };
}

export function parseLayoutPackageStatus(reply: unknown): LayoutPackageStatus {
  const root = fields(reply) ?? {};
  return { installed: root.installed === true, packageVersion: text(fields(root.manifest)?.package_version) };
}

/**
 * The notes of an install answer ("warnings"): a package installed without a
 * digest to check it against says so here, and the user is told with the result.
 */
export function installWarnings(reply: unknown): string[] {
  const list = fields(reply)?.warnings;
  return Array.isArray(list) ? list.filter((w): w is string => typeof w === 'string' && w.trim() !== '') : [];
}

export function parseDescriptor(answer: unknown): RuntimeDescriptor {
  const root = fields(answer) ?? {};
  return {
    enabled: root.enabled === true,
    downloadUrl: text(root.download_url),
    sha256: text(root.sha256),
    version: text(root.version),
  };
}

/** Installed, offered with a version, and the installed package is another one. */
export function aiRuntimeUpdate(status: AiRuntimeStatus | null, descriptor: RuntimeDescriptor | null): boolean {
  return Boolean(
    status?.installed && descriptor?.enabled && descriptor.version && status.packageVersion !== descriptor.version,
  );
}

/** Installed, offered with a version, and the installed package is another one. */
export function layoutUpdate(status: LayoutPackageStatus | null, descriptor: RuntimeDescriptor | null): boolean {
  return Boolean(
    status?.installed && descriptor?.enabled && descriptor.version && status.packageVersion !== descriptor.version,
  );
}

export function layoutStateLabel(status: LayoutPackageStatus | null, descriptor: RuntimeDescriptor | null): string {
  if (layoutUpdate(status, descriptor)) return '有更新';
  return status?.installed ? '已安装' : '未安装';
}

export type DescriptorKind = 'aiRuntime' | 'ffmpeg' | 'layout';

const DESCRIPTOR_PATHS: Record<DescriptorKind, string> = {
  aiRuntime: '/api/app/ai-runtime',
  ffmpeg: '/api/app/ffmpeg-runtime',
  layout: '/api/app/layout-runtime',
};

export async function loadDescriptor(bridge: Bridge, kind: DescriptorKind): Promise<RuntimeDescriptor> {
  // The layout package is the same on every platform.
  if (kind === 'layout') return parseDescriptor(await apiRequest(DESCRIPTOR_PATHS.layout));
  const platform = await loadRuntimePlatform(bridge);
  return parseDescriptor(await apiRequest(withPlatformQuery(DESCRIPTOR_PATHS[kind], platform)));
}

// ---- set-up steps ----

export type StepId = InstallStep;
export type StepStatus = 'checking' | 'pending' | 'installing' | 'success' | 'failed' | 'cancelled' | 'update';

export interface RuntimeState {
  ai: AiRuntimeStatus | null;
  ffmpeg: FfmpegStatus | null;
  aiDescriptor: RuntimeDescriptor | null;
  ffmpegDescriptor: RuntimeDescriptor | null;
  layout: LayoutPackageStatus | null;
  layoutDescriptor: RuntimeDescriptor | null;
  aiInstalling: boolean;
  ffmpegInstalling: boolean;
  layoutInstalling: boolean;
  /** The AI preset index: loaded once, and how many presets it holds. */
  presetIndexLoaded: boolean;
  presetCount: number;
  presetsInstalling: boolean;
  /** What the last recommended key-subtitle install reported, "" before one ran. */
  presetMessage: string;
  setupRunning: boolean;
  /** The step text of the running installation, "" when none runs. */
  stepText: string;
  stepErrors: Partial<Record<StepId, string>>;
  /** Statuses the last set-up run gave; kept after the run. */
  runStatuses: Partial<Record<StepId, StepStatus>>;
  /** The progress payload each step had when its install started; older payloads are not shown. */
  staleProgress: Partial<Record<StepId, DownloadProgress | undefined>>;
  /** Installs found running natively after a reload: no procedure of this page waits for them. */
  restoredSteps: readonly StepId[];
}

export const INITIAL_RUNTIME_STATE: RuntimeState = {
  ai: null,
  ffmpeg: null,
  aiDescriptor: null,
  ffmpegDescriptor: null,
  layout: null,
  layoutDescriptor: null,
  aiInstalling: false,
  ffmpegInstalling: false,
  layoutInstalling: false,
  presetIndexLoaded: false,
  presetCount: 0,
  presetsInstalling: false,
  presetMessage: '',
  setupRunning: false,
  stepText: '',
  stepErrors: {},
  runStatuses: {},
  staleProgress: {},
  restoredSteps: [],
};

export interface StepDefinition {
  id: StepId;
  title: string;
  description: string;
  /** Jobs cannot run without it; the others come from the maker's service and add to what jobs make. */
  needed: boolean;
  /** What the row says in place of the description for the state at hand. */
  describe?(state: RuntimeState): string | undefined;
  loaded(state: RuntimeState): boolean;
  ready(state: RuntimeState): boolean;
  update(state: RuntimeState): boolean;
}

export const ENVIRONMENT_STEPS: readonly StepDefinition[] = [
  {
    id: 'aiRuntime',
    title: 'AI 运行环境',
    description: '运行生成剪映草稿的 Python；本机已有 python3 时直接使用，否则从青禾服务下载',
    needed: true,
    describe: (s) =>
      !s.ai?.installed && s.ai?.systemPython ? `使用本机的 python3（${s.ai.systemPython}），无需下载` : undefined,
    loaded: (s) => s.ai !== null,
    ready: (s) => s.ai?.installed === true || Boolean(s.ai?.systemPython),
    update: (s) => aiRuntimeUpdate(s.ai, s.aiDescriptor),
  },
  {
    id: 'ffmpeg',
    title: 'FFmpeg 视频组件',
    description: '分析、裁剪和处理视频素材；本机已有 FFmpeg 时直接使用，否则从青禾服务下载',
    needed: true,
    loaded: (s) => s.ffmpeg !== null,
    ready: (s) => s.ffmpeg?.installed === true,
    update: () => false,
  },
  {
    id: 'layout',
    title: '画面版式',
    description: '素材排版和字幕位置建议的模板包，从青禾服务下载；没有它也能生成草稿',
    needed: false,
    loaded: (s) => s.layout !== null,
    ready: (s) => s.layout?.installed === true,
    update: (s) => layoutUpdate(s.layout, s.layoutDescriptor),
  },
  {
    id: 'presets',
    title: '重点字幕预设',
    description: '默认安装标准黑 AI 重点字幕预设，从青禾服务下载；没有它也能生成草稿',
    needed: false,
    loaded: (s) => s.presetIndexLoaded,
    ready: (s) => s.presetCount > 0,
    update: () => false,
  },
];

export function stepStatus(step: StepDefinition, state: RuntimeState): StepStatus {
  if (state.restoredSteps.includes(step.id)) return 'installing';
  const fromRun = state.runStatuses[step.id];
  if (state.setupRunning && fromRun) return fromRun;
  const loaded = step.loaded(state);
  const ready = step.ready(state);
  const update = step.update(state);
  if (loaded && (!ready || update) && (fromRun === 'failed' || fromRun === 'cancelled')) return fromRun;
  if (!loaded) return 'checking';
  if (update) return 'update';
  if (ready) return 'success';
  return 'pending';
}

export const STATUS_WORDS: Record<StepStatus, string> = {
  checking: '检查中',
  installing: '安装中',
  success: '已完成',
  failed: '失败',
  cancelled: '已取消',
  update: '待更新',
  pending: '未安装',
};

export interface SetupSummary {
  label: string;
  button: string;
  detail: string;
  ready: boolean;
  checking: boolean;
  attention: boolean;
}

/**
 * `needed` says of each status whether jobs need that step (all do when it
 * is left out): with every needed one done the environment is usable, and
 * the home says so whatever the service's optional steps did.
 */
export function setupSummary(statuses: readonly StepStatus[], running: boolean, needed?: readonly boolean[]): SetupSummary {
  const checking = statuses.includes('checking');
  const failed = statuses.includes('failed');
  // The user's own cancel is no fault: it is named as such and offers a fresh run.
  const cancelled = !failed && statuses.includes('cancelled');
  const missing = statuses.filter((s) => s === 'pending').length;
  const updates = statuses.filter((s) => s === 'update').length;
  const ready = statuses.length > 0 && statuses.every((s) => s === 'success');
  const usable =
    !ready && statuses.length > 0 && statuses.every((s, i) => s === 'success' || needed?.[i] === false);
  let label: string;
  if (running) label = '配置中';
  else if (checking) label = '检查中';
  else if (usable) label = '可以使用';
  else if (failed) label = '配置失败';
  else if (cancelled) label = '已取消';
  else if (missing && updates) label = '需安装 / 更新';
  else if (missing) label = '有组件未安装';
  else if (updates) label = '有更新';
  else if (ready) label = '已就绪';
  else label = '未配置';
  const button = failed ? '重试失败' : cancelled ? '重新配置' : missing && updates ? '安装并更新' : updates ? '更新环境' : '安装缺失组件';
  let detail: string;
  const optionalLeft = statuses.filter((s) => s !== 'success').length;
  if (ready) detail = '全部环境已经准备完成';
  else if (checking) detail = '正在检查环境';
  else if (usable) detail = `生成草稿所需的组件已就绪；${optionalLeft} 项可选组件未安装（来自青禾服务，可稍后安装）`;
  else {
    const parts = [updates ? `${updates} 项待更新` : '', missing ? `${missing} 项未安装` : '', failed ? '有组件配置失败' : '', cancelled ? '配置已取消' : ''];
    detail = parts.filter(Boolean).join('，') || '正在配置环境';
  }
  return { label, button, detail, ready, checking, attention: !running && !checking && !ready && !usable };
}

export function progressPercent(payload: DownloadProgress | undefined): number | null {
  if (!payload || payload.stage !== 'downloading') return null;
  const total = Number(payload.total_bytes) || 0;
  if (total <= 0) return null;
  return Math.min(100, Math.max(0, ((Number(payload.downloaded_bytes) || 0) / total) * 100));
}

// ---- texts ----

export const TEXTS = {
  checking: '正在检查运行组件...',
  downloadingAi: '正在下载并安装 AI 运行环境...',
  downloadingFfmpeg: '正在下载并安装视频处理组件...',
  finishing: '正在完成安装并刷新状态...',
  aiDisabled: '后台还没有启用 AI 运行环境下载。',
  aiUnusable: 'AI 运行环境安装后未通过可用性检查，请重试。',
  aiDone: 'AI 运行环境安装完成。',
  allDone: 'AI 运行环境和视频处理组件安装完成。',
  partlyDone: '运行环境已完成部分安装，请根据未安装状态重新安装。',
  ffmpegDisabled: '后台还没有启用 FFmpeg 运行组件下载。',
  ffmpegUnusable: 'FFmpeg 安装后未通过可用性检查，请重试。',
  ffmpegDone: 'FFmpeg 视频处理组件安装完成。',
  cleared: 'AI 运行环境已清空，可以重新安装。',
  stepFailed: '安装未完成，请检查网络或安装目录后重试。',
  downloadingLayout: '正在下载并校验画面版式模板...',
  layoutDisabled: '后台还没有启用画面版式资源包下载。',
  layoutUnusable: '画面版式安装后未通过完整性检查，请重试。',
  layoutDone: '画面版式模板安装完成。',
} as const;

export function updateNoticeText(version: string): string {
  return `AI 运行环境有更新（${version}），请在设置的 AI 剪辑页面点击“更新运行环境”。`;
}

// ---- the store ----

export interface RuntimeDeps {
  bridge: Bridge;
  loadDescriptor(kind: DescriptorKind): Promise<RuntimeDescriptor>;
  showError(err: unknown): void;
  clearError(): void;
  showNotice(text: string): void;
  clearNotice(): void;
  noticeShowing(): boolean;
  setStepRunning(step: StepId, running: boolean): void;
  currentProgress(step: StepId): DownloadProgress | undefined;
}

class StepFailure extends Error {}

export class RuntimeStore {
  private state: RuntimeState = INITIAL_RUNTIME_STATE;
  private readonly listeners = new Set<() => void>();
  private ffmpegRun: Promise<boolean> | null = null;
  private noticedUpdate = '';
  private presetInstaller: (() => Promise<boolean>) | null = null;

  constructor(private deps: RuntimeDeps) {}

  setDeps(deps: RuntimeDeps): void {
    this.deps = deps;
  }

  getState = (): RuntimeState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<RuntimeState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
    this.checkUpdateNotice();
  }

  private setStepError(step: StepId, error: string | undefined): void {
    this.set({ stepErrors: { ...this.state.stepErrors, [step]: error } });
  }

  private setRunStatus(step: StepId, outcome: StepStatus): void {
    const status = outcome === 'failed' && this.cancelled(step) ? 'cancelled' : outcome;
    const stepErrors = { ...this.state.stepErrors };
    if (status === 'failed' && !stepErrors[step]) stepErrors[step] = TEXTS.stepFailed;
    this.set({ runStatuses: { ...this.state.runStatuses, [step]: status }, stepErrors });
  }

  private beginStep(step: StepId): void {
    this.set({
      stepErrors: { ...this.state.stepErrors, [step]: undefined },
      staleProgress: { ...this.state.staleProgress, [step]: this.deps.currentProgress(step) },
    });
    this.deps.setStepRunning(step, true);
  }

  /** The user's own cancel is no fault: it is told as a notice, everything else as the error. */
  private report(message: string): void {
    if (message === DOWNLOAD_CANCELLED) this.deps.showNotice(message);
    else this.deps.showError(message);
  }

  private cancelled(step: StepId): boolean {
    return this.state.stepErrors[step] === DOWNLOAD_CANCELLED;
  }

  private checkUpdateNotice(): void {
    const { ai, aiDescriptor } = this.state;
    if (!aiRuntimeUpdate(ai, aiDescriptor)) return;
    const pair = `${ai?.packageVersion}\u0000${aiDescriptor?.version}`;
    if (pair === this.noticedUpdate || this.deps.noticeShowing()) return;
    this.noticedUpdate = pair;
    this.deps.showNotice(updateNoticeText(aiDescriptor?.version ?? ''));
  }

  /** Never rejects: a failed command empties the held status, a failed descriptor counts as absent. */
  async refresh(): Promise<void> {
    const { bridge, loadDescriptor: load } = this.deps;
    const absent = () => null;
    const [ai, aiDescriptor, ffmpeg, ffmpegDescriptor, layout, layoutDescriptor] = await Promise.all([
      bridge.invoke('get_ai_runtime_status').then(parseAiRuntimeStatus, absent),
      load('aiRuntime').catch(absent),
      bridge.invoke('get_ffmpeg_runtime_status').then(parseFfmpegStatus, absent),
      load('ffmpeg').catch(absent),
      bridge.invoke('get_layout_template_package_status').then(parseLayoutPackageStatus, absent),
      load('layout').catch(absent),
    ]);
    this.set({ ai, aiDescriptor, ffmpeg, ffmpegDescriptor, layout, layoutDescriptor });
  }

  private async readFfmpegStatus(): Promise<void> {
    this.set({ ffmpeg: parseFfmpegStatus(await this.deps.bridge.invoke('get_ffmpeg_runtime_status')) });
  }

  /** Resolves true when the AI runtime (and FFmpeg when asked) ended up installed. */
  async installAiRuntime({ force = false, withFfmpeg = true } = {}): Promise<boolean> {
    if (this.state.aiInstalling) return false;
    this.beginStep('aiRuntime');
    this.set({ aiInstalling: true, stepText: TEXTS.checking });
    this.deps.clearError();
    this.deps.clearNotice();
    try {
      const { ai, aiDescriptor } = this.state;
      if (force || !ai?.installed || aiRuntimeUpdate(ai, aiDescriptor)) {
        this.set({ stepText: TEXTS.downloadingAi });
        const descriptor = await this.deps.loadDescriptor('aiRuntime');
        this.set({ aiDescriptor: descriptor });
        const url = descriptor.downloadUrl.trim();
        if (!descriptor.enabled || !url) throw new StepFailure(TEXTS.aiDisabled);
        const reply = await this.deps.bridge.invoke('install_ai_runtime', {
          downloadUrl: url,
          sha256: descriptor.sha256 || null,
        });
        const status = parseAiRuntimeStatus(reply);
        if (!status.installed) throw new StepFailure(TEXTS.aiUnusable);
        this.set({ ai: status });
      }
      if (!withFfmpeg) {
        this.deps.showNotice(TEXTS.aiDone);
        return true;
      }
      let ffmpegDone = !force && this.state.ffmpeg?.installed === true;
      if (!ffmpegDone) {
        this.set({ stepText: TEXTS.downloadingFfmpeg });
        ffmpegDone = await this.installFfmpeg();
      }
      this.set({ stepText: TEXTS.finishing });
      this.deps.showNotice(ffmpegDone ? TEXTS.allDone : TEXTS.partlyDone);
      return ffmpegDone;
    } catch (err) {
      const message = errorText(err);
      this.setStepError('aiRuntime', message);
      this.report(message);
      await this.refresh();
      return false;
    } finally {
      this.deps.setStepRunning('aiRuntime', false);
      this.set({ aiInstalling: false, stepText: '' });
    }
  }

  /** A call while one runs shares its outcome. */
  installFfmpeg(): Promise<boolean> {
    if (!this.ffmpegRun) {
      this.ffmpegRun = this.runFfmpegInstall().finally(() => {
        this.ffmpegRun = null;
      });
    }
    return this.ffmpegRun;
  }

  private async runFfmpegInstall(): Promise<boolean> {
    this.beginStep('ffmpeg');
    this.set({ ffmpegInstalling: true });
    try {
      const descriptor = await this.deps.loadDescriptor('ffmpeg');
      this.set({ ffmpegDescriptor: descriptor });
      const url = descriptor.downloadUrl.trim();
      if (!descriptor.enabled || !url) throw new StepFailure(TEXTS.ffmpegDisabled);
      const reply = await this.deps.bridge.invoke('install_ffmpeg_runtime', {
        downloadUrl: url,
        sha256: descriptor.sha256 || null,
      });
      const status = parseFfmpegStatus(reply);
      if (!status.installed) throw new StepFailure(status.validationError || TEXTS.ffmpegUnusable);
      this.set({ ffmpeg: status });
      this.deps.showNotice(TEXTS.ffmpegDone);
      return true;
    } catch (err) {
      const message = errorText(err);
      this.setStepError('ffmpeg', message);
      this.report(message);
      // Stands in for the material-library status read, which carries FFmpeg's state.
      await this.readFfmpegStatus().catch(() => this.set({ ffmpeg: null }));
      return false;
    } finally {
      this.deps.setStepRunning('ffmpeg', false);
      this.set({ ffmpegInstalling: false });
    }
  }

  /** Resolves true when the package ended up installed (at once when current and not forced). */
  async installLayout({ force = false } = {}): Promise<boolean> {
    const { layout, layoutDescriptor } = this.state;
    if (!force && layout?.installed && !layoutUpdate(layout, layoutDescriptor)) return true;
    if (this.state.layoutInstalling) return false;
    this.beginStep('layout');
    this.set({ layoutInstalling: true, stepText: TEXTS.downloadingLayout });
    try {
      const descriptor = await this.deps.loadDescriptor('layout');
      this.set({ layoutDescriptor: descriptor });
      const url = descriptor.downloadUrl.trim();
      if (!descriptor.enabled || !url) throw new StepFailure(TEXTS.layoutDisabled);
      const reply = await this.deps.bridge.invoke('install_layout_template_package', {
        downloadUrl: url,
        sha256: descriptor.sha256 || null,
        version: descriptor.version || null,
      });
      const status = parseLayoutPackageStatus(reply);
      if (!status.installed) throw new StepFailure(TEXTS.layoutUnusable);
      this.set({ layout: status });
      this.deps.showNotice([TEXTS.layoutDone, ...installWarnings(reply)].join(' '));
      return true;
    } catch (err) {
      const message = errorText(err);
      this.setStepError('layout', message);
      this.report(message);
      return false;
    } finally {
      this.deps.setStepRunning('layout', false);
      this.set({ layoutInstalling: false, stepText: '' });
    }
  }

  async clearAiRuntime(): Promise<void> {
    try {
      this.set({ ai: parseAiRuntimeStatus(await this.deps.bridge.invoke('clear_ai_runtime')) });
      this.deps.showNotice(TEXTS.cleared);
    } catch (err) {
      this.deps.showError(err);
      await this.refresh();
    }
  }

  anyRunning(): boolean {
    return (
      this.state.setupRunning ||
      this.state.restoredSteps.length > 0 ||
      this.state.aiInstalling ||
      this.state.ffmpegInstalling ||
      this.state.layoutInstalling ||
      this.state.presetsInstalling
    );
  }

  /**
   * The installs the page found running after a reload. One that is no longer
   * among them has ended: a failure or the user's cancel, told by its last
   * payload, is kept as the step's outcome as a run's would be, and the status
   * is read again either way.
   */
  setRestored(steps: readonly StepId[], lastPayload: (step: StepId) => DownloadProgress | undefined): void {
    const before = this.state.restoredSteps;
    if (steps.length === before.length && steps.every((step) => before.includes(step))) return;
    const runStatuses = { ...this.state.runStatuses };
    const stepErrors = { ...this.state.stepErrors };
    const ended = before.filter((step) => !steps.includes(step));
    for (const step of ended) {
      const payload = lastPayload(step);
      if (payload?.stage !== 'failed') continue;
      const message = progressText(payload);
      runStatuses[step] = message === DOWNLOAD_CANCELLED ? 'cancelled' : 'failed';
      stepErrors[step] = message;
    }
    this.set({ restoredSteps: [...steps], runStatuses, stepErrors });
    if (ended.length > 0) void this.refresh();
  }

  /** The AI preset index as its store now holds it. */
  setPresetIndex(loaded: boolean, count: number): void {
    if (loaded === this.state.presetIndexLoaded && count === this.state.presetCount) return;
    this.set({ presetIndexLoaded: loaded, presetCount: count });
  }

  /** Installs the recommended key-subtitle presets of the first font theme; true when any is in place. */
  setPresetInstaller(install: (() => Promise<boolean>) | null): void {
    this.presetInstaller = install;
  }

  /** The message of the recommended install, shown on the editing settings card. */
  setPresetMessage(message: string): void {
    this.set({ presetMessage: message });
  }

  /** A recommended-preset install outside the set-up (the key-subtitle screen) marks itself here. */
  setPresetsInstalling(running: boolean): void {
    this.set({ presetsInstalling: running });
  }

  /** Installs every missing or outdated step in order; refused while anything installs. */
  async runSetup(): Promise<boolean> {
    if (this.anyRunning()) return false;
    const seeded: Partial<Record<StepId, StepStatus>> = {};
    for (const step of ENVIRONMENT_STEPS) {
      if (step.id === 'ffmpeg') seeded[step.id] = this.state.ffmpeg?.installed ? 'success' : 'pending';
      else if (step.id === 'presets') seeded[step.id] = this.state.presetCount > 0 ? 'success' : 'pending';
      else seeded[step.id] = stepStatus(step, this.state);
    }
    this.set({ setupRunning: true, runStatuses: seeded });
    // A cancelled download ends the whole run: the user wants out, not the next download.
    let stopped = false;
    try {
      const ai = ENVIRONMENT_STEPS.find((step) => step.id === 'aiRuntime');
      if (ai && (!ai.ready(this.state) || ai.update(this.state))) {
        this.setRunStatus('aiRuntime', 'installing');
        try {
          const ok = await this.installAiRuntime({ withFfmpeg: false });
          const [aiReply, ffmpegReply] = await Promise.all([
            this.deps.bridge.invoke('get_ai_runtime_status'),
            this.deps.bridge.invoke('get_ffmpeg_runtime_status'),
          ]);
          this.set({ ai: parseAiRuntimeStatus(aiReply), ffmpeg: parseFfmpegStatus(ffmpegReply) });
          this.setRunStatus('aiRuntime', ok && this.state.ai?.installed ? 'success' : 'failed');
          this.setRunStatus('ffmpeg', this.state.ffmpeg?.installed ? 'success' : 'pending');
        } catch (err) {
          this.setStepError('aiRuntime', this.state.stepErrors.aiRuntime || errorText(err));
          this.setRunStatus('aiRuntime', 'failed');
          if (!this.state.ffmpeg?.installed) this.setRunStatus('ffmpeg', 'pending');
        }
        stopped = this.cancelled('aiRuntime');
      }
      if (!stopped && ENVIRONMENT_STEPS.some((step) => step.id === 'ffmpeg') && !this.state.ffmpeg?.installed) {
        this.setRunStatus('ffmpeg', 'installing');
        await this.installFfmpeg();
        try {
          await this.readFfmpegStatus();
        } catch (err) {
          this.setStepError('ffmpeg', this.state.stepErrors.ffmpeg || errorText(err));
        }
        this.setRunStatus('ffmpeg', this.state.ffmpeg?.installed ? 'success' : 'failed');
        stopped = this.cancelled('ffmpeg');
      }
      const layout = ENVIRONMENT_STEPS.find((step) => step.id === 'layout');
      if (!stopped && layout && (!layout.ready(this.state) || layout.update(this.state))) {
        this.setRunStatus('layout', 'installing');
        const ok = await this.installLayout();
        try {
          this.set({
            layout: parseLayoutPackageStatus(await this.deps.bridge.invoke('get_layout_template_package_status')),
          });
        } catch (err) {
          this.setStepError('layout', this.state.stepErrors.layout || errorText(err));
        }
        this.setRunStatus('layout', ok && this.state.layout?.installed ? 'success' : 'failed');
        stopped = this.cancelled('layout');
      }
      const install = this.presetInstaller;
      if (!stopped && install && ENVIRONMENT_STEPS.some((step) => step.id === 'presets') && this.state.presetCount === 0) {
        this.setRunStatus('presets', 'installing');
        this.beginStep('presets');
        this.set({ presetsInstalling: true });
        try {
          const ok = await install();
          this.setRunStatus('presets', ok ? 'success' : 'failed');
        } catch (err) {
          this.setStepError('presets', errorText(err));
          this.setRunStatus('presets', 'failed');
        } finally {
          this.set({ presetsInstalling: false });
          this.deps.setStepRunning('presets', false);
        }
      }
    } finally {
      await this.refresh();
      this.set({ setupRunning: false });
    }
    return ENVIRONMENT_STEPS.every((step) => this.state.runStatuses[step.id] === 'success');
  }
}
