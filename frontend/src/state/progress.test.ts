import { describe, expect, it } from 'vitest';
import { createProgressTracker, progressText, stepForLabel, type DownloadProgress } from './progress';

const MB = 1024 * 1024;

function payload(fields: Partial<DownloadProgress>): DownloadProgress {
  return { download_id: 'd1', label: 'FFmpeg', downloaded_bytes: 0, stage: 'downloading', ...fields };
}

describe('progress tracker', () => {
  it('drops downloading payloads closer than 150 ms, never other stages', () => {
    const tracker = createProgressTracker();
    const seen = [
      [0, payload({ downloaded_bytes: 1 })],
      [100, payload({ downloaded_bytes: 2 })],
      [110, payload({ stage: 'verifying', downloaded_bytes: 3 })],
      [200, payload({ downloaded_bytes: 4 })],
      [260, payload({ downloaded_bytes: 5 })],
      [200, payload({ download_id: 'd2', downloaded_bytes: 6 })],
    ].map(([now, p]) => tracker.accept(p, now as number)?.payload.downloaded_bytes ?? null);
    expect(seen).toEqual([1, null, 3, null, 5, 6]);
  });

  it('ignores payloads without a string label or a known step', () => {
    const tracker = createProgressTracker();
    expect(tracker.accept({ download_id: 'x', stage: 'completed' }, 0)).toBeNull();
    expect(tracker.accept(payload({ label: '字幕模型' }), 0)).toBeNull();
    expect(tracker.accept(payload({ label: 'AI 运行环境' }), 0)?.step).toBe('aiRuntime');
  });

  it.each([
    ['下载 FFmpeg 与 AI 组件', 'ffmpeg'],
    ['画面版式预设', 'layout'],
    ['AI 预设包', 'presets'],
    ['AI 运行环境', 'aiRuntime'],
    ['其它', null],
  ])('label %s → %s', (label, step) => {
    expect(stepForLabel(label)).toBe(step);
  });
});

describe('progressText', () => {
  it.each<[Partial<DownloadProgress>, string]>([
    [{ stage: 'completed' }, '下载校验完成，正在安装…'],
    [{ stage: 'verifying', downloaded_bytes: 12.34 * MB }, '已下载 12.3 MB，正在校验…'],
    [{ stage: 'failed', message: '磁盘已满' }, '磁盘已满'],
    [{ stage: 'failed', message: '' }, '下载失败，请重试。'],
    [{ stage: 'retrying', message: null, attempt: 2, downloaded_bytes: 1.5 * MB }, '连接中断，准备第 2 次尝试，已保存 1.5 MB。'],
    [{ stage: 'retrying', message: '网络波动，稍后重试' }, '网络波动，稍后重试'],
    [{ stage: 'downloading', downloaded_bytes: 5 * MB, total_bytes: 20 * MB }, '5.0 MB / 20.0 MB · 25%'],
    [{ stage: 'downloading', downloaded_bytes: 20.99 * MB, total_bytes: 21 * MB }, '21.0 MB / 21.0 MB · 99%'],
    [{ stage: 'downloading', downloaded_bytes: 30 * MB, total_bytes: 20 * MB }, '30.0 MB / 20.0 MB · 100%'],
    [{ stage: 'downloading', downloaded_bytes: 3 * MB, total_bytes: null }, '已下载 3.0 MB'],
  ])('%o → %s', (fields, text) => {
    expect(progressText(payload(fields))).toBe(text);
  });
});
