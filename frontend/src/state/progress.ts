// Resource download progress as pushed by the native side on the
// "resource-download-progress" event.

export const PROGRESS_EVENT = 'resource-download-progress';

export interface DownloadProgress {
  download_id: string;
  label: string;
  downloaded_bytes: number;
  total_bytes?: number | null;
  attempt?: number;
  stage: string;
  message?: string | null;
}

/** Installations whose progress the dock can show, in the order it looks at them. */
export const INSTALL_STEPS = ['ffmpeg', 'aiRuntime', 'layout', 'presets'] as const;
export type InstallStep = (typeof INSTALL_STEPS)[number];

export function stepForLabel(label: string): InstallStep | null {
  if (label.includes('FFmpeg')) return 'ffmpeg';
  if (label.includes('画面版式')) return 'layout';
  if (label.includes('预设')) return 'presets';
  if (label.includes('AI')) return 'aiRuntime';
  return null;
}

/** The whole answer of an install whose download the user cancelled. */
export const DOWNLOAD_CANCELLED = '已取消下载。';

/** A transfer is under way (or waiting to try again): the moment a cancel can still stop it. */
export function downloadCancellable(payload: DownloadProgress | undefined): boolean {
  return payload?.stage === 'downloading' || payload?.stage === 'retrying';
}

/** Progress events arrive far faster than anyone can read them. */
export const DOWNLOADING_INTERVAL_MS = 150;

export interface ProgressTracker {
  /** The step the payload belongs to when it is taken, else null. */
  accept(payload: unknown, now: number): { step: InstallStep; payload: DownloadProgress } | null;
}

export function createProgressTracker(): ProgressTracker {
  const lastAccepted = new Map<string, number>();
  return {
    accept(raw, now) {
      if (typeof raw !== 'object' || raw === null) return null;
      const payload = raw as DownloadProgress;
      if (typeof payload.label !== 'string') return null;
      const step = stepForLabel(payload.label);
      if (!step) return null;
      const id = String(payload.download_id ?? payload.label);
      const previous = lastAccepted.get(id);
      if (payload.stage === 'downloading' && previous !== undefined && now - previous < DOWNLOADING_INTERVAL_MS) {
        return null;
      }
      lastAccepted.set(id, now);
      return { step, payload };
    },
  };
}

function megabytes(bytes: number): string {
  return (bytes / 1024 / 1024).toFixed(1);
}

function nonEmpty(text: string | null | undefined): string | undefined {
  return typeof text === 'string' && text !== '' ? text : undefined;
}

export function progressText(payload: DownloadProgress): string {
  const downloaded = Number(payload.downloaded_bytes) || 0;
  const size = `${megabytes(downloaded)} MB`;
  switch (payload.stage) {
    case 'completed':
      return '下载校验完成，正在安装…';
    case 'verifying':
      return `已下载 ${size}，正在校验…`;
    case 'failed':
      return nonEmpty(payload.message) ?? '下载失败，请重试。';
    case 'retrying':
      return nonEmpty(payload.message) ?? `连接中断，准备第 ${payload.attempt ?? 1} 次尝试，已保存 ${size}。`;
    default: {
      const total = Number(payload.total_bytes) || 0;
      // A transfer that has gone silent says so, with what it holds so far.
      const stalled = nonEmpty(payload.message);
      if (stalled) return `${stalled}（已下载 ${size}）`;
      if (total > 0) {
        const percent = Math.min(100, Math.floor((downloaded / total) * 100));
        return `${size} / ${megabytes(total)} MB · ${percent}%`;
      }
      return `已下载 ${size}`;
    }
  }
}
