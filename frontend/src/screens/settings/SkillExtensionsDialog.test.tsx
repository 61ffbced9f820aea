import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { renderApp } from '../../test/renderApp';

const MAP = { id: 'map', skill_name: 'tarvo-map-motion-skill', title: '旅游地图动画', description: '地图素材', installed: false, version: null, install_dir: null };
const INSTALLED = { ...MAP, installed: true, version: '1.2.0', install_dir: '/data/extensions/skills/map' };

function gate<T>() {
  let open!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (open = resolve));
  return { promise, open };
}

async function openDialog(user: ReturnType<typeof userEvent.setup>) {
  const card = screen.getByText('扩展功能').closest('.card') as HTMLElement;
  await user.click(within(card).getByRole('button', { name: '管理' }));
  return screen.getByRole('dialog', { name: '扩展功能' });
}

describe('skill extensions dialog', () => {
  it('installs the chosen package for an entry, stays open while busy, and uninstalls after asking', async () => {
    const bridge = createFakeBridge();
    bridge.handle('list_skill_extensions', { extensions: [MAP], warnings: ['catalog.json 已修复'] });
    bridge.handle('plugin:dialog|open', '/home/u/map.zip');
    const installing = gate<unknown>();
    bridge.handle('install_skill_extension', () => installing.promise);
    bridge.handle('uninstall_skill_extension', { extensions: [MAP], warnings: [] });
    renderApp(bridge);
    const user = userEvent.setup();
    const dialog = await openDialog(user);
    await within(dialog).findByText('旅游地图动画');
    expect(within(dialog).getByText('catalog.json 已修复')).toBeTruthy();

    const row = dialog.querySelector('[data-extension="map"]') as HTMLElement;
    await user.click(within(row).getByRole('button', { name: '安装扩展包' }));
    await within(dialog).findByText('正在安装扩展包，请稍候…');
    expect(bridge.callsOf('install_skill_extension')).toEqual([{ zipPath: '/home/u/map.zip', expectedId: 'map' }]);
    // Busy: no close button, Escape does nothing, every button is off.
    expect(within(dialog).queryByRole('button', { name: '关闭扩展功能' })).toBeNull();
    await user.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: '扩展功能' })).toBeTruthy();
    expect(within(dialog).getAllByRole('button').every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await act(async () => installing.open({ extensions: [INSTALLED], warnings: [] }));

    const installed = dialog.querySelector('[data-extension="map"]') as HTMLElement;
    await within(installed).findByText('已安装');
    expect(within(installed).getByText('v1.2.0 · 安装信息')).toBeTruthy();
    await user.click(within(installed).getByRole('button', { name: '卸载' }));
    expect(within(installed).getByText('确认卸载“旅游地图动画”？之后可通过扩展包重新安装。')).toBeTruthy();
    await user.click(within(installed).getByRole('button', { name: '确认卸载' }));
    await waitFor(() => expect(bridge.callsOf('uninstall_skill_extension')).toEqual([{ id: 'map' }]));
    await within(dialog).findByText('未安装');
    await user.click(within(dialog).getByRole('button', { name: '关闭扩展功能' }));
    expect(screen.queryByRole('dialog', { name: '扩展功能' })).toBeNull();
  });

  it('shows a failed listing and a cancelled choice ends silently', async () => {
    const bridge = createFakeBridge();
    bridge.handle('list_skill_extensions', () => Promise.reject(new Error('扩展技能操作失败：目录损坏')));
    bridge.handle('plugin:dialog|open', null);
    renderApp(bridge);
    const user = userEvent.setup();
    const dialog = await openDialog(user);
    await within(dialog).findByText('读取扩展列表失败：扩展技能操作失败：目录损坏');
    await user.click(within(dialog).getByRole('button', { name: '安装扩展包' }));
    await waitFor(() => expect(within(dialog).queryByRole('status')).toBeNull());
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(bridge.callsOf('install_skill_extension')).toEqual([]);
  });
});
