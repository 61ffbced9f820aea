// The local presets screen's key for a preset of one of its lists.
import type { PresetListEntry } from '../../state/presets/records';

/** A stable key for one preset of one list. */
export function presetKey(source: 'local' | 'builtin', entry: PresetListEntry): string {
  return `${source}:${entry.folder_name}`;
}
