import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { PageRegistry } from '../../shell/pages';
import { fillClientSettingsMirror, resetClientSettingsMirror } from '../../state/clientSettings';
import { stubFetch } from '../../test/fakeFetch';
import { renderApp } from '../../test/renderApp';
import { AboutScreen } from '../about/AboutScreen';
import { resetAiPresetIndexStore } from '../../state/presets/aiPresetIndex';
import { resetFavoritesStore } from '../../state/presets/favorites';
import type { PresetListEntry, PresetScanReply } from '../../state/presets/records';
import { resetPresetScans } from '../../state/presetScans';
import { OnlinePresetsScreen, resetOnlinePresetsScreen } from './OnlinePresetsScreen';

function builtin(name: string, extra: Partial<PresetListEntry> = {}): PresetListEntry {
  return {
    id: `b-${name}`, name, folder_name: name, folder_path: `/res/builtin/${name}`, category_id: null, category_name: null,
    cover_path: null, preview_path: null, manifest_path: null, updated_at: null, tags: [], orientation: null,
    analysis: null, sort_order: null, ...extra,
  } as unknown as PresetListEntry;
}

function scan(presets: PresetListEntry[], extra: Partial<PresetScanReply> = {}): PresetScanReply {
  return { preset_dir: '/jy/Presets', store_path: '', exists: true, categories: [], presets, warnings: [], ...extra };
}

async function setup(jianying: PresetListEntry[] = []) {
  stubFetch(() => new Response('maintenance', { status: 503 }));
  const bridge = createFakeBridge();
  bridge.handle('load_client_settings', {});
  bridge.handle('save_client_setting', (args: Record<string, unknown>) => args.value);
  const local = { current: scan(jianying) };
  bridge.handle('scan_local_presets', () => local.current);
  bridge.handle('scan_builtin_presets', scan([builtin('青禾粗体字幕'), builtin('青禾细体字幕')], { preset_dir: '/res/builtin' }));
  bridge.handle('scan_online_preset_cache', {});
  bridge.handle('load_local_favorite_preset_index', { presets: [] });
  bridge.handle('load_local_ai_preset_index', { schema_version: 2, enabled_preset_ids: [], presets: [] });
  bridge.handle('save_local_ai_preset_index', null);
  await fillClientSettingsMirror(bridge);
  const registry = new PageRegistry();
  registry.register('discover', OnlinePresetsScreen);
  registry.register('about', AboutScreen);
  renderApp(bridge, registry);
  const list = await screen.findByRole('region', { name: '在线预设列表' });
  await within(list).findByRole('listitem', { name: '青禾细体字幕' });
  return { bridge, local, list };
}

describe('online presets screen', () => {
  beforeEach(() => {
    resetClientSettingsMirror();
    resetAiPresetIndexStore();
    resetFavoritesStore();
    resetPresetScans();
    resetOnlinePresetsScreen();
    localStorage.clear();
  });

  it('says that the service gave no list, keeps the shipped presets and asks again on 重试', async () => {
    const { list } = await setup();
    expect(within(list).getAllByRole('listitem')).toHaveLength(2);
    expect(await screen.findByText('筛选 2 个')).toBeTruthy();
    await screen.findByText('预设加载失败，请检查网络后重试。');
    stubFetch(() =>
      Response.json({ presets: [{ id: 'p1', slug: 'online-one', name: '在线一号' }], pagination: { page: 1, page_size: 50, total: 1 } }),
    );
    await userEvent.click(screen.getByRole('button', { name: '重试' }));
    await within(list).findByRole('listitem', { name: '在线一号' });
    expect(screen.queryByText('预设加载失败，请检查网络后重试。')).toBeNull();
  });

  it('installs a built-in preset into JianyingPro, says where to see it and marks it installed after the rescan', async () => {
    const { bridge, local, list } = await setup();
    bridge.handle('install_builtin_preset', () => {
      local.current = scan([builtin('青禾粗体字幕', { id: 'jy-copy', folder_path: '/jy/Presets/青禾粗体字幕' })]);
      return { installed: true, message: '安装完成，重启剪映后生效。', target_path: '/jy/Presets/青禾粗体字幕', cache_path: null, backup_path: null };
    });
    const card = within(list).getByRole('listitem', { name: '青禾粗体字幕' });
    await userEvent.click(within(card).getByRole('button', { name: '安装' }));
    await screen.findByText('安装完成，点击左侧「重启/打开剪映」才能在剪映中看到。');
    // The folder the scan found, though the settings name none.
    expect(bridge.callsOf('install_builtin_preset')).toEqual([{ folderName: '青禾粗体字幕', customDir: '/jy/Presets' }]);
    const installed = await within(card).findByRole('button', { name: '已安装' });
    expect((installed as HTMLButtonElement).disabled).toBe(true);
    expect((within(list).getByRole('listitem', { name: '青禾细体字幕' }).querySelector('.preset-actions .primary') as HTMLButtonElement).textContent).toBe('安装');
  });

  it('shows a failed built-in install as the error', async () => {
    const { bridge, list } = await setup();
    bridge.fail('install_builtin_preset', '未检测到剪映组合预设目录，请先在设置中填写剪映预设目录。');
    await userEvent.click(within(within(list).getByRole('listitem', { name: '青禾粗体字幕' })).getByRole('button', { name: '安装' }));
    expect(await screen.findByText('未检测到剪映组合预设目录，请先在设置中填写剪映预设目录。')).toBeTruthy();
  });

  it('offers a built-in preset\'s menu without the template saves of a local one', async () => {
    const { list } = await setup();
    await userEvent.pointer({ keys: '[MouseRight]', target: within(list).getByRole('listitem', { name: '青禾粗体字幕' }) });
    expect(within(screen.getByRole('menu')).getAllByRole('menuitem').map((item) => item.textContent)).toEqual([
      '名称青禾粗体字幕', '添加到收藏', '添加为重点字幕预设',
    ]);
  });

  it.each([
    [{ slot_count: 2, slot_max_chars: [4, 6] }, '已添加为重点字幕预设。', 1],
    [{ slot_count: 0, slot_max_chars: [] }, '该预设未检测到可替换文字槽，不能添加为重点字幕预设。', 0],
  ])('adds a built-in preset from its own folder without a copy (%j)', async (analysis, notice, saves) => {
    const { bridge, list } = await setup();
    bridge.handle('analyze_ai_preset_from_dir', analysis);
    await waitFor(() => expect(bridge.callsOf('load_local_ai_preset_index').length).toBeGreaterThan(0));
    const before = bridge.callsOf('save_local_ai_preset_index').length;
    await userEvent.pointer({ keys: '[MouseRight]', target: within(list).getByRole('listitem', { name: '青禾粗体字幕' }) });
    await userEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: '添加为重点字幕预设' }));
    await screen.findByText(notice);
    expect(bridge.callsOf('analyze_ai_preset_from_dir')).toEqual([{ presetDir: '/res/builtin/青禾粗体字幕', presetName: '青禾粗体字幕' }]);
    expect(bridge.callsOf('cache_local_preset_as_ai_preset')).toEqual([]);
    expect(bridge.callsOf('save_local_ai_preset_index').length - before).toBe(saves);
  });
});
