import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { renderApp } from '../../test/renderApp';
import { pathsFromDrop } from '../../components/templateImport';
import { filterCovers, importedRow, normalizeImportPaths, parseCoverLibrary, slotSummary } from './model';
import './index';

afterEach(() => {
  window.history.replaceState(null, '', '/');
});

const cover = (id: string, fields: Record<string, unknown> = {}) => ({
  template_id: id,
  name: `封面${id}`,
  preview_path: null,
  has_background: false,
  warnings: [],
  groups: [{ text_slots: [{ max_chars: 4.0 }, { max_chars: 2.5 }] }],
  ...fields,
});

describe('cover model', () => {
  it('reads the library, searches name and id, and summarises the first group', () => {
    const library = parseCoverLibrary({
      default_template_id: 'b',
      templates: [cover('Alpha', { name: '春日' }), cover('b', { groups: [] })],
      warnings: ['x：坏了', 3],
    });
    expect(library.defaultTemplateId).toBe('b');
    expect(library.warnings).toEqual(['x：坏了']);
    expect(filterCovers(library.templates, 'alp').map((t) => t.templateId)).toEqual(['Alpha']);
    expect(filterCovers(library.templates, '春').map((t) => t.templateId)).toEqual(['Alpha']);
    expect(filterCovers(library.templates, ' ').length).toBe(2);
    expect(slotSummary(library.templates[0].firstSlots)).toBe('文字1 ≤4字 · 文字2 ≤2.5字');
    expect(library.templates[1].firstSlots).toEqual([]);
  });

  it('cleans submitted and dropped paths', () => {
    expect(normalizeImportPaths([' "/a/B/" ', '/a/b', '\\a\\b', '', '""', '/c.zip'])).toEqual(['/a/B/', '/c.zip']);
    expect(pathsFromDrop([], ['# comment', 'file:///home/u/%E5%B0%81.zip', 'file://host/share/x', '/plain', ' '].join('\n'), '')).toEqual([
      '/home/u/封.zip',
      '//host/share/x',
      '/plain',
    ]);
  });

  it('names an import by its first new template, else by the path', () => {
    const before = parseCoverLibrary({ templates: [cover('a')], warnings: ['old'] });
    const after = parseCoverLibrary({
      templates: [cover('a'), cover('n', { name: '新的', warnings: ['提示'] })],
      warnings: ['old', 'new'],
    });
    expect(importedRow('/p.zip', 'p.zip', before, after)).toEqual({
      path: '/p.zip',
      ok: true,
      name: '新的',
      message: '封面模板已添加',
      warnings: ['提示', 'new'],
    });
    expect(importedRow('/p.zip', 'p.zip', after, after).name).toBe('p.zip');
  });
});

describe('cover template screen', () => {
  function setup() {
    const bridge = createFakeBridge();
    let library = { default_template_id: '', templates: [cover('a', { preview_path: '/lib/a/a.png' }), cover('b')], warnings: [] };
    bridge.handle('get_cover_template_library', () => library);
    bridge.handle('set_default_cover_template', (args: Record<string, unknown>) => {
      library = { ...library, default_template_id: String(args.templateId) };
      return library;
    });
    bridge.handle('delete_cover_template', (args: Record<string, unknown>) => {
      library = { ...library, templates: library.templates.filter((t) => t.template_id !== args.templateId) };
      return library;
    });
    bridge.handle('import_cover_template', (args: Record<string, unknown>) => {
      if (String(args.path).endsWith('bad.zip')) throw '封面 ZIP 无效：broken';
      library = { ...library, templates: [...library.templates, cover('new', { name: '新封面' })] };
      return library;
    });
    window.history.replaceState(null, '', '/#cover-templates/all');
    renderApp(bridge);
    return { bridge, user: userEvent.setup() };
  }
  const card = (id: string) => document.querySelector(`[data-cover-id="${id}"]`) as HTMLElement;

  it('chooses, clears and removes the default', async () => {
    const { bridge, user } = setup();
    await screen.findByText('封面a');
    expect((within(card('')).getByRole('radio') as HTMLInputElement).checked).toBe(true);
    expect(within(card('a')).getByRole('img', { name: '封面a 样式预览' })).toBeTruthy();
    expect(within(card('b')).getByRole('img', { name: '暂无预览图' })).toBeTruthy();

    await user.click(within(card('b')).getByRole('radio', { name: '设为默认 封面b' }));
    await waitFor(() => expect(within(card('b')).getByRole('radio', { name: '默认模板 封面b' })).toBeTruthy());
    await user.click(within(card('')).getByRole('button', { name: /不使用通用模板/ }));
    await waitFor(() => expect(bridge.callsOf('set_default_cover_template')).toEqual([{ templateId: 'b' }, { templateId: '' }]));

    await user.click(within(card('a')).getByRole('button', { name: '移除' }));
    await waitFor(() => expect(card('a')).toBeNull());
    expect(bridge.callsOf('delete_cover_template')).toEqual([{ templateId: 'a' }]);

    await user.type(screen.getByRole('searchbox', { name: '搜索封面模板' }), 'zzz');
    expect(screen.getByText('没有找到匹配的封面模板。')).toBeTruthy();
    expect(screen.getByText('显示 0 / 1')).toBeTruthy();
  });

  it('imports dropped paths once each and reports each result', async () => {
    const { bridge, user } = setup();
    bridge.fail('scan_local_presets', '读取剪映预设目录失败');
    await screen.findByText('封面a');
    await user.click(screen.getByRole('button', { name: '添加模板' }));
    const dialog = screen.getByRole('dialog', { name: '添加封面模板' });
    // Without the preset scan the dialog says so, and still takes drops.
    await within(dialog).findByText('读取本地预设');
    const data = { getData: (type: string) => (type === 'text/plain' ? '/in/good\n/in/good/\n/in/bad.zip' : '') };
    fireEvent.drop(within(dialog).getByText('也可拖入 ZIP 或预设文件夹').parentElement as HTMLElement, { dataTransfer: data });
    await within(dialog).findByText('成功 1 个 · 失败 1 个');
    expect(bridge.callsOf('import_cover_template')).toEqual([{ path: '/in/good' }, { path: '/in/bad.zip' }]);
    expect(within(dialog).getByText('新封面')).toBeTruthy();
    expect(
      within(dialog).getByText('封面 ZIP 无效：broken（请使用单套模板 ZIP 或直接包含 preset_draft 的预设文件夹。）'),
    ).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: '完成' }));
    expect(card('new')).toBeTruthy();
  });

  it('imports a scanned preset of the custom folder under its name, and stays open while the import runs', async () => {
    const { bridge, user } = setup();
    localStorage.setItem('korrindo.customPresetDir', '/jy/Combination');
    bridge.handle('scan_local_presets', { presets: [{ folder_path: '/jy/Combination/P1', name: '我的封面预设', folder_name: 'P1' }] });
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    bridge.handle('import_cover_template', async () => {
      await held;
      // Nothing new: the row carries the scanned preset's name.
      return { default_template_id: '', templates: [cover('a'), cover('b')], warnings: [] };
    });
    await screen.findByText('封面a');
    await user.click(screen.getByRole('button', { name: '添加模板' }));
    const dialog = screen.getByRole('dialog', { name: '添加封面模板' });
    await within(dialog).findByRole('option', { name: '我的封面预设' });
    // The dialog's own scan, after the shell's at start.
    expect(bridge.callsOf('scan_local_presets').at(-1)).toEqual({ customDir: '/jy/Combination' });
    await user.click(within(dialog).getByRole('button', { name: '加载解析' }));
    await within(dialog).findByText('正在处理，请稍候…');
    await user.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: '添加封面模板' })).toBeTruthy();
    release();
    await within(dialog).findByText('成功 1 个 · 失败 0 个');
    const row = within(within(dialog).getByRole('region', { name: '添加结果' })).getByRole('listitem');
    expect(within(row).getByText('我的封面预设')).toBeTruthy();
    expect(within(row).getByText('封面模板已添加')).toBeTruthy();
    expect(bridge.callsOf('import_cover_template')).toEqual([{ path: '/jy/Combination/P1' }]);
    localStorage.removeItem('korrindo.customPresetDir');
  });
});
