import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { PageRegistry } from '../../shell/pages';
import { fillClientSettingsMirror, resetClientSettingsMirror } from '../../state/clientSettings';
import { renderApp } from '../../test/renderApp';
import { AboutScreen } from '../about/AboutScreen';
import { LocalPresetsScreen, resetLocalPresetsScreen } from './LocalPresetsScreen';
import type { PresetListEntry, PresetScanReply } from '../../state/presets/records';
import { resetAiPresetIndexStore } from '../../state/presets/aiPresetIndex';
import { currentFavorites, resetFavoritesStore } from '../../state/presets/favorites';
import { HotTemplatesScreen } from '../hotTemplates/HotTemplatesScreen';
import { VideoTemplatesScreen } from '../videoTemplates/VideoTemplatesScreen';

function entry(name: string, extra: Partial<PresetListEntry> = {}): PresetListEntry {
  return {
    id: `id-${name}`, name, folder_name: name, folder_path: `/jy/Presets/${name}`, category_id: null, category_name: null,
    cover_path: null, preview_path: null, manifest_path: null, updated_at: 1700000000, tags: [], orientation: null,
    analysis: { slot_count: 2, slot_max_chars: [4, 6] }, sort_order: null, ...extra,
  };
}

function reply(presets: PresetListEntry[], extra: Partial<PresetScanReply> = {}): PresetScanReply {
  return { preset_dir: '/jy/Presets', store_path: '/jy/Presets/CombinationPresetVirtualStore.json', exists: true,
    categories: [], presets, warnings: [], ...extra };
}

async function setup(settings: Record<string, string> = {}, first?: PresetScanReply, withTemplateScreens = false) {
  const bridge = createFakeBridge();
  bridge.handle('load_client_settings', settings);
  bridge.handle('save_client_setting', (args: Record<string, unknown>) => args.value);
  const local = { current: first ?? reply([entry('字幕 B', { tags: ['口播'] }), entry('字幕 A')]) };
  bridge.handle('scan_local_presets', () => local.current);
  bridge.handle('scan_builtin_presets', reply([entry('qinghe-bold', { name: '青禾粗体字幕', tags: ['粗体'] })], { store_path: '' }));
  await fillClientSettingsMirror(bridge);
  const registry = new PageRegistry();
  registry.register('local', LocalPresetsScreen);
  registry.register('about', AboutScreen);
  if (withTemplateScreens) {
    registry.register('hotTemplates', HotTemplatesScreen);
    registry.register('videoTemplates', VideoTemplatesScreen);
  }
  renderApp(bridge, registry);
  return { bridge, local };
}

describe('local presets screen', () => {
  beforeEach(() => {
    resetLocalPresetsScreen();
    resetClientSettingsMirror();
    resetAiPresetIndexStore();
    resetFavoritesStore();
    localStorage.clear();
  });

  it('lists JianyingPro\'s folder only; the filter offers its presets\' tags, and the count follows filter and search', async () => {
    const user = userEvent.setup();
    await setup({}, reply([
      entry('字幕 B', { tags: ['口播'] }),
      entry('字幕 A', { analysis: { slot_count: 2, slot_max_chars: [4, 6], style_tags: ['字幕预设', '短字幕'] } }),
      entry('字幕 C', { analysis: { slot_count: 1, slot_max_chars: [9], style_tags: ['字幕预设', '有动画'] } }),
    ]));
    await screen.findByText('本地 3 个');
    const local = screen.getByRole('region', { name: '剪映预设' });
    const names = () => within(local).queryAllByRole('heading', { level: 3 }).map((h) => h.textContent);
    expect(names()).toEqual(['字幕 B', '字幕 A', '字幕 C']);
    // The built-in presets are on 在线预设, not beside the user's own.
    expect(screen.queryByText('青禾粗体字幕')).toBeNull();
    expect(screen.queryByRole('region', { name: '内置预设' })).toBeNull();
    await user.selectOptions(screen.getByRole('combobox', { name: '排序' }), 'name');
    expect(names()).toEqual(['字幕 A', '字幕 B', '字幕 C']);

    await user.click(screen.getByRole('button', { name: '筛选' }));
    const drawer = screen.getByRole('dialog', { name: '筛选' });
    const chips = within(drawer).getByRole('group', { name: '标签' });
    // A preset's own tags, else what its analysis found; no chip of another list.
    expect(within(chips).getAllByRole('button').map((b) => b.textContent)).toEqual(['短字幕', '口播', '有动画', '字幕预设']);
    await user.click(within(chips).getByRole('button', { name: '口播' }));
    // Nothing changes before 确定.
    expect(names()).toEqual(['字幕 A', '字幕 B', '字幕 C']);
    await user.click(within(drawer).getByRole('button', { name: '确定' }));
    expect(names()).toEqual(['字幕 B']);
    expect(screen.getByText('本地 1 个')).toBeTruthy();
    expect(screen.getByRole('button', { name: '筛选' }).getAttribute('aria-pressed')).toBe('true');

    await user.click(screen.getByRole('button', { name: '筛选' }));
    await user.click(within(screen.getByRole('group', { name: '标签' })).getByRole('button', { name: '有动画' }));
    await user.click(screen.getByRole('button', { name: '确定' }));
    expect(names()).toEqual(['字幕 B', '字幕 C']);
    await user.type(screen.getByRole('searchbox', { name: '搜索' }), '动画{Enter}');
    expect(names()).toEqual(['字幕 C']);
    expect(screen.getByText('本地 1 个')).toBeTruthy();
    await user.type(screen.getByRole('searchbox', { name: '搜索' }), '{Escape}');

    await user.click(screen.getByRole('button', { name: '筛选' }));
    await user.click(screen.getByRole('button', { name: '重置' }));
    await user.click(screen.getByRole('button', { name: '确定' }));
    expect(screen.getByText('本地 3 个')).toBeTruthy();
    expect(screen.getByRole('button', { name: '筛选' }).getAttribute('aria-pressed')).toBe('false');
  });

  it('counts what the title-bar search leaves, and a search the built-in presets would match finds none here', async () => {
    const user = userEvent.setup();
    await setup();
    await screen.findByText('本地 2 个');
    await user.type(screen.getByRole('searchbox', { name: '搜索' }), '粗体{Enter}');
    await screen.findByText('本地 0 个');
    expect(screen.getByText('暂无预设，换个筛选或重新扫描试试。')).toBeTruthy();
    expect(screen.queryByText('青禾粗体字幕')).toBeNull();
    await user.clear(screen.getByRole('searchbox', { name: '搜索' }));
    await user.type(screen.getByRole('searchbox', { name: '搜索' }), '字幕 B{Enter}');
    await screen.findByText('本地 1 个');
  });

  it.each([
    ['口播', ['字幕 B']],
    ['字幕 a', ['字幕 A']],
    ['我的组合', ['字幕 A']],
    ['没有', []],
  ])('filters by the title-bar search %s', async (query, shown) => {
    const user = userEvent.setup();
    await setup({}, reply([entry('字幕 B', { tags: ['口播'] }), entry('字幕 A', { category_name: '我的组合' })]));
    await screen.findByText('本地 2 个');
    await user.type(screen.getByRole('searchbox', { name: '搜索' }), `${query}{Enter}`);
    const local = screen.getByRole('region', { name: '剪映预设' });
    expect(within(local).queryAllByRole('heading', { level: 3 }).map((h) => h.textContent)).toEqual(shown);
  });

  it('rescans only the local folder when shown again', async () => {
    const { bridge } = await setup();
    await screen.findByText('本地 2 个');
    await userEvent.click(screen.getByRole('button', { name: '更新' }));
    await userEvent.click(screen.getByRole('button', { name: '本地预设' }));
    await waitFor(() => expect(bridge.callsOf('scan_local_presets').length).toBe(2));
    expect(bridge.callsOf('scan_builtin_presets').length).toBe(1);
  });

  it('saves the preset folder the first scan found below the chosen one', async () => {
    const { bridge } = await setup({ 'korrindo.customPresetDir': '/jy/User Data' },
      reply([], { preset_dir: '/jy/User Data/Presets/Combination/Presets' }));
    await waitFor(() =>
      expect(bridge.callsOf('save_client_setting')).toEqual([
        { key: 'korrindo.customPresetDir', value: '/jy/User Data/Presets/Combination/Presets', onlyIfMissing: false },
      ]),
    );
    expect(bridge.callsOf('scan_local_presets')[0]).toEqual({ customDir: '/jy/User Data' });
  });

  it('shows the scan warnings until dismissed', async () => {
    await setup({}, reply([], { warnings: ['剪映官方分类索引解析失败，暂时只展示本地文件夹。'] }));
    await userEvent.click(await screen.findByRole('button', { name: '关闭提醒' }));
    expect(screen.queryByText('剪映官方分类索引解析失败，暂时只展示本地文件夹。')).toBeNull();
  });

  it('imports the picked paths and reports the count', async () => {
    const { bridge } = await setup();
    bridge.handle('plugin:dialog|open', ['/picks/a.zip', '  ', '/picks/b']);
    bridge.handle('install_imported_presets', [
      { source_path: '/picks/a.zip', ok: true, message: '安装完成，重启剪映后生效。', target_path: '/jy/Presets/a' },
      { source_path: '/picks/b', ok: false, message: '未找到可安装的预设目录，需包含 preset_draft。', target_path: null },
    ]);
    await screen.findByText('本地 2 个');
    await userEvent.click(screen.getByRole('button', { name: '导入预设' }));
    await screen.findByText('已导入 1 个预设。');
    expect(bridge.callsOf('install_imported_presets')).toEqual([{ paths: ['/picks/a.zip', '/picks/b'], customDir: null }]);
    expect(within(screen.getByRole('list', { name: '导入结果' })).getByText(/未找到可安装的预设目录/)).toBeTruthy();
  });

  it('searches, sorts like the shared grid, and previews a preset that has a preview', async () => {
    await setup({}, reply([
      entry('旅行 字幕', { updated_at: 1700000100, preview_path: '/jy/Presets/旅行 字幕/旅行 字幕.mp4' }),
      entry('美食 字幕', { updated_at: 1700000300, tags: ['旅行'] }),
      entry('口播 标题', { updated_at: 1700000200 }),
    ]));
    const local = await screen.findByRole('region', { name: '剪映预设' });
    const names = () => within(local).getAllByRole('heading', { level: 3 }).map((h) => h.textContent);
    await waitFor(() => expect(names()).toHaveLength(3));
    expect(within(screen.getByRole('combobox', { name: '排序' })).getAllByRole('option').map((o) => o.textContent))
      .toEqual(['推荐排序', '热门下载', '最新上线', '按名称']);
    expect(names()).toEqual(['旅行 字幕', '美食 字幕', '口播 标题']);
    await userEvent.selectOptions(screen.getByRole('combobox', { name: '排序' }), 'name');
    expect(names()).toEqual(['口播 标题', '旅行 字幕', '美食 字幕']);
    // The title bar's query matches names and tags; Escape clears it.
    const search = screen.getByRole('searchbox', { name: '搜索' });
    await userEvent.type(search, '旅行{Enter}');
    expect(names()).toEqual(['旅行 字幕', '美食 字幕']);
    await userEvent.type(search, '{Escape}');
    expect(names()).toHaveLength(3);

    const card = within(local).getByRole('listitem', { name: '旅行 字幕' });
    expect(within(local).queryByRole('button', { name: '放大预览：美食 字幕' })).toBeNull();
    await userEvent.click(within(card).getByRole('button', { name: '播放预览：旅行 字幕' }));
    expect(card.querySelector('video')?.getAttribute('src')).toBe('fake-asset://' + encodeURIComponent('/jy/Presets/旅行 字幕/旅行 字幕.mp4'));
    await userEvent.click(within(card).getByRole('button', { name: '放大预览：旅行 字幕' }));
    expect(card.querySelector('video')).toBeNull();
    expect(await screen.findByRole('dialog', { name: '旅行 字幕' })).toBeTruthy();
  });

  it('opens the context menu with the local sections and toggles the favourite', async () => {
    await setup();
    const card = await screen.findByRole('listitem', { name: '字幕 A' });
    await userEvent.pointer({ keys: '[MouseRight]', target: card });
    const menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((item) => item.textContent)).toEqual([
      '名称字幕 A', '添加到收藏', '添加为重点字幕预设', '保存为爆款模板', '保存为 AI 模板',
    ]);
    await userEvent.click(within(menu).getByRole('menuitem', { name: '添加到收藏' }));
    // It joins the one favourite index that 我的收藏 lists (the older id list is never written),
    // and the card's star shows it.
    await screen.findByText('已添加到收藏。');
    expect(currentFavorites().index.presets.map((entry) => entry.preset_id)).toEqual(['local:id-字幕 A']);
    expect(localStorage.getItem('korrindo.favoritePresets')).toBeNull();
    expect(within(card).getByRole('button', { name: '取消收藏' }).getAttribute('aria-pressed')).toBe('true');
    await userEvent.click(within(card).getByRole('button', { name: '取消收藏' }));
    expect(currentFavorites().index.presets).toEqual([]);
  });

  it.each([
    [{ slot_count: 2, slot_max_chars: [4, 6] }, [], '已添加 1 个重点字幕预设。', 1],
    [{ slot_count: 2, slot_max_chars: [4, 6] }, ['封面缺失', '预览缺失'], '已添加为重点字幕预设。提示：封面缺失；预览缺失', 1],
    [{ slot_count: 0, slot_max_chars: [] }, [], '该预设未检测到可替换文字槽，不能添加为重点字幕预设。', 0],
    [{ slot_count: 1, slot_max_chars: [] }, [], '该预设未检测到文字槽字数上限，不能添加为重点字幕预设。', 0],
  ])('adds a local preset through the key-subtitle import only when its copy has limited slots (%j %j)', async (analysis, warnings, text, saves) => {
    const { bridge } = await setup();
    bridge.handle('import_local_ai_presets', (args: Record<string, unknown>) => [
      { source_path: (args.paths as string[])[0], ok: true, folder_name: '字幕 A', preset_path: '/data/ai-presets/字幕 A', warnings, analysis },
    ]);
    bridge.handle('load_local_ai_preset_index', {});
    bridge.handle('save_local_ai_preset_index', null);
    const card = await screen.findByRole('listitem', { name: '字幕 A' });
    await userEvent.pointer({ keys: '[MouseRight]', target: card });
    await userEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: '添加为重点字幕预设' }));
    await screen.findByText(text);
    // A failure of every result is the error line; a success the notice.
    expect(screen.getByText(text).closest('[role]')?.getAttribute('role')).toBe(saves ? 'status' : 'alert');
    expect(bridge.callsOf('import_local_ai_presets')).toEqual([{ paths: ['/jy/Presets/字幕 A'], customDir: null }]);
    expect(bridge.callsOf('cache_local_preset_as_ai_preset')).toEqual([]);
    const saved = bridge.callsOf('save_local_ai_preset_index') as { index: { enabled_preset_ids: string[]; presets: { preset_path: string }[] } }[];
    expect(saved).toHaveLength(saves);
    if (saves) {
      expect(saved[0].index.enabled_preset_ids).toEqual(['local:id-字幕 A']);
      expect(saved[0].index.presets[0].preset_path).toBe('/data/ai-presets/字幕 A');
      await userEvent.pointer({ keys: '[MouseRight]', target: card });
      expect(within(screen.getByRole('menu')).getByRole('menuitem', { name: '已是重点字幕预设' })).toBeTruthy();
    }
  });

  it('says the native slot refusal in its own words, and a later success does not keep the error', async () => {
    const { bridge } = await setup();
    let refuse = true;
    bridge.handle('import_local_ai_presets', (args: Record<string, unknown>) => [
      refuse
        ? { source_path: (args.paths as string[])[0], ok: false, message: '该预设没有可用的文字槽和字数限制，无法作为重点字幕导入。' }
        : { source_path: (args.paths as string[])[0], ok: true, folder_name: '字幕 B', preset_path: '/data/ai-presets/字幕 B', warnings: [], analysis: { slot_count: 1, slot_max_chars: [8] } },
    ]);
    bridge.handle('load_local_ai_preset_index', {});
    bridge.handle('save_local_ai_preset_index', null);
    const add = async (name: string) => {
      await userEvent.pointer({ keys: '[MouseRight]', target: await screen.findByRole('listitem', { name }) });
      await userEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: '添加为重点字幕预设' }));
    };
    await add('字幕 A');
    const refusal = '该预设未检测到可替换文字槽，不能添加为重点字幕预设。';
    expect((await screen.findByText(refusal)).closest('[role]')?.getAttribute('role')).toBe('alert');
    refuse = false;
    await add('字幕 B');
    await screen.findByText('已添加 1 个重点字幕预设。');
    expect(screen.queryByText(refusal)).toBeNull();
  });

  it.each([
    ['replica', '系统已完成分析并识别为复刻模板，可以现在前往查看。'],
    ['standard', '系统已完成分析并识别为通用模板，可以现在前往查看。'],
  ])('saves a local preset as an AI template of kind %s and says what it was recognised as', async (kind, text) => {
    const { bridge } = await setup();
    bridge.handle('save_local_preset_as_video_template', { slug: 's', template_kind: kind, import_warnings: ['缺少封面'] });
    await userEvent.pointer({ keys: '[MouseRight]', target: await screen.findByRole('listitem', { name: '字幕 A' }) });
    await userEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: '保存为 AI 模板' }));
    const dialog = await screen.findByRole('dialog', { name: '已保存为 AI 模板' });
    expect(within(dialog).getByText(text)).toBeTruthy();
    expect(within(dialog).getByText('模板已保存，以下问题请留意')).toBeTruthy();
    expect(within(dialog).getByText('缺少封面')).toBeTruthy();
    expect(bridge.callsOf('save_local_preset_as_video_template')).toEqual([{ presetDir: '/jy/Presets/字幕 A', templateName: '字幕 A' }]);
  });

  it('replaces a library template of the same name only when the user says so', async () => {
    const { bridge } = await setup();
    const refusal = '模板库中已有同名模板：字幕 A。导入会替换它，请确认后再导入。';
    bridge.handle('save_local_preset_as_video_template', (args: Record<string, unknown>) => {
      if (!args.replaceExisting) throw refusal;
      return { slug: 's', template_kind: 'standard', import_warnings: [] };
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const save = async () => {
      await userEvent.pointer({ keys: '[MouseRight]', target: await screen.findByRole('listitem', { name: '字幕 A' }) });
      await userEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: '保存为 AI 模板' }));
    };
    await save();
    await waitFor(() => expect(confirm).toHaveBeenCalledTimes(1));
    expect(confirm.mock.calls[0][0]).toContain(refusal);
    expect(bridge.callsOf('save_local_preset_as_video_template')).toHaveLength(1);
    confirm.mockReturnValue(true);
    await save();
    await screen.findByRole('dialog', { name: '已保存为 AI 模板' });
    expect(bridge.callsOf('save_local_preset_as_video_template')[2]).toEqual({
      presetDir: '/jy/Presets/字幕 A', templateName: '字幕 A', replaceExisting: true,
    });
    confirm.mockRestore();
  });

  it.each([
    ['保存为爆款模板', 'save_local_preset_as_hot_template', '已保存为爆款模板', 'list_local_hot_templates'],
    ['保存为 AI 模板', 'save_local_preset_as_video_template', '已保存为 AI 模板', 'list_local_video_templates'],
  ])('"前往查看" after %s opens the local tab of the template screen', async (action, command, title, listCommand) => {
    const { bridge } = await setup({}, undefined, true);
    bridge.handle(command, { slug: 's', template_kind: 'standard', import_warnings: [] });
    bridge.handle(listCommand, { templates: [{ slug: 's', name: '字幕 A' }] });
    bridge.handle('scan_hot_template_cache', {});
    bridge.handle('scan_video_template_cache', {});
    await userEvent.click(screen.getByRole('button', { name: '本地预设' }));
    await userEvent.pointer({ keys: '[MouseRight]', target: await screen.findByRole('listitem', { name: '字幕 A' }) });
    await userEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: action }));
    const dialog = await screen.findByRole('dialog', { name: title });
    await userEvent.click(within(dialog).getByRole('button', { name: '前往查看' }));
    const tab = await screen.findByRole('tab', { name: '本地模板' });
    expect(tab.getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('tab', { name: '在线模板' }).getAttribute('aria-selected')).toBe('false');
    await waitFor(() => expect(bridge.callsOf(listCommand)).toHaveLength(1));
  });
});
