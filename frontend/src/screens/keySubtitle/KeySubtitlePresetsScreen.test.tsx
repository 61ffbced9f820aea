import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { renderApp } from '../../test/renderApp';
import { resetAiPresetIndexStore } from '../../state/presets/aiPresetIndex';
import './index';

afterEach(() => {
  resetAiPresetIndexStore();
  window.history.replaceState(null, '', '/');
});

describe('key-subtitle preset screen', () => {
  it('adds a scanned JianyingPro preset through the import dialog of kind subtitle', async () => {
    const bridge = createFakeBridge();
    bridge.handle('load_local_ai_preset_index', { schema_version: 2, enabled_preset_ids: [], presets: [] });
    bridge.handle('save_local_ai_preset_index', null);
    bridge.handle('scan_local_presets', {
      presets: [{ folder_path: '/jy/Combination/花字A', name: '花字A', folder_name: '花字A', id: 'a1', tags: [] }],
    });
    bridge.handle('import_local_ai_presets', (args: Record<string, unknown>) =>
      (args.paths as string[]).map((path) => ({
        source_path: path,
        ok: true,
        folder_name: '花字A',
        preset_path: '/data/ai-presets/花字A',
        warnings: ['封面缺失'],
        analysis: { slot_count: 1, slot_max_chars: [10] },
      })),
    );
    window.history.replaceState(null, '', '/#ai-presets/all');
    renderApp(bridge);
    const user = userEvent.setup();

    await screen.findByText('还没有重点字幕预设，可添加剪映本地预设，或安装推荐预设。');
    await user.click(screen.getAllByRole('button', { name: '添加预设' })[0]);
    const dialog = await screen.findByRole('dialog', { name: '添加重点字幕预设' });
    // The folder picker is not involved: the dialog lists the scan.
    await within(dialog).findByRole('option', { name: '花字A' });
    await user.click(within(dialog).getByRole('button', { name: '加载解析' }));

    await within(dialog).findByText('成功 1 个 · 失败 0 个 · 有提示 1 个');
    expect(bridge.callsOf('import_local_ai_presets')).toEqual([{ paths: ['/jy/Combination/花字A'], customDir: null }]);
    expect(bridge.callsOf('cache_local_preset_as_ai_preset')).toEqual([]);
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([]);
    expect(screen.getByText('已添加 1 个重点字幕预设。')).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: '完成' }));
    await waitFor(() => expect(screen.getByRole('listitem', { name: '花字A' })).toBeTruthy());
    const saved = bridge.callsOf('save_local_ai_preset_index').at(-1)?.index as { enabled_preset_ids: string[] };
    expect(saved.enabled_preset_ids).toEqual(['local:a1']);

    // Only the user's own preset is there: 推荐预设 offers the themes, not a reinstall.
    await user.click(screen.getAllByRole('button', { name: '推荐预设' })[0]);
    expect(screen.queryByText('推荐预设已经下载过，重新安装会再次请求并下载预设包。')).toBeNull();
    expect(await screen.findByRole('group', { name: '字体主题' })).toBeTruthy();
  });

  it('asks before installing the recommended presets again', async () => {
    const bridge = createFakeBridge();
    const entry = { preset_id: 'online:1', name: '标准黑 1', preset_path: '/data/ai-presets/hei-1', tags: ['AI适配标准黑'],
      slot_count: 1, slot_max_chars: [8], favorite_group_ids: [] };
    bridge.handle('load_local_ai_preset_index', { schema_version: 2, enabled_preset_ids: ['online:1'], presets: [entry] });
    window.history.replaceState(null, '', '/#ai-presets/all');
    renderApp(bridge);
    const user = userEvent.setup();
    await screen.findByRole('listitem', { name: '标准黑 1' });
    await user.click(screen.getAllByRole('button', { name: '推荐预设' })[0]);
    expect(await screen.findByText('推荐预设已经下载过，重新安装会再次请求并下载预设包。')).toBeTruthy();
  });
});
