import { screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { renderApp } from '../../test/renderApp';

afterEach(() => localStorage.clear());

describe('template test tool', () => {
  it('names every resource the test draft could not find', async () => {
    localStorage.setItem('korrindo.draftOutputDir', '/drafts');
    const bridge = createFakeBridge();
    bridge.handle('get_cache_dir', '/data');
    const missing = Array.from({ length: 14 }, (_, i) => `C:/模板/Resources/图${i + 1}.png`);
    bridge.handle('test_template_zip', {
      ok: true,
      template_slug: 'photo_group',
      counts: { resource_missing_count: missing.length },
      missing_resources: missing,
    });
    renderApp(bridge);
    const user = userEvent.setup();
    const main = within(screen.getByRole('main'));
    if (main.queryByRole('button', { name: '展开' })) await user.click(main.getByRole('button', { name: '展开' }));
    const row = main.getByText('模板测试工具').closest('.tool-row') as HTMLElement;
    await user.click(within(row).getByRole('button', { name: '打开' }));
    const dialog = screen.getByRole('dialog', { name: '模板测试工具' });
    await user.type(within(dialog).getByRole('textbox', { name: '测试模板路径' }), '/work/photo_group.zip');
    await user.click(within(dialog).getByRole('button', { name: '生成测试草稿' }));
    const result = await within(dialog).findByRole('status', { name: '测试结果' });
    expect(within(result).getByText('缺失资源 14 个：')).toBeTruthy();
    expect(within(result).getAllByRole('listitem').map((li) => li.textContent)).toEqual(missing.slice(0, 12));
    expect(within(result).getByText('还有 2 个未显示')).toBeTruthy();
  });
});
