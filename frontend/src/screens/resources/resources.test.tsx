import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { createFakeBridge, type FakeBridge } from '../../bridge/fake';
import { AppProviders } from '../../state/AppProviders';
import { BgmDialog } from './BgmDialog';
import { bgmPill, droppedPaths, formatPlayTime, packagingPill, type BgmLibrary, type PackagingLibrary } from './library';
import { PackagingDialog } from './PackagingDialog';

const music = (over: Partial<BgmLibrary> = {}): BgmLibrary => ({
  items: [],
  resource_packages: [
    { package_id: 'bgm:builtin:default-v1', name: 'Tarvo 默认音乐', source_type: 'builtin', enabled: true, resources: [{ bgm_ref: 'b:1', name: '晨光' }] },
    { package_id: 'bgm:user:1', name: '我的预设', source_type: 'user', enabled: true, resources: [{ bgm_ref: 'u:1', name: '雨' }] },
  ],
  ...over,
});

const packaging = (enabled: boolean): PackagingLibrary => ({
  packages: [
    {
      package_id: 'packaging:builtin:default-v1',
      name: 'Tarvo 默认包装资源',
      source_type: 'builtin',
      enabled,
      counts: { sticker: 1, sound: 2 },
      resources: [
        { resource_ref: 'p:sticker:s1', kind: 'sticker', name: '星星', enabled: true },
        { resource_ref: 'p:sound:a1', kind: 'sound', name: '叮', enabled: false },
      ],
    },
  ],
});

function renderDialog(bridge: FakeBridge, dialog: 'bgm' | 'packaging') {
  render(
    <AppProviders bridge={bridge}>
      {dialog === 'bgm' ? <BgmDialog onClose={() => {}} /> : <PackagingDialog onClose={() => {}} />}
    </AppProviders>,
  );
  return userEvent.setup();
}

describe('resource pills', () => {
  it.each([
    ['not loaded', null, '管理', false],
    ['music of enabled packages and user files', music({ items: [{ bgm_id: 'x', name: 'a', file_name: 'a', file_path: '/a' }] }), '3 首', true],
    ['every package off, no user music', music({ resource_packages: music().resource_packages.map((p) => ({ ...p, enabled: false })) }), '已停用', false],
    ['empty library', { items: [], resource_packages: [] }, '管理', false],
  ])('music: %s', (_name, library, text, ok) => {
    expect(bgmPill(library)).toEqual({ text, ok });
  });

  it('packaging counts packages and is ok while one is on', () => {
    expect(packagingPill(packaging(true))).toEqual({ text: '1 个包', ok: true });
    expect(packagingPill(packaging(false))).toEqual({ text: '1 个包', ok: false });
    expect(packagingPill({ packages: [] })).toEqual({ text: '管理', ok: false });
  });

  it('formats play times and reads dropped file paths', () => {
    expect([formatPlayTime(0), formatPlayTime(65.9), formatPlayTime(-1), formatPlayTime(Number.NaN)]).toEqual(['0:00', '1:05', '0:00', '0:00']);
    const data = { getData: () => 'file:///home/u/a%20b.mp3\r\n# comment\nhttps://x/y.mp3\nfile:///tmp/%E9%9B%A8.wav' };
    expect(droppedPaths(data)).toEqual(['/home/u/a b.mp3', '/tmp/雨.wav']);
  });
});

describe('music dialog', () => {
  it('lists packages, offers delete only for user packages and switches one off', async () => {
    const bridge = createFakeBridge();
    bridge.handle('list_user_bgm_library', music());
    bridge.handle('list_bgm_preset_candidates', { presets: [{ folder_path: '/p/礼盒', name: '礼盒', folder_name: '礼盒' }] });
    bridge.handle('set_bgm_resource_package_enabled', (args: Record<string, unknown>) =>
      music({ resource_packages: music().resource_packages.map((p) => (p.package_id === args.packageId ? { ...p, enabled: false } : p)) }),
    );
    const user = renderDialog(bridge, 'bgm');
    const builtin = await screen.findByRole('region', { name: 'Tarvo 默认音乐' });
    expect(screen.getByText('剪映资源 2 首')).toBeTruthy();
    expect(within(builtin).queryByRole('button', { name: /删除/ })).toBeNull();
    const mine = screen.getByRole('region', { name: '我的预设' });
    expect(within(mine).getByRole('button', { name: '删除 我的预设' })).toBeTruthy();
    await user.click(within(builtin).getByRole('button', { name: 'Tarvo 默认音乐 已启用' }));
    await waitFor(() => expect(within(builtin).getByText('已停用')).toBeTruthy());
    expect(bridge.callsOf('set_bgm_resource_package_enabled')).toEqual([{ packageId: 'bgm:builtin:default-v1', enabled: false }]);
  });

  it('imports three dropped files in one call and shows a failure as its text', async () => {
    const bridge = createFakeBridge();
    bridge.handle('list_user_bgm_library', music());
    bridge.handle('list_bgm_preset_candidates', { presets: [] });
    bridge.handle('import_user_bgm_files', (args: Record<string, unknown>) =>
      music({ items: (args.paths as string[]).map((path, i) => ({ bgm_id: `b${i}`, name: path.split('/').pop()!, file_name: '', file_path: path })) }),
    );
    const user = renderDialog(bridge, 'bgm');
    await user.click(await screen.findByRole('button', { name: '添加本地 MP3' }));
    const local = screen.getByRole('dialog', { name: '本地 MP3' });
    expect(within(local).getByText('还没有本地 BGM，拖入音乐即可自动保存。')).toBeTruthy();
    const uris = ['file:///m/a.mp3', 'file:///m/b.wav', 'file:///m/c.m4a'].join('\n');
    fireEvent.drop(window, { dataTransfer: { getData: (type: string) => (type === 'text/uri-list' ? uris : '') } });
    await within(local).findByText('BGM 已保存到用户数据目录。');
    expect(bridge.callsOf('import_user_bgm_files')).toEqual([{ paths: ['/m/a.mp3', '/m/b.wav', '/m/c.m4a'] }]);
    expect(within(local).getByRole('button', { name: '播放 b.wav' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '添加本地 MP3 3 首' })).toBeTruthy();

    bridge.fail('import_user_bgm_files', '复制 BGM 文件失败：/m/d.mp3 -> /x，No space left on device (os error 28)');
    fireEvent.drop(window, { dataTransfer: { getData: () => 'file:///m/d.mp3' } });
    await within(local).findByText('复制 BGM 文件失败：/m/d.mp3 -> /x，No space left on device (os error 28)');
  });
});

describe('packaging dialog', () => {
  it('shows the counts and the details of enabled packages, and says so when none is enabled', async () => {
    const bridge = createFakeBridge();
    let current = packaging(true);
    bridge.handle('list_packaging_resource_library', () => current);
    bridge.handle('list_packaging_preset_candidates', { presets: [] });
    bridge.handle('set_packaging_resource_package_enabled', (args: Record<string, unknown>) => {
      current = packaging(args.enabled as boolean);
      return current;
    });
    const user = renderDialog(bridge, 'packaging');
    const card = await screen.findByRole('region', { name: 'Tarvo 默认包装资源' });
    expect(within(card).getByText('音效 2')).toBeTruthy();
    expect(within(card).getByText('花字 0')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: '展开资源明细' }));
    await user.click(screen.getByRole('tab', { name: '贴纸' }));
    expect(screen.getByText('星星')).toBeTruthy();
    expect(screen.queryByText('叮')).toBeNull();
    expect(screen.getByText('Tarvo 默认包装资源 · 贴纸')).toBeTruthy();
    await user.click(within(card).getByRole('button', { name: 'Tarvo 默认包装资源 已启用' }));
    await screen.findByText('当前没有启用的包装资源包。');
    expect(screen.queryByText('星星')).toBeNull();
  });
});

describe('what a listing could not read', () => {
  const notice = 'BGM 索引无法读取，已另存为 /d/bgm-library.json.broken-1，原有内容未被覆盖；其中的条目暂不显示，可从该文件找回。';
  const skipped = '内置音乐“Tarvo 默认音乐”无法读取，已跳过：/d/packages/Tarvo默认音乐V1（解析 BGM 预设失败：EOF）。删除后，下次打开音乐库时会从安装包重新复制。';

  it('music: shows the notices and lets the user delete the unreadable built-in package', async () => {
    const bridge = createFakeBridge();
    let listings = 0;
    bridge.handle('list_user_bgm_library', () => {
      listings += 1;
      if (listings > 1) return music();
      return music({
        warnings: [notice, skipped],
        unreadable_packages: [{ package_id: 'bgm:builtin:default-v1', name: 'Tarvo 默认音乐', preset_path: '/d/packages/Tarvo默认音乐V1', reason: '解析 BGM 预设失败：EOF' }],
      });
    });
    bridge.handle('list_bgm_preset_candidates', { presets: [] });
    bridge.handle('delete_bgm_resource_package', () => music({ resource_packages: music().resource_packages.slice(1) }));
    bridge.handle('set_bgm_resource_package_enabled', () => music());
    const user = renderDialog(bridge, 'bgm');
    const warnings = await screen.findByRole('list', { name: '资源库提醒' });
    expect(within(warnings).getByText(notice)).toBeTruthy();
    expect(within(warnings).getByText(skipped)).toBeTruthy();
    const builtin = screen.getByRole('region', { name: 'Tarvo 默认音乐' });
    expect(within(builtin).getByText('无法读取')).toBeTruthy();
    // A switch answers without a listing: the warnings stay until the next one.
    const mine = screen.getByRole('region', { name: '我的预设' });
    expect(within(mine).queryByText('无法读取')).toBeNull();
    await user.click(within(mine).getByRole('button', { name: '我的预设 已启用' }));
    await waitFor(() => expect(bridge.callsOf('set_bgm_resource_package_enabled')).toHaveLength(1));
    expect(within(screen.getByRole('list', { name: '资源库提醒' })).getByText(skipped)).toBeTruthy();
    await user.click(within(builtin).getByRole('button', { name: '删除 Tarvo 默认音乐' }));
    const confirm = screen.getByRole('dialog', { name: '删除无法读取的内置音乐？' });
    await user.click(within(confirm).getByRole('button', { name: '确认删除' }));
    await screen.findByText('已删除资源索引：Tarvo 默认音乐');
    expect(bridge.callsOf('delete_bgm_resource_package')).toEqual([{ packageId: 'bgm:builtin:default-v1' }]);
    // Listed again: the shipped copy is back and the warnings are gone.
    expect(listings).toBe(2);
    expect(screen.queryByRole('list', { name: '资源库提醒' })).toBeNull();
    expect(within(screen.getByRole('region', { name: 'Tarvo 默认音乐' })).queryByRole('button', { name: /删除/ })).toBeNull();
  });

  it('packaging: an unreadable package without a record gets a card of its own and goes with its delete', async () => {
    const bridge = createFakeBridge();
    const reason = '所选目录不是有效的剪映组合预设。';
    const warning = `包装资源“礼盒”无法读取，已跳过：/d/packages/packaging_user_1（${reason.slice(0, -1)}）。可删除这个资源包后重新导入。`;
    const listing = {
      packages: [],
      warnings: [warning],
      unreadable_packages: [{ package_id: 'packaging:user:1', name: '礼盒', preset_path: '/d/packages/packaging_user_1', reason }],
    };
    let current: PackagingLibrary = listing;
    bridge.handle('list_packaging_resource_library', () => current);
    bridge.handle('list_packaging_preset_candidates', { presets: [] });
    bridge.handle('delete_packaging_resource_package', () => {
      current = { packages: [], warnings: [], unreadable_packages: [] };
      return current;
    });
    const user = renderDialog(bridge, 'packaging');
    const card = await screen.findByRole('region', { name: '礼盒' });
    expect(within(card).getByText(`无法读取：${reason}`)).toBeTruthy();
    expect(screen.getByText(warning)).toBeTruthy();
    await user.click(within(card).getByRole('button', { name: '删除 礼盒' }));
    await user.click(within(screen.getByRole('dialog', { name: '删除用户包装资源？' })).getByRole('button', { name: '确认删除' }));
    await screen.findByText('已删除：礼盒');
    expect(bridge.callsOf('delete_packaging_resource_package')).toEqual([{ packageId: 'packaging:user:1' }]);
    expect(screen.queryByRole('region', { name: '礼盒' })).toBeNull();
    expect(screen.queryByText(warning)).toBeNull();
  });
});
