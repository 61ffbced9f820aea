import { useState, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { useBridge } from '../../bridge';
import { mediaSrc } from '../../bridge/media';
import type { PresetItem } from '../../state/presets/model';

const FALLBACK_COVER = '/background.jpg';

function badgeOf(item: PresetItem): string {
  if (item.source === 'local') return '本地';
  if (item.source === 'builtin') return '默认';
  return item.status === 'update' ? '上新' : '';
}

/**
 * One card of the preset grids (online, favourites, local): the cover, which
 * plays the preview inline when clicked, the "放大预览" pill, the star, the
 * badge, the name with a line about the preset, its tags, and the screen's
 * own action.
 */
export function PresetCard({
  item,
  favorite,
  starDisabled = false,
  playing,
  meta,
  action,
  onFavorite,
  onMenu,
  onTogglePreview,
  onEnlarge,
}: {
  item: PresetItem;
  favorite: boolean;
  starDisabled?: boolean;
  playing: boolean;
  /** The line under the name; the category when not given. */
  meta?: string;
  action: ReactNode;
  onFavorite(): void;
  onMenu(event: MouseEvent): void;
  onTogglePreview(): void;
  onEnlarge(): void;
}) {
  const bridge = useBridge();
  const [broken, setBroken] = useState(false);
  const [landscape, setLandscape] = useState(false);
  const cover = (!broken && mediaSrc(item.coverPath, bridge.convertFileSrc)) || FALLBACK_COVER;
  const preview = mediaSrc(item.previewPath, bridge.convertFileSrc);
  const badge = badgeOf(item);
  const line = meta ?? item.category;
  const toggle = () => {
    if (preview) onTogglePreview();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    toggle();
  };
  return (
    <li
      className="preset-card card online-preset-card"
      data-orientation={landscape ? 'landscape' : 'portrait'}
      aria-label={item.name}
      onContextMenu={onMenu}
    >
      <div
        className="preset-cover"
        title="右键展开"
        role={preview ? 'button' : undefined}
        tabIndex={preview ? 0 : undefined}
        aria-label={preview ? `${playing ? '停止预览' : '播放预览'}：${item.name}` : undefined}
        onClick={toggle}
        onKeyDown={onKey}
      >
        {playing && preview ? (
          <video src={preview} poster={cover} autoPlay playsInline onEnded={onTogglePreview} onError={onTogglePreview} />
        ) : (
          <img
            src={cover}
            alt={item.name}
            onLoad={(event) => setLandscape(event.currentTarget.naturalWidth > event.currentTarget.naturalHeight)}
            onError={() => setBroken(true)}
          />
        )}
        {badge ? <span className="pill preset-badge">{badge}</span> : null}
        {preview ? (
          <button
            type="button"
            className="button preset-enlarge"
            aria-label={`放大预览：${item.name}`}
            onClick={(event) => {
              event.stopPropagation();
              onEnlarge();
            }}
          >
            放大预览
          </button>
        ) : null}
      </div>
      <div className="preset-body">
        <h3 className="preset-name" title={item.name}>
          {item.name || item.folderName}
        </h3>
        {line ? <p className="preset-meta">{line}</p> : null}
        {item.tags.length > 0 ? (
          <p className="preset-tags" aria-label="预设标签信息">
            {item.tags.slice(0, 6).map((tag) => (
              <span key={tag} className="pill">
                {tag}
              </span>
            ))}
          </p>
        ) : null}
      </div>
      <div className="preset-actions">
        <button
          type="button"
          className={favorite ? 'icon-button star on' : 'icon-button star'}
          aria-label={favorite ? '取消收藏' : '收藏'}
          aria-pressed={favorite}
          disabled={starDisabled}
          onClick={onFavorite}
        >
          {favorite ? '★' : '☆'}
        </button>
        {action}
      </div>
    </li>
  );
}
