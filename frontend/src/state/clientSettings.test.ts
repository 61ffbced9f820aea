import { beforeEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../bridge/fake';
import { clientSettingsWarning, fillClientSettingsMirror, readMirroredSetting, resetClientSettingsMirror } from './clientSettings';

describe('filling the settings mirror', () => {
  beforeEach(() => {
    resetClientSettingsMirror();
    localStorage.clear();
  });

  it.each([
    [{ 'korrindo.draftOutputDir': '/d' }, ''],
    [
      { 'korrindo.draftOutputDir': '/d', warnings: ['设置 korrindo.thirdPartyApis 的值和备份均无法读取，已跳过。请重新保存该设置。'] },
      '设置 korrindo.thirdPartyApis 的值和备份均无法读取，已跳过。请重新保存该设置。',
    ],
    [{ 'korrindo.draftOutputDir': '/d', warnings: ['一', 2, '', '二'] }, '一\n二'],
  ])('names the rows the store could not read (%j)', async (reply, warning) => {
    const bridge = createFakeBridge();
    bridge.handle('load_client_settings', reply);
    bridge.handle('save_client_setting', (args: Record<string, unknown>) => args.value);
    await fillClientSettingsMirror(bridge);
    expect(readMirroredSetting('korrindo.draftOutputDir')).toBe('/d');
    expect(clientSettingsWarning()).toBe(warning);
  });
});
