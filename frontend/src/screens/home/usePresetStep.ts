import { useEffect, useRef } from 'react';
import { useBridge } from '../../bridge';
import { useRuntimeStore } from '../../state/runtimesContext';
import { useSession } from '../../state/session';
import { currentAiPresetIndex, loadAiPresetIndex, useAiPresetIndex } from '../../state/presets/aiPresetIndex';
import { FONT_THEMES, installRecommendedPresets } from '../presets/recommended';
import { DOWNLOAD_CANCELLED } from '../../state/progress';

/** Feeds the AI preset index into the set-up's presets step and gives it the recommended install. */
export function usePresetStep(): void {
  const bridge = useBridge();
  const store = useRuntimeStore();
  const { token } = useSession();
  const { index, loaded } = useAiPresetIndex();
  const tokenRef = useRef(token);
  tokenRef.current = token;

  useEffect(() => {
    void loadAiPresetIndex(bridge);
  }, [bridge]);

  useEffect(() => {
    store.setPresetIndex(loaded, index.presets.length);
  }, [store, loaded, index]);

  useEffect(() => {
    store.setPresetInstaller(async () => {
      const { cancelled } = await installRecommendedPresets(bridge, FONT_THEMES[0], { token: tokenRef.current || null });
      // The set-up names the step cancelled, as it does a runtime's.
      if (cancelled) throw DOWNLOAD_CANCELLED;
      return currentAiPresetIndex().index.presets.length > 0;
    });
    return () => store.setPresetInstaller(null);
  }, [store, bridge]);
}
