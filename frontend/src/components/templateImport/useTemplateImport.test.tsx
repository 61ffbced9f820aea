import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { BridgeProvider } from '../../bridge';
import { createFakeBridge } from '../../bridge/fake';
import { useKeySubtitleImport } from './useTemplateImport';

function setup() {
  const bridge = createFakeBridge();
  const wrapper = ({ children }: { children: ReactNode }) => <BridgeProvider bridge={bridge}>{children}</BridgeProvider>;
  const hook = renderHook(() => useKeySubtitleImport('/jy/Combination'), { wrapper });
  return { bridge, hook };
}

describe('key-subtitle import', () => {
  it('gives only the usable presets and keeps every row for the dialog', async () => {
    const { bridge, hook } = setup();
    bridge.handle('import_local_ai_presets', [
      { source_path: '/in/a', ok: true, preset_path: '/ai/a', analysis: { slot_count: 2 } },
      { source_path: '/in/b', ok: true, preset_path: '/ai/b' },
    ]);
    let accepted: unknown[] = [];
    await act(async () => {
      accepted = await hook.result.current.submit([' "/in" ', '/in']);
    });
    expect(bridge.callsOf('import_local_ai_presets')).toEqual([{ paths: ['/in'], customDir: '/jy/Combination' }]);
    expect(accepted).toEqual([{ source_path: '/in/a', ok: true, preset_path: '/ai/a', analysis: { slot_count: 2 } }]);
    expect(hook.result.current.results.map((result) => result.ok)).toEqual([true, false]);
  });

  it('answers an empty submission and a failed call with one row', async () => {
    const { bridge, hook } = setup();
    await act(async () => {
      await hook.result.current.submit(['  ']);
    });
    expect(hook.result.current.results[0].message).toBe('没有读取到路径，请选择预设或重新拖入 ZIP、预设文件夹。');
    expect(bridge.callsOf('import_local_ai_presets')).toEqual([]);
    bridge.fail('import_local_ai_presets', '重点字幕导入任务失败：boom');
    await act(async () => {
      await hook.result.current.submit(['/x', '/y']);
    });
    expect(hook.result.current.results).toEqual([{ source_path: '/x、/y', ok: false, message: '重点字幕导入任务失败：boom' }]);
  });
});
