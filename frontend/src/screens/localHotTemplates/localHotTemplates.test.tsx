import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { appRegistry, renderApp } from '../../test/renderApp';
import { LocalHotTemplatesScreen } from './LocalHotTemplatesScreen';

const template = (slug: string) => ({ slug, name: `模板 ${slug}`, template_kind: 'standard', import_warnings: [] });

function setup() {
  const bridge = createFakeBridge();
  bridge.handle('list_local_hot_templates', { templates: [template('old'), template('p')] });
  bridge.handle('scan_local_presets', { presets: [{ folder_path: '/jy/Combination/片头', name: '片头' }] });
  return bridge;
}

function render(bridge: ReturnType<typeof createFakeBridge>) {
  const registry = appRegistry();
  registry.register('hotTemplates', LocalHotTemplatesScreen);
  renderApp(bridge, registry);
}

async function openDialog() {
  const user = userEvent.setup();
  await user.click(await screen.findByRole('button', { name: '爆款模板' }));
  await user.click(await screen.findByRole('button', { name: '添加模板' }));
  return { user, dialog: await screen.findByRole('dialog', { name: '添加爆款模板' }) };
}

describe('hot template import', () => {
  it('imports the chosen packages and puts the new templates first', async () => {
    const bridge = setup();
    bridge.handle('plugin:dialog|open', ['  /in/p.zip ', '"/in/p.zip"', '/in/q.zip']);
    bridge.handle('import_local_templates', [
      { source_path: '/in/p.zip', name: '新模板', ok: true, message: '导入成功', warnings: ['预设素材缺失：a.png'], template: template('p') },
      { source_path: '/in/q.zip', name: 'q.zip', ok: false, message: 'ZIP 中包含符号链接。', warnings: [] },
    ]);
    render(bridge);
    const { user, dialog } = await openDialog();
    expect((within(dialog).getByRole('combobox', { name: '剪映本地预设' }) as HTMLSelectElement).value).toBe('/jy/Combination/片头');
    await user.click(within(dialog).getByRole('button', { name: '选择 ZIP 或文件夹' }));

    const results = await within(dialog).findByRole('region', { name: '添加结果' });
    await waitFor(() => expect(within(results).getByText('成功 1 个 · 失败 1 个 · 有提示 1 个')).toBeTruthy());
    expect(bridge.callsOf('import_local_templates')).toEqual([
      { paths: ['/in/p.zip', '/in/q.zip'], templateKind: 'hot', customDir: null },
    ]);
    expect(within(results).getByText('ZIP 中包含符号链接。')).toBeTruthy();
    expect(within(results).getByText('预设素材缺失：a.png')).toBeTruthy();
    expect(within(results).getByText('已添加 · 有提示')).toBeTruthy();

    await user.click(within(dialog).getByRole('button', { name: '完成' }));
    const list = screen.getByRole('list', { name: '本地模板列表' });
    expect(within(list).getAllByRole('listitem').map((item) => item.textContent)).toEqual(['模板 p', '模板 old']);
  });

  it('loads the selected preset and shows a failed call as one row', async () => {
    const bridge = setup();
    bridge.fail('import_local_templates', '模板导入锁不可用。');
    render(bridge);
    const { user, dialog } = await openDialog();
    await user.click(within(dialog).getByRole('button', { name: '加载解析' }));
    const results = await within(dialog).findByRole('region', { name: '添加结果' });
    await waitFor(() => expect(within(results).getByText('模板导入锁不可用。')).toBeTruthy());
    expect(bridge.callsOf('import_local_templates')[0]).toMatchObject({ paths: ['/jy/Combination/片头'] });
    expect(within(results).getByText('成功 0 个 · 失败 1 个')).toBeTruthy();
  });
});
