import { useBridge } from '../../bridge';
import { mediaSrc } from '../../bridge/media';
import type { PresetIndexEntry } from '../../state/presets/model';
import { presetCardLabels } from './labels';

export interface KeySubtitleCardProps {
  entry: PresetIndexEntry;
  /** AI editing may use the preset. */
  on: boolean;
  onMenu: (x: number, y: number) => void;
  onToggle: () => void;
}

/** One key-subtitle preset: cover, name, facts and its switch. */
export function KeySubtitleCard({ entry, on, onMenu, onToggle }: KeySubtitleCardProps) {
  const bridge = useBridge();
  const labels = presetCardLabels(entry, on);
  return (
    <li
      className="preset-card card"
      aria-label={entry.name || entry.preset_id}
      onContextMenu={(event) => {
        event.preventDefault();
        onMenu(event.clientX, event.clientY);
      }}
    >
      <div className="preset-cover">
        {entry.cover_path ? (
          <img src={(mediaSrc(entry.cover_path, bridge.convertFileSrc) ?? '')} alt={entry.name} />
        ) : (
          <span className="image-placeholder">无封面</span>
        )}
      </div>
      <div className="preset-body">
        <h3 className="preset-name">{entry.name || entry.preset_id}</h3>
        <p className="preset-meta" aria-label="预设信息">
          {labels.join(' · ')}
        </p>
      </div>
      <div className="preset-actions">
        <label title={on ? '停用' : '启用'}>
          <input
            type="checkbox"
            aria-label={`${on ? '停用' : '启用'} ${entry.name}`}
            checked={on}
            onChange={onToggle}
          />
        </label>
      </div>
    </li>
  );
}
