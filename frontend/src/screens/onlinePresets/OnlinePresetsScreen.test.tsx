import { screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { PageRegistry } from '../../shell/pages';
import { fillClientSettingsMirror, resetClientSettingsMirror } from '../../state/clientSettings';
import { stubFetch } from '../../test/fakeFetch';
import { renderApp } from '../../test/renderApp';
import { AboutScreen } from '../about/AboutScreen';
import { resetAiPresetIndexStore } from '../../state/presets/aiPresetIndex';
import type { PresetListEntry } from '../../state/presets/records';
import { OnlinePresetsScreen } from './OnlinePresetsScreen';

function builtin(name: string): PresetListEntry {
  return {
    id: `b-${name}`, name, folder_name: name, folder_path: `/res/builtin/${name}`, category_id: null, category_name: null,
    cover_path: null, preview_path: null, manifest_path: null, updated_at: null, tags: [], orientation: null,
    analysis: null, sort_order: null,
  } as unknown as PresetListEntry;
}

describe('online presets screen', () => {
  beforeEach(() => {
    resetClientSettingsMirror();
    resetAiPresetIndexStore();
    localStorage.clear();
  });

  it('counts the presets it lists when the service answers no list', async () => {
    stubFetch(() => new Response('maintenance', { status: 503 }));
    const bridge = createFakeBridge();
    bridge.handle('load_client_settings', {});
    bridge.handle('scan_local_presets', { preset_dir: '', store_path: '', exists: false, categories: [], presets: [], warnings: [] });
    bridge.handle('scan_builtin_presets', {
      preset_dir: '/res/builtin', store_path: '', exists: true, categories: [], warnings: [],
      presets: [builtin('青禾粗体字幕'), builtin('青禾细体字幕')],
    });
    bridge.handle('scan_online_preset_cache', {});
    bridge.handle('load_local_favorite_preset_index', { presets: [] });
    bridge.handle('load_local_ai_preset_index', { schema_version: 2, enabled_preset_ids: [], presets: [] });
    await fillClientSettingsMirror(bridge);
    const registry = new PageRegistry();
    registry.register('discover', OnlinePresetsScreen);
    registry.register('about', AboutScreen);
    renderApp(bridge, registry);

    const list = await screen.findByRole('region', { name: '在线预设列表' });
    await within(list).findByRole('listitem', { name: '青禾细体字幕' });
    expect(within(list).getAllByRole('listitem')).toHaveLength(2);
    expect(await screen.findByText('筛选 2 个')).toBeTruthy();
  });
});
