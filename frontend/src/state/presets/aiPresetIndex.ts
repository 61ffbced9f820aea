// The AI preset index (the key-subtitle presets AI editing may use): read
// from whatever the native side stored, changed in page memory, saved whole
// after every change.

import { useSyncExternalStore } from 'react';
import type { Bridge } from '../../bridge';
import {
  normaliseCategoryIds,
  presetIndexEntry,
  type PresetIndexEntry,
  type PresetItem,
} from './model';
import { isPlainObject } from '../../api/json';

export interface AiPresetIndex {
  schema_version: 2;
  enabled_preset_ids: string[];
  presets: PresetIndexEntry[];
}

type Raw = Record<string, unknown>;

function nonEmptyTexts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string' && v !== '') : [];
}

function number(value: unknown): number {
  const n = typeof value === 'string' ? Number(value) : value;
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
}

export function emptyAiPresetIndex(): AiPresetIndex {
  return { schema_version: 2, enabled_preset_ids: [], presets: [] };
}

function readRecord(raw: unknown): PresetIndexEntry | null {
  if (!isPlainObject(raw) || typeof raw.preset_id !== 'string' || raw.preset_id === '') return null;
  const { favorite_group_ids: _groups, ...rest } = raw as Raw & { favorite_group_ids?: unknown };
  return {
    ...(rest as unknown as PresetIndexEntry),
    preset_id: raw.preset_id,
    name: typeof raw.name === 'string' && raw.name ? raw.name : raw.preset_id,
    slot_count: number(raw.slot_count),
    duration_ms: number(raw.duration_ms),
    slot_max_chars: (Array.isArray(raw.slot_max_chars) ? raw.slot_max_chars : []).map(number).filter((n) => n !== 0),
    tags: nonEmptyTexts(raw.tags),
    ai_editing_ready: raw.ai_editing_ready === true,
    category_ids: normaliseCategoryIds(raw.category_ids),
    subtitle_position: typeof raw.subtitle_position === 'string' && raw.subtitle_position ? raw.subtitle_position : 'unspecified',
    subtitle_style_type:
      typeof raw.subtitle_style_type === 'string' && raw.subtitle_style_type ? raw.subtitle_style_type : 'unspecified',
  };
}

/** Any stored document as a usable index; the older form with groups keeps its switched-on presets. */
export function readAiPresetIndex(raw: unknown): AiPresetIndex {
  if (!isPlainObject(raw)) return emptyAiPresetIndex();
  const presets = (Array.isArray(raw.presets) ? raw.presets : [])
    .map(readRecord)
    .filter((p): p is PresetIndexEntry => p !== null);
  let enabled = nonEmptyTexts(raw.enabled_preset_ids);
  if (enabled.length === 0 && Array.isArray(raw.groups)) {
    const groups = raw.groups.filter(isPlainObject);
    const wanted = typeof raw.default_group_id === 'string' && raw.default_group_id ? raw.default_group_id : 'ai-editing-presets';
    const group =
      groups.find((g) => g.id === wanted) ?? groups.find((g) => g.id === 'ai-editing-presets') ?? groups[0];
    enabled = nonEmptyTexts(group?.preset_ids);
  }
  if (enabled.length === 0) enabled = presets.filter((p) => p.ai_editing_ready).map((p) => p.preset_id);
  const ids = new Set(presets.map((p) => p.preset_id));
  return { schema_version: 2, enabled_preset_ids: [...new Set(enabled)].filter((id) => ids.has(id)), presets };
}

/** Puts the item in (replacing the fields of an entry of its key) and switches it on or off. */
export function putAiPreset(index: AiPresetIndex, item: PresetItem, folder: string | undefined, enable: boolean): AiPresetIndex {
  const entry = presetIndexEntry(item, folder);
  const existing = index.presets.find((p) => p.preset_id === item.key);
  const presets = existing
    ? index.presets.map((p) =>
        p.preset_id === item.key ? { ...p, ...entry, preset_path: folder ? entry.preset_path : p.preset_path } : p,
      )
    : [...index.presets, entry];
  const others = index.enabled_preset_ids.filter((id) => id !== item.key);
  return { ...index, presets, enabled_preset_ids: enable ? [...others, item.key] : others };
}

export function setAiPresetEnabled(index: AiPresetIndex, id: string, enable: boolean): AiPresetIndex {
  const others = index.enabled_preset_ids.filter((other) => other !== id);
  return {
    ...index,
    enabled_preset_ids: enable ? [...others, id] : others,
    presets: enable ? index.presets.map((p) => (p.preset_id === id ? { ...p, ai_editing_ready: true } : p)) : index.presets,
  };
}

export function removeAiPreset(index: AiPresetIndex, id: string): AiPresetIndex {
  return {
    ...index,
    enabled_preset_ids: index.enabled_preset_ids.filter((other) => other !== id),
    presets: index.presets.filter((p) => p.preset_id !== id),
  };
}

// --- the page's one copy --------------------------------------------------------

interface StoreState {
  index: AiPresetIndex;
  loaded: boolean;
}

let state: StoreState = { index: emptyAiPresetIndex(), loaded: false };
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

function publish(next: StoreState) {
  state = next;
  for (const listener of listeners) listener();
}

/** Loads once per page life; a failure gives the empty index. */
export function loadAiPresetIndex(bridge: Bridge): Promise<void> {
  if (!loading) {
    loading = bridge
      .invoke<unknown>('load_local_ai_preset_index')
      .then((raw) => publish({ index: readAiPresetIndex(raw), loaded: true }))
      .catch((err: unknown) => {
        console.error('AI preset index could not be loaded', err);
        publish({ index: emptyAiPresetIndex(), loaded: true });
      });
  }
  return loading;
}

/** Applies a change and saves the whole index. */
export async function changeAiPresetIndex(bridge: Bridge, change: (index: AiPresetIndex) => AiPresetIndex): Promise<void> {
  const next = change(state.index);
  publish({ ...state, index: next });
  try {
    await bridge.invoke('save_local_ai_preset_index', { index: next });
  } catch (err) {
    console.error('AI preset index could not be saved', err);
    throw err;
  }
}

export function currentAiPresetIndex(): StoreState {
  return state;
}

export function useAiPresetIndex(): StoreState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => state,
  );
}

/** Tests start from a page that has not loaded the index. */
export function resetAiPresetIndexStore(): void {
  state = { index: emptyAiPresetIndex(), loaded: false };
  loading = null;
}
