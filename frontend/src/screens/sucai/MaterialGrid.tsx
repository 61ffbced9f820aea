import { useEffect, useState } from 'react';
import { useBridge } from '../../bridge';
import { mediaSrc } from '../../bridge/media';
import { durationText, hoverCardLines, type BrowserMaterial } from './browser';
import type { HoverSurface } from './HoverCard';
import { withHover, type DragOut } from './useDragOut';

/** The shown materials as cards: the thumbnail opens the preview or drags the file out. */
export function MaterialGrid({
  materials,
  thumbnails,
  drag,
  hover,
  onPreview,
  onReveal,
  onCopy,
  onEdit,
}: {
  materials: BrowserMaterial[];
  thumbnails: Record<string, string>;
  drag: DragOut;
  hover: (lines: string[]) => HoverSurface;
  onPreview: (m: BrowserMaterial) => void;
  onReveal: (m: BrowserMaterial) => void;
  onCopy: (m: BrowserMaterial) => void;
  onEdit: (m: BrowserMaterial) => void;
}) {
  return (
    <div className="sucai-grid">
      {materials.map((m) => (
        <article key={m.id} className="sucai-grid-card" data-material={m.id}>
          <button
            type="button"
            className={drag.dragging === m.id ? 'sucai-media dragging' : 'sucai-media'}
            aria-label={`预览或拖出 ${m.file_name}`}
            onClick={() => {
              if (drag.swallowClick()) return;
              onPreview(m);
            }}
            {...withHover(drag.surface(m, 0), hover(hoverCardLines(m, false)))}
          >
            <Thumb path={thumbnails[m.id]} />
            {m.type === 'video' && durationText(m.duration_sec) ? (
              <span className="sucai-duration">{durationText(m.duration_sec)}</span>
            ) : null}
          </button>
          <div className="sucai-grid-name" title={m.file_name}>
            {m.file_name}
          </div>
          <div className="sucai-actions">
            <button type="button" className="link-button" onClick={() => onReveal(m)}>
              定位文件
            </button>
            <button type="button" className="link-button" onClick={() => onCopy(m)}>
              复制路径
            </button>
            <button type="button" className="link-button" onClick={() => onEdit(m)}>
              编辑详情
            </button>
          </div>
        </article>
      ))}
    </div>
  );
}

function Thumb({ path }: { path?: string }) {
  const bridge = useBridge();
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [path]);
  if (!path || broken) return <span className="sucai-thumb-placeholder">暂无缩略图</span>;
  return <img className="sucai-thumb" src={(mediaSrc(path, bridge.convertFileSrc) ?? '')} alt="" loading="lazy" draggable={false} onError={() => setBroken(true)} />;
}
