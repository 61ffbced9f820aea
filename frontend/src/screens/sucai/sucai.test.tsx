import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { PageRegistry } from '../../shell/pages';
import { renderApp } from '../../test/renderApp';
import type { SucaiDbStatus, SucaiLibrary } from './model';
import { SucaiScreen } from './SucaiScreen';

/** A small library service behind the fake bridge: create, import and move. */
function setup({ libraries = [] as SucaiLibrary[], materialCount = 0 } = {}) {
  const bridge = createFakeBridge();
  const db: SucaiDbStatus = { db_path: '/d/sucai/tarvo-sucai.db', libraries, collections: [], materials: [] };
  const storage = { library_base_dir: '/d/sucai/libraries', library_count: 0, material_count: materialCount };
  const snapshot = () => structuredClone(db);
  bridge.handle('get_sucai_db_status', snapshot);
  bridge.handle('get_sucai_storage_status', () => ({ ...storage, library_count: db.libraries.length }));
  bridge.handle('save_agent_context_file', { agent_context_file: '/d/agent-context.json' });
  bridge.handle('search_sucai_materials', { materials: [], total: 0, offset: 0, has_more: false, mode: 'keyword', message: '' });
  bridge.handle('get_sucai_thumbnail_job', { status: 'completed', total: 0, processed: 0, generated: 0, skipped: 0, failed: 0 });
  bridge.handle('create_sucai_library', ({ name }: Record<string, unknown>) => {
    const library: SucaiLibrary = {
      id: `lib_00${db.libraries.length + 1}`,
      name: String(name).trim(),
      root_path: `/d/sucai/libraries/${String(name).trim()}`,
      material_count: 0,
      analyzed_count: 0,
      embedded_count: 0,
      pending_source_count: 0,
    };
    db.libraries.unshift(library);
    return { library_id: library.id, root_path: library.root_path, status: snapshot() };
  });
  bridge.handle('import_sucai_materials', ({ sourcePaths }: Record<string, unknown>) => {
    const sources = sourcePaths as string[];
    db.libraries[0].pending_source_count += sources.length - 1;
    return { imported_count: sources.length - 1, copied_count: sources.length - 1, skipped_count: 1, status: snapshot() };
  });
  renderApp(bridge, (() => {
    const pages = new PageRegistry();
    pages.register('sucai', SucaiScreen);
    return pages;
  })());
  return { bridge, db, storage, user: userEvent.setup() };
}

beforeEach(() => window.localStorage.clear());

describe('material library screens', () => {
  it('creates a library, opens it and adds sources to its waiting list', async () => {
    const { bridge, user } = setup();
    await screen.findByText('还没有素材库');
    await user.click(screen.getAllByRole('button', { name: '创建素材库' })[0]);
    let dialog = screen.getByRole('dialog', { name: '创建素材库' });
    await user.click(within(dialog).getByRole('button', { name: '创建并进入详情页' }));
    expect(within(dialog).getByText('请先填写素材库名称。')).toBeTruthy();
    expect(bridge.callsOf('create_sucai_library')).toHaveLength(0);
    await user.type(within(dialog).getByLabelText('给素材库取个名字'), '云南旅游');
    await user.click(within(dialog).getByRole('button', { name: '创建并进入详情页' }));

    // The new library is open and remembered.
    await screen.findByRole('heading', { name: '云南旅游' });
    // The screens read the counters only: their materials come from the search.
    const reads = bridge.callsOf('get_sucai_db_status');
    expect(reads.length).toBeGreaterThan(0);
    expect(reads.filter((args) => args.materialLimit !== 0)).toEqual([]);
    expect(window.localStorage.getItem('korrindo.sucai.selectedLibraryId')).toBe('lib_001');
    expect(screen.getByText('素材库已创建，可以进入详情页添加素材。')).toBeTruthy();
    await screen.findByText('还没有已完成的素材，请先添加并分析素材。');
    await user.click(screen.getByRole('button', { name: '列表' }));
    expect(await screen.findByText('当前没有可展示的素材。')).toBeTruthy();
    expect(screen.queryByText('还没有已完成的素材，请先添加并分析素材。')).toBeNull();

    await user.click(screen.getByRole('button', { name: '添加素材' }));
    dialog = screen.getByRole('dialog', { name: '添加素材' });
    expect(within(dialog).getByText('当前素材库：云南旅游')).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: '添加素材' }));
    expect(within(dialog).getByText('请先选择、拖入或粘贴素材来源路径。')).toBeTruthy();
    const field = within(dialog).getByLabelText('素材来源路径');
    await user.type(field, '/media/a.mp4{enter}  {enter}/media/b.jpg{enter}/media/dup.mp4');
    await user.click(within(dialog).getByRole('button', { name: '添加素材' }));

    const result = await screen.findByRole('dialog', { name: '开始整理' });
    expect(bridge.callsOf('import_sucai_materials')).toEqual([
      { libraryId: 'lib_001', sourcePaths: ['/media/a.mp4', '/media/b.jpg', '/media/dup.mp4'] },
    ]);
    expect(within(result).getByText('已添加 2 个待整理素材，跳过 1 个重复或无效素材。')).toBeTruthy();
    expect(screen.getByText('待整理 2 个')).toBeTruthy();

    // Another batch: the field starts empty again, with the hint.
    await user.click(within(result).getByRole('button', { name: '继续添加素材' }));
    dialog = screen.getByRole('dialog', { name: '添加素材' });
    expect((within(dialog).getByLabelText('素材来源路径') as HTMLTextAreaElement).value).toBe('');
    expect(within(dialog).getByText('上一批素材已添加，可以继续选择下一批。')).toBeTruthy();
  });

  it('appends picked folders to the source field once each', async () => {
    const { bridge, user } = setup({
      libraries: [{ id: 'lib_001', name: 'A', root_path: '/r/A', material_count: 0, analyzed_count: 0, embedded_count: 0, pending_source_count: 0 }],
    });
    bridge.handle('plugin:dialog|open', ['/media/day1', '/media/day2']);
    await user.click(await screen.findByRole('button', { name: '进入素材库' }));
    await user.click(screen.getByRole('button', { name: '添加素材' }));
    const dialog = screen.getByRole('dialog', { name: '添加素材' });
    await user.click(within(dialog).getByRole('button', { name: '选择文件夹' }));
    await user.click(within(dialog).getByRole('button', { name: '选择文件夹' }));
    await waitFor(() =>
      expect((within(dialog).getByLabelText('素材来源路径') as HTMLTextAreaElement).value).toBe('/media/day1\n/media/day2'),
    );
  });

  it('keeps "更多" open when the click follows the hover that opened it, and closes it on Escape', async () => {
    const { user } = setup({
      libraries: [{ id: 'lib_001', name: 'A', root_path: '/r/A', material_count: 2, analyzed_count: 2, embedded_count: 2, pending_source_count: 0 }],
    });
    await user.click(await screen.findByRole('button', { name: '进入素材库' }));
    await user.click(screen.getByRole('button', { name: '更多' }));
    expect(screen.getByRole('menuitem', { name: '补全缩略图' })).toBeTruthy();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menuitem', { name: '补全缩略图' })).toBeNull();
  });

  it('takes the paths of a drop on the page while the add dialog is open', async () => {
    const { user } = setup({
      libraries: [{ id: 'lib_001', name: 'A', root_path: '/r/A', material_count: 0, analyzed_count: 0, embedded_count: 0, pending_source_count: 0 }],
    });
    await user.click(await screen.findByRole('button', { name: '进入素材库' }));
    await user.click(screen.getByRole('button', { name: '添加素材' }));
    const dialog = screen.getByRole('dialog', { name: '添加素材' });
    const drop = (data: Record<string, string>) => {
      const event = new Event('drop', { bubbles: true, cancelable: true }) as Event & { dataTransfer: unknown };
      event.dataTransfer = { files: [], getData: (type: string) => data[type] ?? '' };
      act(() => {
        screen.getByTestId('sucai-drop').dispatchEvent(event);
      });
      return event.defaultPrevented;
    };
    expect(drop({ 'text/uri-list': 'file:///media/%E6%B5%B7.mp4\r\nfile:///media/b.jpg' })).toBe(true);
    expect(drop({ 'text/plain': '/media/b.jpg\n/media/c' })).toBe(true);
    expect((within(dialog).getByLabelText('素材来源路径') as HTMLTextAreaElement).value).toBe('/media/海.mp4\n/media/b.jpg\n/media/c');
    drop({ 'text/plain': 'not a path' });
    expect(within(dialog).getByText('没有读取到路径，可以直接粘贴完整路径。')).toBeTruthy();
  });

  it('names the rows the status could not read, and lists the others', async () => {
    const { db, user } = setup({
      libraries: [{ id: 'lib_001', name: 'A', root_path: '/r/A', material_count: 2, analyzed_count: 2, embedded_count: 2, pending_source_count: 0 }],
    });
    await screen.findByRole('button', { name: '进入素材库' });
    db.warnings = ['素材记录 m2 无法读取，已跳过：列 width 不是整数', '素材记录 m3 无法读取，已跳过：列 type 不是文本'];
    await user.click(screen.getByRole('button', { name: '刷新' }));
    await screen.findByText('素材记录 m2 无法读取，已跳过：列 width 不是整数（另有 1 条）');
    expect(screen.getByRole('button', { name: '进入素材库' })).toBeTruthy();
  });

  it('clears the usage records of every library from the reuse policy after the system confirmation', async () => {
    const { bridge, user } = setup();
    bridge.handle('clear_sucai_usage_history', { deleted_count: 3 });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    await user.click(screen.getByRole('tab', { name: '设置' }));
    const card = (await screen.findByRole('heading', { name: '素材去重' })).closest('section') as HTMLElement;
    await user.click(within(card).getByRole('button', { name: '设置' }));
    const dialog = screen.getByRole('dialog', { name: '素材去重' });
    expect(within(dialog).getByText('清空记录不会删除素材或分析数据。')).toBeTruthy();
    const clear = within(dialog).getByRole('button', { name: '清空使用记录' });
    expect(clear.title).toBe('清空所有素材库的使用记录');
    await user.click(clear);
    expect(confirm).toHaveBeenCalledWith('确定清空所有素材库的使用记录吗？这不会删除素材或分析数据。');
    expect(bridge.callsOf('clear_sucai_usage_history')).toHaveLength(0);
    await user.click(clear);
    await screen.findByText('已清空 3 条素材使用记录。');
    expect(bridge.callsOf('clear_sucai_usage_history')).toEqual([{ libraryId: null }]);
    confirm.mockRestore();
  });

  it('moves the storage folder after a confirmation when materials exist, and shows a failure there', async () => {
    const { bridge, storage, user } = setup({ materialCount: 3 });
    bridge.handle('plugin:dialog|open', '/new/base');
    let fail = true;
    bridge.handle('update_sucai_storage_dir', () => {
      if (fail) throw '请选择一个空目录作为素材库保存位置，避免与已有素材冲突。';
      storage.library_base_dir = '/new/base';
      return { moved: 1, warnings: ['复制素材文件失败，已跳过：/a.mp4，x'], storage: { ...storage } };
    });
    await user.click(screen.getByRole('tab', { name: '设置' }));
    expect((await screen.findByTestId('sucai-base-dir')).textContent).toBe('/d/sucai/libraries');
    expect(screen.getByText('0 个素材库 / 3 个素材')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: '更换目录' }));
    await user.click(await screen.findByRole('button', { name: '开始更换目录' }));
    let confirm = screen.getByRole('dialog', { name: '确认更换保存目录？' });
    await user.click(within(confirm).getByRole('button', { name: '确认移动' }));
    await within(confirm).findByText('请选择一个空目录作为素材库保存位置，避免与已有素材冲突。');
    expect(bridge.callsOf('update_sucai_storage_dir')).toEqual([{ newBaseDir: '/new/base' }]);

    fail = false;
    confirm = screen.getByRole('dialog', { name: '确认更换保存目录？' });
    await user.click(within(confirm).getByRole('button', { name: '确认移动' }));
    await screen.findByRole('dialog', { name: '保存目录已更新' });
    expect(screen.getByText('素材库保存目录已更新，有 1 条提醒，可检查原目录。')).toBeTruthy();
    expect(screen.getByTestId('sucai-base-dir').textContent).toBe('/new/base');
  });
});
