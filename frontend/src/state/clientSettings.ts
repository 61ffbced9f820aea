// The in-memory mirror of the three settings the native store keeps. Filled
// once before the page renders; every saved value also goes to local storage.

import { useSyncExternalStore } from 'react';
import type { Bridge } from '../bridge';
import { readStored, writeStored } from './storage';

export const MIRRORED_SETTING_KEYS = [
  'korrindo.customPresetDir',
  'korrindo.draftOutputDir',
  'korrindo.thirdPartyApis',
  'korrindo.favoritePresetIndex',
] as const;
export type MirroredSettingKey = (typeof MIRRORED_SETTING_KEYS)[number];

const API_KEY = 'korrindo.thirdPartyApis';

interface MirrorState {
  values: Map<string, string>;
  available: boolean;
  warning: string;
}

const state: MirrorState = { values: new Map(), available: true, warning: '' };
// Told after every saved value, so what follows a setting (the agent's
// context, say) does not wait for some other change to notice it.
const listeners = new Set<() => void>();

function isMirroredKey(key: string): key is MirroredSettingKey {
  return (MIRRORED_SETTING_KEYS as readonly string[]).includes(key);
}

/** A JSON list of objects each with a non-empty list of {key, value} strings. */
export function isValidServiceList(text: string): boolean {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return false;
  }
  if (!Array.isArray(value)) return false;
  return value.every((entry) => {
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) return false;
    const parameters = (entry as { parameters?: unknown }).parameters;
    return (
      Array.isArray(parameters) &&
      parameters.length > 0 &&
      parameters.every(
        (p) =>
          typeof p === 'object' &&
          p !== null &&
          typeof (p as { key?: unknown }).key === 'string' &&
          typeof (p as { value?: unknown }).value === 'string',
      )
    );
  });
}

/** Loads the native settings and moves older local values in once. Never rejects. */
export async function fillClientSettingsMirror(bridge: Bridge): Promise<void> {
  try {
    const reply = await bridge.invoke<Record<string, unknown>>('load_client_settings');
    for (const key of MIRRORED_SETTING_KEYS) {
      const value = reply?.[key];
      if (typeof value === 'string') state.values.set(key, value);
    }
    // Rows the native store could not read are named there, not silently lost.
    const skipped = Array.isArray(reply?.warnings)
      ? reply.warnings.filter((item): item is string => typeof item === 'string' && item !== '')
      : [];
    if (skipped.length > 0) state.warning = skipped.join('\n');
    for (const key of MIRRORED_SETTING_KEYS) {
      if (state.values.has(key)) continue;
      const local = readStored(key);
      if (!local) continue;
      if (key === API_KEY) {
        if (!isValidServiceList(local)) {
          state.warning = '原有 AI 接口设置格式异常，已保留原始记录，未用空值覆盖。请检查接口设置。';
          continue;
        }
        if ((JSON.parse(local) as unknown[]).length === 0) continue;
      }
      const saved = await bridge.invoke<string>('save_client_setting', { key, value: local, onlyIfMissing: true });
      state.values.set(key, saved);
    }
  } catch {
    state.available = false;
    state.warning = '设置存储暂时不可用，原有设置未被覆盖。请重新启动软件；本次修改设置时会再次提示。';
  }
}

/** The in-memory value, else the local-storage one, else empty. */
export function readMirroredSetting(key: MirroredSettingKey): string {
  return state.values.get(key) ?? readStored(key) ?? '';
}

export async function saveMirroredSetting(bridge: Bridge, key: string, value: string): Promise<string> {
  if (!isMirroredKey(key)) throw new Error('无法保存此设置。');
  if (!state.available) throw new Error('设置存储暂时不可用，此次修改未保存，原有设置已保留。请重启软件后重试。');
  if (key === API_KEY && !isValidServiceList(value)) {
    throw new Error('AI 接口设置格式异常，此次修改未保存，原有设置已保留。');
  }
  let saved: string;
  try {
    saved = await bridge.invoke<string>('save_client_setting', { key, value, onlyIfMissing: false });
  } catch {
    throw new Error('设置保存失败，原有设置已保留。请检查磁盘空间后重试。');
  }
  state.values.set(key, saved);
  writeStored(key, saved);
  for (const listener of [...listeners]) listener();
  return saved;
}

/** The current value of a mirrored setting, re-read whenever a value is saved. */
export function useMirroredSetting(key: MirroredSettingKey): string {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => readMirroredSetting(key),
  );
}

/** The warning of the start-up fill: the page's first error text. */
export function clientSettingsWarning(): string {
  return state.warning;
}

/** Tests start from an empty mirror. */
export function resetClientSettingsMirror(): void {
  state.values.clear();
  state.available = true;
  state.warning = '';
}
