import { useRef, useState } from 'react';
import { useBridge } from '../../bridge';
import { mediaSrc } from '../../bridge/media';
import { Modal } from '../../components/Modal';
import { usePreviewFrame } from '../../components/previewFrame';
import { DRAG_RESERVED_BAND, hoverCardLines, MATERIAL_PREVIEW_ROOM, previewRatio, type BrowserMaterial } from './browser';
import type { HoverSurface } from './HoverCard';
import { withHover, type DragOut } from './useDragOut';

/** A material at the size that fits the window, with its actions and its delete confirmation. */
export function MaterialPreview({
  material,
  drag,
  dragError,
  note,
  hover,
  onHideHover,
  onClose,
  onReveal,
  onCopy,
  onDelete,
}: {
  material: BrowserMaterial;
  drag: DragOut;
  dragError: string;
  note: string;
  hover: (lines: string[]) => HoverSurface;
  onHideHover: () => void;
  onClose: () => void;
  onReveal: () => void;
  onCopy: () => void;
  /** Deletes through the library's own delete; false when it did not happen. */
  onDelete: () => Promise<boolean>;
}) {
  const bridge = useBridge();
  const [natural, setNatural] = useState<{ width: number; height: number } | null>(null);
  const [mediaError, setMediaError] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState('');
  const video = useRef<HTMLVideoElement>(null);
  const resumeAt = useRef(0);
  const { frame, dialogWidth, frameRef } = usePreviewFrame(previewRatio(material, natural), MATERIAL_PREVIEW_ROOM);
  const src = material.path ? (mediaSrc(material.path, bridge.convertFileSrc) ?? '') : '';
  const hoverLines = hoverCardLines(material, true);

  const askDelete = () => {
    if (video.current) {
      resumeAt.current = video.current.currentTime;
      video.current.pause();
    }
    onHideHover();
    setDeleteError('');
    setConfirming(true);
  };
  const confirmDelete = async () => {
    setDeleting(true);
    // Let go of the file before it is removed.
    const v = video.current;
    if (v) {
      v.removeAttribute('src');
      v.load();
    }
    const done = await onDelete();
    if (!done) {
      setDeleteError('素材未能删除，请稍后重试。');
      setMediaError(false);
      if (v && src) {
        v.src = src;
        v.load();
      }
    }
    setDeleting(false);
  };

  const status = dragError
    ? dragError
    : mediaError
      ? material.type === 'video'
        ? '暂时无法播放，可尝试定位原文件。'
        : '暂时无法显示图片，可尝试定位原文件。'
      : note;

  return (
    <>
      <Modal
        title={<span {...hover(hoverLines)}>{material.file_name}</span>}
        closeLabel="关闭预览"
        className="preview-dialog sucai-preview"
        style={{ width: dialogWidth }}
        onClose={deleting || confirming ? undefined : onClose}
        actions={
          <>
            <button type="button" className="button" onClick={onReveal}>
              定位文件
            </button>
            <button type="button" className="button" onClick={onCopy}>
              复制路径
            </button>
            <button type="button" className="button danger" disabled={deleting || confirming} onClick={askDelete}>
              删除素材
            </button>
          </>
        }
      >
        <div ref={frameRef} className="preview-frame sucai-preview-frame" style={{ width: frame.width, height: frame.height }}>
          {!src ? (
            <p>素材文件路径不可用</p>
          ) : material.type === 'video' ? (
            <video
              ref={video}
              src={src}
              controls
              autoPlay={!confirming}
              draggable={false}
              aria-label={`预览视频 ${material.file_name}`}
              onLoadedMetadata={(e) => {
                const v = e.currentTarget;
                if (v.videoWidth && v.videoHeight) setNatural({ width: v.videoWidth, height: v.videoHeight });
                if (resumeAt.current) v.currentTime = resumeAt.current;
              }}
              onError={() => setMediaError(true)}
              {...withHover(drag.surface(material, DRAG_RESERVED_BAND), hover(hoverLines))}
            />
          ) : (
            <img
              src={src}
              alt={material.file_name}
              draggable={false}
              onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
              onError={() => setMediaError(true)}
              {...withHover(drag.surface(material, 0), hover(hoverLines))}
            />
          )}
        </div>
        {status ? <p className="sucai-note">{status}</p> : null}
      </Modal>
      {confirming ? (
        <Modal
          title="删除这个素材？"
          subtitle={material.file_name}
          onClose={deleting ? undefined : () => setConfirming(false)}
          actions={
            <>
              <button type="button" className="button" disabled={deleting} onClick={() => setConfirming(false)}>
                取消
              </button>
              <button type="button" className="button danger" disabled={deleting} onClick={() => void confirmDelete()}>
                {deleting ? '删除中…' : '确认删除'}
              </button>
            </>
          }
        >
          <p>将永久删除本地素材文件及数据库中的分析、索引记录，无法恢复。</p>
          {deleteError ? <p className="sucai-error">{deleteError}</p> : null}
        </Modal>
      ) : null}
    </>
  );
}
