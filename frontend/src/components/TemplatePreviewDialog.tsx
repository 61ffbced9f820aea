import { useEffect, useRef, useState } from 'react';
import { Modal } from './Modal';
import { frameInRoom, PREVIEW_CHROME_ESTIMATE, usePreviewFrame, type PreviewRoom } from './previewFrame';

export type PreviewKind = 'standard' | 'replica' | 'hot';

export const PREVIEW_HELP: Record<PreviewKind, string> = {
  hot: '预览画面已做模糊处理，使用时替换为实际素材即可。预览使用演示配乐，原配乐效果请在剪映内查看。',
  standard: '使用模板的标题、字幕样式，搭配软件内置的重点字幕预设和花字。',
  replica: '使用软件内置的标题、字幕、音效、花字等效果。',
};

/** Where a template preview may be: 720 px and 80 % of the window (600 px at most), 16 px of border. */
export const TEMPLATE_PREVIEW_ROOM: PreviewRoom = {
  dialog: (win) => ({ width: Math.min(win.width - 48, 720) + 16, height: Math.min(0.8 * win.height, 600) }),
  border: 16,
};

/** Width over height of the video: 9:16 until its size is known, 0.5625 for a missing side. */
export function previewRatio(video: { width: number; height: number } | null): number {
  if (!video) return 9 / 16;
  return video.width > 0 && video.height > 0 ? video.width / video.height : 0.5625;
}

/** The video frame in the window, given the height the dialog's rows take. */
export function previewFrameSize(
  video: { width: number; height: number } | null,
  window: { width: number; height: number },
  chrome = PREVIEW_CHROME_ESTIMATE,
): { width: number; height: number } {
  return frameInRoom(previewRatio(video), TEMPLATE_PREVIEW_ROOM, window, chrome);
}

/** The demo music a hot preview plays in step with its muted video. */
export interface PreviewMusic {
  attach(video: HTMLVideoElement): void;
  stop(): void;
}

/** The help text of the kind; a hot template's own music is named after it. */
export function previewHelp(kind: PreviewKind, musicNames: readonly string[] = []): string {
  if (kind !== 'hot' || musicNames.length === 0) return PREVIEW_HELP[kind];
  return `${PREVIEW_HELP.hot}\n原BGM：${musicNames.join('、')}`;
}

export function TemplatePreviewDialog({
  name,
  src,
  kind,
  music,
  musicNames,
  onClose,
}: {
  name: string;
  src: string;
  kind?: PreviewKind;
  /** For the hot kind: the screen's demo music controller. */
  music?: PreviewMusic;
  musicNames?: readonly string[];
  onClose(): void;
}) {
  const video = useRef<HTMLVideoElement>(null);
  const [videoSize, setVideoSize] = useState<{ width: number; height: number } | null>(null);
  const [failed, setFailed] = useState(false);
  const { frame, dialogWidth, frameRef } = usePreviewFrame(previewRatio(videoSize), TEMPLATE_PREVIEW_ROOM);

  const withMusic = kind === 'hot' ? music : undefined;
  useEffect(() => {
    if (withMusic && video.current) withMusic.attach(video.current);
    return () => withMusic?.stop();
  }, [withMusic, failed]);

  const close = () => {
    video.current?.pause();
    withMusic?.stop();
    onClose();
  };

  return (
    <Modal
      title={name}
      onClose={close}
      closeLabel="关闭预览"
      className="preview-dialog template-preview"
      style={{ width: dialogWidth }}
      actions={
        kind ? (
          <button type="button" className="button template-preview-help" title={previewHelp(kind, musicNames)}>
            模板说明
          </button>
        ) : null
      }
    >
      <div
        ref={frameRef}
        className="preview-frame"
        onContextMenu={(event) => event.stopPropagation()}
        style={{ width: frame.width, height: frame.height }}
      >
        {failed ? (
          <p>视频暂时无法播放，请稍后重试。</p>
        ) : (
          <video
            ref={video}
            src={src}
            controls
            autoPlay
            playsInline
            preload="metadata"
            muted={kind === 'hot'}
            className="template-preview-video"
            onLoadedMetadata={(event) =>
              setVideoSize({ width: event.currentTarget.videoWidth, height: event.currentTarget.videoHeight })
            }
            onError={() => setFailed(true)}
          />
        )}
      </div>
    </Modal>
  );
}
