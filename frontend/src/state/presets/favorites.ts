// The favourite presets of the page: kept in the client settings under
// korrindo.favoritePresetIndex, so they survive a reload and a restart.

import { useSyncExternalStore } from 'react';
import type { Bridge } from '../../bridge';
import { readMirroredSetting, saveMirroredSetting } from '../clientSettings';
import { readStored } from '../storage';
import { favoriteIndexFromIds, readFavoriteIndex, type FavoritePresetIndex } from './model';
import { isPlainObject } from '../../api/json';

export const FAVORITES_SETTING = 'korrindo.favoritePresetIndex';
const OLDER_FAVORITES_KEY = 'korrindo.favoritePresets';

interface FavoritesState {
  index: FavoritePresetIndex;
  loaded: boolean;
}

let state: FavoritesState = { index: readFavoriteIndex(null, Date.now()), loaded: false };
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

function publish(next: FavoritesState) {
  state = next;
  for (const listener of listeners) listener();
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

function hasContent(raw: unknown): boolean {
  return isPlainObject(raw) && Object.keys(raw).length > 0;
}

/** The saved index; else the native favourite file; else the older list of ids. Once per page life. */
export function loadFavorites(bridge: Bridge): Promise<void> {
  if (!loading) {
    loading = (async () => {
      const now = Date.now();
      const saved = parse(readMirroredSetting(FAVORITES_SETTING));
      if (hasContent(saved)) {
        publish({ index: readFavoriteIndex(saved, now), loaded: true });
        return;
      }
      let native: unknown = null;
      try {
        native = await bridge.invoke<unknown>('load_local_favorite_preset_index');
      } catch (err) {
        console.error('favourite presets could not be loaded', err);
      }
      if (hasContent(native)) {
        publish({ index: readFavoriteIndex(native, now), loaded: true });
        return;
      }
      const older = parse(readStored(OLDER_FAVORITES_KEY) ?? '');
      publish({ index: Array.isArray(older) ? favoriteIndexFromIds(older, now) : readFavoriteIndex(null, now), loaded: true });
    })();
  }
  return loading;
}

/** Applies a change in memory and saves it; a failed save keeps the change for this page life and says why. */
export async function changeFavorites(
  bridge: Bridge,
  change: (index: FavoritePresetIndex) => FavoritePresetIndex,
): Promise<void> {
  const next = change(state.index);
  publish({ ...state, index: next });
  await saveMirroredSetting(bridge, FAVORITES_SETTING, JSON.stringify(next));
}

export function currentFavorites(): FavoritesState {
  return state;
}

export function useFavorites(): FavoritesState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => state,
  );
}

/** Tests start from a page that has not loaded the favourites. */
export function resetFavoritesStore(): void {
  state = { index: readFavoriteIndex(null, Date.now()), loaded: false };
  loading = null;
}
