import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { BridgeProvider } from '../../bridge';
import { createFakeBridge } from '../../bridge/fake';
import { DraftTemplateEditor } from './DraftTemplateEditor';

function reply(manifest: Record<string, unknown>, validation = { valid: true, errors: [], warnings: [] }) {
  return {
    manifest,
    analysis: { duration_us: 8_500_000 },
    template_dir: '/data/video-templates-local/demo',
    manifest_path: '/data/video-templates-local/demo/draft_template_manifest.json',
    analysis_path: '/data/video-templates-local/demo/draft_template_analysis.json',
    validation,
  };
}

const MANIFEST = { template_slug: 'demo', display_name: '演示模板', schema_version: 1, ai_usage: { instructions: '原说明' } };

function setup(loaded: Record<string, unknown> = reply(MANIFEST)) {
  const bridge = createFakeBridge();
  bridge.handle('load_draft_template_editor', loaded);
  const onBack = vi.fn();
  render(
    <BridgeProvider bridge={bridge}>
      <DraftTemplateEditor slug="demo" onBack={onBack} />
    </BridgeProvider>,
  );
  return { bridge, onBack, user: userEvent.setup() };
}

describe('DraftTemplateEditor', () => {
  it('refusing the re-analysis confirmation keeps the typed text and runs nothing', async () => {
    const { bridge, user } = setup();
    const usage = await screen.findByRole('textbox');
    await user.clear(usage);
    await user.type(usage, '美食');
    expect(screen.getByText('未保存')).toBeTruthy();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await user.click(screen.getByRole('button', { name: '分析' }));
    expect(confirm).toHaveBeenCalledWith('重新分析会覆盖尚未保存的修改，确定继续吗？');
    expect(bridge.callsOf('analyze_draft_template')).toEqual([]);
    expect((usage as HTMLTextAreaElement).value).toBe('美食');
  });

  it('packs the home files an outside template names only after the user confirms', async () => {
    const photo = '/home/u/Pictures/private.jpg';
    const loaded = {
      ...reply(MANIFEST),
      stored: false,
      analysis: {
        resource_diagnostics: [
          { status: 'not_packed', original_path: photo, message: `未打包：${photo}（外来模板引用的个人文件，需您确认后才打包）` },
          { status: 'not_packed', original_path: '/etc/passwd', message: '未打包：/etc/passwd（系统目录中的文件不随模板打包）' },
        ],
      },
    };
    const { bridge, user } = setup(loaded);
    const button = await screen.findByRole('button', { name: '打包个人文件（1）' });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await user.click(button);
    expect(confirm.mock.calls[0][0]).toContain(photo);
    expect(bridge.callsOf('pack_draft_template_home_files')).toEqual([]);
    confirm.mockReturnValue(true);
    bridge.handle('pack_draft_template_home_files', reply(MANIFEST));
    await user.click(button);
    await screen.findByText('已按您的确认打包这些个人文件。');
    expect(bridge.callsOf('pack_draft_template_home_files')).toEqual([{ slug: 'demo' }]);
    expect(screen.queryByRole('button', { name: /打包个人文件/ })).toBeNull();
    confirm.mockRestore();
  });

  it('a check with two warnings opens the warnings tab with the count', async () => {
    const { bridge, user } = setup();
    await screen.findByText('演示模板');
    bridge.handle('validate_draft_template_manifest', () =>
      reply(MANIFEST, { valid: true, errors: [], warnings: ['第一条', '第二条'] } as never),
    );
    await user.click(screen.getByRole('button', { name: '检查' }));
    await screen.findByText('检查完成：发现 2 项需要关注。');
    expect(screen.getByRole('tab', { name: /分析警告/ }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByText('第二条')).toBeTruthy();
    expect(bridge.callsOf('validate_draft_template_manifest')[0].manifestJson).toBe(JSON.stringify(MANIFEST));
  });

  it('saves the edited usage notes with user priority and shows a failure as its text', async () => {
    const { bridge, user } = setup();
    const usage = await screen.findByRole('textbox');
    await user.type(usage, '！');
    bridge.fail('save_draft_template_manifest', '模板清单校验失败：schema_version 必须为 1。');
    await user.click(screen.getByRole('button', { name: '保存' }));
    await screen.findByText('模板清单校验失败：schema_version 必须为 1。');
    expect(screen.getByText('未保存')).toBeTruthy();

    bridge.handle('save_draft_template_manifest', (args: Record<string, unknown>) =>
      reply(JSON.parse(String(args.manifestJson)) as Record<string, unknown>),
    );
    await user.click(screen.getByRole('button', { name: '保存' }));
    await screen.findByText('模板结构已保存。');
    const sent = JSON.parse(String(bridge.callsOf('save_draft_template_manifest')[1].manifestJson));
    expect(sent.ai_usage).toEqual({ instructions: '原说明！', priority: 'user' });
    await waitFor(() => expect(screen.queryByText('未保存')).toBeNull());
    expect((screen.getByRole('button', { name: '保存' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('a template shown before anything is stored can be saved at once, and left without a question', async () => {
    const { bridge, onBack, user } = setup({ ...reply(MANIFEST), stored: false });
    await screen.findByText('演示模板');
    // Nobody changed anything: no mark, and 返回 asks nothing.
    expect(screen.queryByText('未保存')).toBeNull();
    const confirm = vi.spyOn(window, 'confirm');
    await user.click(screen.getByRole('button', { name: '返回' }));
    expect(confirm).not.toHaveBeenCalled();
    expect(onBack).toHaveBeenCalledTimes(1);
    bridge.handle('save_draft_template_manifest', () => ({ ...reply(MANIFEST), stored: true }));
    await user.click(screen.getByRole('button', { name: '保存' }));
    await screen.findByText('模板结构已保存。');
    expect(bridge.callsOf('save_draft_template_manifest')[0].manifestJson).toBe(JSON.stringify(MANIFEST));
    await waitFor(() => expect((screen.getByRole('button', { name: '保存' }) as HTMLButtonElement).disabled).toBe(true));
  });

  it('stored documents open with nothing to save', async () => {
    setup({ ...reply(MANIFEST), stored: true });
    await screen.findByText('演示模板');
    expect(screen.queryByText('未保存')).toBeNull();
    expect((screen.getByRole('button', { name: '保存' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
