import { act, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../bridge/fake';
import { changeAiPresetIndex } from './presets/aiPresetIndex';
import { renderApp } from '../test/renderApp';
import { fillClientSettingsMirror, resetClientSettingsMirror } from './clientSettings';

const STORED_INDEX = { schema_version: 2, enabled_preset_ids: ['p1'], presets: [{ preset_id: 'p1', name: '重点 A' }] };

describe('runtime context push', () => {
  it('waits for both preset indexes, carries the AI preset index and follows its changes', async () => {
    resetClientSettingsMirror();
    const bridge = createFakeBridge();
    bridge.handle('load_client_settings', { 'korrindo.draftOutputDir': '/jy/drafts' });
    bridge.handle('update_agent_api_context', {});
    bridge.handle('save_agent_context_file', { agent_context_file: '/data/agent-context.json' });
    bridge.handle('save_local_ai_preset_index', {});
    bridge.handle('load_local_favorite_preset_index', { presets: [] });
    let answerIndex: (value: unknown) => void = () => undefined;
    bridge.handle('load_local_ai_preset_index', () => new Promise((resolve) => (answerIndex = resolve)));
    await fillClientSettingsMirror(bridge);
    renderApp(bridge);

    await waitFor(() => expect(bridge.callsOf('load_local_ai_preset_index')).toHaveLength(1));
    // The favourites have loaded, the AI preset index has not: nothing is pushed yet.
    await waitFor(() => expect(bridge.callsOf('load_local_favorite_preset_index')).toHaveLength(1));
    expect(bridge.callsOf('update_agent_api_context')).toEqual([]);

    await act(async () => answerIndex(STORED_INDEX));
    const pushedIndexes = () =>
      bridge.callsOf('update_agent_api_context').map((call) => (call.input as { ai_preset_index: unknown }).ai_preset_index);
    await waitFor(() => expect(pushedIndexes()).toHaveLength(1));
    expect(pushedIndexes()[0]).toMatchObject({ enabled_preset_ids: ['p1'] });
    expect((bridge.callsOf('update_agent_api_context')[0].input as { draft_output_dir: string }).draft_output_dir).toBe('/jy/drafts');

    await act(async () => {
      await changeAiPresetIndex(bridge, (index) => ({ ...index, enabled_preset_ids: [] }));
    });
    await waitFor(() => expect(pushedIndexes()).toHaveLength(2));
    expect(pushedIndexes()[1]).toMatchObject({ enabled_preset_ids: [] });
  });
});
