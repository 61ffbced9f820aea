// The preset work the shell starts at mount: the full preset scan and the
// favourite and AI preset indexes, so that a broken JianyingPro index warns at
// once and the agent is told the real preset folder without a preset screen
// having been opened. The scans' warnings go to the notice dock.

import { useEffect } from 'react';
import { useBridge } from '../bridge';
import { loadAiPresetIndex } from './presets/aiPresetIndex';
import { loadFavorites } from './presets/favorites';
import { useNotices } from './notices';
import { fullPresetScan, usePresetScans } from './presetScans';

export function PresetStartup() {
  const bridge = useBridge();
  const { showError, setPresetWarnings } = useNotices();
  const { local, builtin } = usePresetScans();

  useEffect(() => {
    void fullPresetScan(bridge, showError);
    void loadFavorites(bridge);
    void loadAiPresetIndex(bridge);
    // Once per page life: the bridge and the notices' callbacks never change.
  }, [bridge, showError]);

  useEffect(() => {
    if (local) setPresetWarnings('local', local.warnings ?? []);
  }, [local, setPresetWarnings]);
  useEffect(() => {
    if (builtin) setPresetWarnings('builtin', builtin.warnings ?? []);
  }, [builtin, setPresetWarnings]);

  return null;
}
