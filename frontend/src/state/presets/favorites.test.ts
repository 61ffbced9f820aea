import { beforeEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { fillClientSettingsMirror, resetClientSettingsMirror } from '../clientSettings';
import { changeFavorites, currentFavorites, loadFavorites, resetFavoritesStore } from './favorites';
import { addFavorite, onlineItem } from './model';

const saved = JSON.stringify({
  schema_version: 1,
  default_group_id: 'default',
  groups: [{ id: 'default', name: '默认收藏', preset_ids: ['online:saved'], created_at: 1, updated_at: 1 }],
  presets: [{ preset_id: 'online:saved', name: '存着的' }],
});

async function start(settings: Record<string, string>, native: unknown, older?: string[]) {
  const bridge = createFakeBridge();
  bridge.handle('load_client_settings', settings);
  bridge.handle('save_client_setting', (args: Record<string, unknown>) => args.value);
  bridge.handle('load_local_favorite_preset_index', native);
  if (older) localStorage.setItem('korrindo.favoritePresets', JSON.stringify(older));
  await fillClientSettingsMirror(bridge);
  await loadFavorites(bridge);
  return bridge;
}

describe('favourite presets', () => {
  beforeEach(() => {
    resetClientSettingsMirror();
    resetFavoritesStore();
  });

  it.each([
    ['the client setting first', { 'korrindo.favoritePresetIndex': saved }, { presets: [{ preset_id: 'online:native' }] }, ['x'], ['online:saved']],
    ['then the native file', {}, { presets: [{ preset_id: 'online:native' }] }, ['x'], ['online:native']],
    ['then the older list of ids', {}, {}, ['online:older', 'local:a'], ['online:older', 'local:a']],
    ['else nothing', {}, {}, undefined, []],
  ])('load %s', async (_, settings, native, older, ids) => {
    await start(settings, native, older);
    expect(currentFavorites().loaded).toBe(true);
    expect(currentFavorites().index.presets.map((p) => p.preset_id)).toEqual(ids);
  });

  it('saves every change into the client settings', async () => {
    const bridge = await start({}, {});
    const item = onlineItem({ id: 'a', slug: 'a', name: '甲' }, new Map())!;
    await changeFavorites(bridge, (index) => addFavorite(index, item, undefined, 5));
    const calls = bridge.callsOf('save_client_setting') as { key: string; value: string; onlyIfMissing: boolean }[];
    const last = calls[calls.length - 1];
    expect(last.key).toBe('korrindo.favoritePresetIndex');
    expect(last.onlyIfMissing).toBe(false);
    expect(JSON.parse(last.value).presets.map((p: { preset_id: string }) => p.preset_id)).toEqual(['online:a']);
  });
});
