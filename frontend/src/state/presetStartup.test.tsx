import { screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../bridge/fake';
import { renderApp } from '../test/renderApp';
import { fillClientSettingsMirror, resetClientSettingsMirror } from './clientSettings';

const ROOT = '/jy/User Data';
const FOUND = '/jy/User Data/Presets/Combination/Presets';

function scan(presetDir: string, warnings: string[] = []) {
  return { preset_dir: presetDir, store_path: `${presetDir}/CombinationPresetVirtualStore.json`, exists: true, categories: [], presets: [], warnings };
}

async function start(settings: Record<string, string>, scanReply: (customDir: unknown) => unknown) {
  resetClientSettingsMirror();
  const bridge = createFakeBridge();
  bridge.handle('load_client_settings', settings);
  bridge.handle('save_client_setting', (args: Record<string, unknown>) => args.value);
  bridge.handle('scan_local_presets', (args: Record<string, unknown>) => scanReply(args.customDir));
  bridge.handle('save_agent_context_file', { agent_context_file: '/data/agent-context.json' });
  await fillClientSettingsMirror(bridge);
  // Neither preset screen is registered: the shell scans on its own.
  renderApp(bridge);
  return bridge;
}

const lastPresetDir = (bridge: ReturnType<typeof createFakeBridge>) =>
  (bridge.callsOf('save_agent_context_file').at(-1)?.input as { preset_dir?: string } | undefined)?.preset_dir;

describe('presets at start', () => {
  it('warns of a broken JianyingPro index without a preset screen, and loads both indexes', async () => {
    const bridge = await start({}, () => scan('/jy/Presets', ['CombinationPresetVirtualStore.json 解析失败：expected value']));
    expect(await screen.findByText('CombinationPresetVirtualStore.json 解析失败：expected value')).toBeTruthy();
    expect(bridge.callsOf('scan_builtin_presets')).toHaveLength(1);
    expect(bridge.callsOf('scan_online_preset_cache')).toHaveLength(1);
    expect(bridge.callsOf('load_local_favorite_preset_index')).toHaveLength(1);
    expect(bridge.callsOf('load_local_ai_preset_index')).toHaveLength(1);
    // The agent is told the folder the scan found.
    await waitFor(() => expect(lastPresetDir(bridge)).toBe('/jy/Presets'));
  });

  it('saves the preset folder found below a configured root and tells the agent that folder', async () => {
    const bridge = await start({ 'korrindo.customPresetDir': ROOT }, () => scan(FOUND));
    await waitFor(() =>
      expect(bridge.callsOf('save_client_setting')).toEqual([
        { key: 'korrindo.customPresetDir', value: FOUND, onlyIfMissing: false },
      ]),
    );
    expect(bridge.callsOf('scan_local_presets')[0]).toEqual({ customDir: ROOT });
    await waitFor(() => expect(lastPresetDir(bridge)).toBe(FOUND));
    expect(localStorage.getItem('korrindo.customPresetDir')).toBe(FOUND);
  });

  it('keeps a folder the scan did not find, and shows a failed scan as the error', async () => {
    const bridge = await start({ 'korrindo.customPresetDir': '/gone' }, () => {
      throw '读取剪映预设目录失败：Permission denied';
    });
    expect((await screen.findByRole('alert')).textContent).toBe('读取剪映预设目录失败：Permission denied');
    expect(bridge.callsOf('save_client_setting')).toEqual([]);
    await waitFor(() => expect(lastPresetDir(bridge)).toBe('/gone'));
  });
});
