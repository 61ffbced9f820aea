// The page's last preset scans, shared by the preset screens, the settings
// screen and the agent-context writer. The shell runs the full scan once at
// start (JianyingPro's folder, the shipped collection and the online preset
// cache together); screens rescan through here, so every reader sees the
// latest reply and its warnings.

import { useSyncExternalStore } from 'react';
import type { Bridge } from '../bridge';
import { foundPresetDir, type PresetScanReply } from './presets/records';
import { changeFavorites, currentFavorites, loadFavorites } from './presets/favorites';
import { dropVanishedFolders } from './presets/model';
import { readInstallPlaces, replaceInstallPlaces } from './presets/service';
import { readMirroredSetting, saveMirroredSetting } from './clientSettings';

export interface PresetScans {
  /** The last scan of JianyingPro's preset folder. */
  local: PresetScanReply | null;
  /** The custom folder that scan was asked for (empty: JianyingPro's default). */
  localFor: string;
  builtin: PresetScanReply | null;
  /** Online preset key or folder name → installed folder. */
  places: Record<string, string>;
  /** A local scan is under way. */
  scanning: boolean;
}

let state: PresetScans = { local: null, localFor: '', builtin: null, places: readInstallPlaces(), scanning: false };
const listeners = new Set<() => void>();
let latestLocal = 0;
let running = 0;

function publish(next: Partial<PresetScans>) {
  state = { ...state, ...next };
  for (const listener of [...listeners]) listener();
}

function customDirSetting(): string {
  return readMirroredSetting('korrindo.customPresetDir').trim();
}

/**
 * Scans JianyingPro's preset folder as the settings name it. A configured
 * folder that the scan located elsewhere (the user gave JianyingPro's root,
 * say) is saved as the folder found. A reply that a newer scan overtook is
 * dropped. Rejects with the scan's or the save's error.
 */
export async function scanLocalPresets(bridge: Bridge): Promise<PresetScanReply | null> {
  const ticket = ++latestLocal;
  const setting = customDirSetting();
  running += 1;
  publish({ scanning: true });
  try {
    const reply = await bridge.invoke<PresetScanReply>('scan_local_presets', { customDir: setting || null });
    if (ticket !== latestLocal) return null;
    publish({ local: reply, localFor: setting });
    const found = foundPresetDir(setting, reply);
    if (found) {
      await saveMirroredSetting(bridge, 'korrindo.customPresetDir', found);
      // The reply describes the folder now saved.
      if (ticket === latestLocal) publish({ localFor: found.trim() });
    }
    return reply;
  } finally {
    running -= 1;
    publish({ scanning: running > 0 });
  }
}

export async function scanBuiltinPresets(bridge: Bridge): Promise<PresetScanReply> {
  const reply = await bridge.invoke<PresetScanReply>('scan_builtin_presets');
  publish({ builtin: reply });
  return reply;
}

/**
 * Reads which online presets lie in the preset cache. A favourite whose
 * downloaded folder left the cache loses its folder, cover and preview.
 */
export async function scanOnlinePresetCache(bridge: Bridge): Promise<Record<string, string>> {
  const reply = await bridge.invoke<Record<string, string>>('scan_online_preset_cache');
  const places = reply && typeof reply === 'object' ? reply : {};
  replaceInstallPlaces(places);
  publish({ places });
  const cached = new Set(Object.values(places));
  await loadFavorites(bridge);
  const current = currentFavorites().index;
  if (dropVanishedFolders(current, cached) !== current) {
    await changeFavorites(bridge, (index) => dropVanishedFolders(index, cached));
  }
  return places;
}

/** Records install places learnt outside a scan (a finished download). */
export function notePresetInstallPlaces(places: Record<string, string>): void {
  publish({ places });
}

/** The three scans together; each failure goes to `onError`, the others still land. */
export async function fullPresetScan(bridge: Bridge, onError: (err: unknown) => void): Promise<void> {
  const results = await Promise.allSettled([scanLocalPresets(bridge), scanBuiltinPresets(bridge), scanOnlinePresetCache(bridge)]);
  for (const result of results) if (result.status === 'rejected') onError(result.reason);
}

/**
 * The folder the latest local scan found, as the agent is told it; empty when
 * there was no scan yet or it was made for another folder than the one now set.
 */
export function scannedPresetDir(): string {
  if (!state.local || state.localFor !== customDirSetting()) return '';
  return (state.local.preset_dir ?? '').trim();
}

/**
 * JianyingPro's preset folder as the last local scan found it: the one set in
 * the settings, else JianyingPro's default place. Null when the scan found none.
 */
export function jianyingPresetDir(scan: PresetScanReply | null): string | null {
  return scan?.exists && scan.preset_dir ? scan.preset_dir : null;
}

export function currentPresetScans(): PresetScans {
  return state;
}

export function usePresetScans(): PresetScans {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => state,
  );
}

/** Tests start from a page that has scanned nothing. */
export function resetPresetScans(): void {
  latestLocal = 0;
  running = 0;
  state = { local: null, localFor: '', builtin: null, places: readInstallPlaces(), scanning: false };
}
