// Keeps the native side in step with what only the page holds: the runtime
// context of the local agent API (pushed), agent-context.json (rewritten),
// and the snapshot of both (polled). Failures never reach the user: the next
// change or poll tries again.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { webServiceBaseUrls } from '../api/baseUrls';
import { useBridge } from '../bridge';
import { readVideoEditingSettings, saveAgentContextFile, videoEditingSettingsPayload, type VideoEditingSettings } from './agentContext';
import { useMirroredSetting } from './clientSettings';
import { scannedPresetDir, usePresetScans } from './presetScans';
import { useAiPresetIndex } from './presets/aiPresetIndex';
import { useFavorites } from './presets/favorites';
import { useSession } from './session';
import { readStored, writeStored } from './storage';

export const AI_EDITING_ENABLED_KEY = 'korrindo.aiEditingEnabled';
const EDITING_SETTINGS_KEY = 'korrindo.videoEditingSettings';
const POLL_MS = 5000;

export interface AgentContextSnapshot {
  agent_context_file?: string;
  port?: number;
  [key: string]: unknown;
}

export interface AgentContextSync {
  snapshot: AgentContextSnapshot | null;
  editingSettings: VideoEditingSettings;
  setEditingSettings(next: VideoEditingSettings): void;
  /** A mirrored setting was saved elsewhere: the context and agent-context.json follow it. */
  settingsChanged(): void;
}

const AgentContextContext = createContext<AgentContextSync | null>(null);

export function isAiEditingEnabled(): boolean {
  return readStored(AI_EDITING_ENABLED_KEY) !== 'false';
}

export function AgentContextProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const { token } = useSession();
  const [snapshot, setSnapshot] = useState<AgentContextSnapshot | null>(null);
  const [editingSettings, setSettingsState] = useState<VideoEditingSettings>(() => readVideoEditingSettings());
  const alive = useRef(true);
  const [, setSettingsVersion] = useState(0);
  const draftOutputDir = useMirroredSetting('korrindo.draftOutputDir');
  const customPresetDir = useMirroredSetting('korrindo.customPresetDir');
  // The agent is told the folder the latest scan found: the file is written
  // again after every scan that changes it (the one at start, a refresh, a
  // located folder saved in place of the setting).
  usePresetScans();
  const presetDir = scannedPresetDir();

  const refresh = useCallback(async () => {
    try {
      const next = await bridge.invoke<AgentContextSnapshot>('get_agent_api_context');
      if (alive.current) setSnapshot(next && typeof next === 'object' ? next : null);
    } catch {
      if (alive.current) setSnapshot(null);
    }
  }, [bridge]);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const timer = window.setInterval(() => void refresh(), POLL_MS);
    return () => {
      alive.current = false;
      window.clearInterval(timer);
    };
  }, [refresh]);

  // The runtime context of the local agent API, pushed once the favourite and
  // AI preset indexes have both loaded (so the agent never runs on an index
  // the page has not read yet), and again whenever what it carries changes.
  const aiPresets = useAiPresetIndex();
  const favorites = useFavorites();
  const indexesLoaded = aiPresets.loaded && favorites.loaded;
  useEffect(() => {
    if (!indexesLoaded) return;
    const input = {
      ai_editing_enabled: isAiEditingEnabled(),
      draft_output_dir: draftOutputDir,
      auth_token: token || '',
      api_base_urls: webServiceBaseUrls(),
      ai_preset_index: aiPresets.index,
      video_editing_settings: videoEditingSettingsPayload(editingSettings),
    };
    bridge
      .invoke('update_agent_api_context', { input })
      .then(() => refresh())
      .catch((err) => console.warn('update_agent_api_context failed', err));
  }, [bridge, refresh, token, draftOutputDir, editingSettings, indexesLoaded, aiPresets.index]);

  // agent-context.json, written from the stored settings.
  useEffect(() => {
    saveAgentContextFile(bridge)
      .then((file) => {
        if (file && alive.current) setSnapshot((old) => ({ ...(old ?? {}), agent_context_file: file }));
      })
      .catch((err) => console.warn('save_agent_context_file failed', err));
  }, [bridge, draftOutputDir, customPresetDir, presetDir, editingSettings]);

  const setEditingSettings = useCallback((next: VideoEditingSettings) => {
    writeStored(EDITING_SETTINGS_KEY, JSON.stringify(next));
    setSettingsState(readVideoEditingSettings());
  }, []);

  const settingsChanged = useCallback(() => setSettingsVersion((v) => v + 1), []);

  const value = useMemo(
    () => ({ snapshot, editingSettings, setEditingSettings, settingsChanged }),
    [snapshot, editingSettings, setEditingSettings, settingsChanged],
  );
  return <AgentContextContext.Provider value={value}>{children}</AgentContextContext.Provider>;
}

export function useAgentContext(): AgentContextSync {
  const value = useContext(AgentContextContext);
  if (!value) throw new Error('useAgentContext outside AgentContextProvider');
  return value;
}
