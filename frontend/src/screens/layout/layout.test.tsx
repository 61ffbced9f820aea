import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { json, stubFetch } from '../../test/fakeFetch';
import { renderApp } from '../../test/renderApp';
import { filterTemplates, parseLayoutLibrary, switchPayload } from './model';
import './index';

afterEach(() => {
  window.history.replaceState(null, '', '/');
});

const record = (id: string, fields: Record<string, unknown> = {}) => ({
  layout_id: id,
  name: `版式 ${id}`,
  enabled: true,
  scene_type: 'with_aroll',
  orientation: 'portrait',
  template_mode: 'visual_only',
  standard_subtitle_mode: 'keep',
  layout_kind: 'single_broll',
  slot_count: 1,
  is_default: false,
  ai_auto_use: false,
  ai_usage_priority: 'common',
  material_fit_note: '',
  material_orientation_requirement: 'any',
  ai_description: '',
  recommended_subtitle_position: 'top',
  fallback_subtitle_position: 'middle',
  cover_path: null,
  preview_path: null,
  ...fields,
});

describe('layout model', () => {
  it('sends only the switches a toggle turns, never the copy of the other fields', () => {
    const [shown] = parseLayoutLibrary({ templates: [record('pip', { name: '旧名', ai_auto_use: true })] }).templates;
    const cases: [Parameters<typeof switchPayload>[1], Record<string, unknown>][] = [
      [{ enabled: false }, { layoutId: 'pip', enabled: false }],
      [{ aiAutoUse: false }, { layoutId: 'pip', aiAutoUse: false }],
      [{ aiAutoUse: true, enabled: true }, { layoutId: 'pip', aiAutoUse: true, enabled: true }],
    ];
    for (const [change, sent] of cases) expect(switchPayload(shown, change)).toEqual(sent);
  });

  it('searches id, name, description and material note without regard to case', () => {
    const { templates } = parseLayoutLibrary({
      templates: [record('PIP-Top'), record('split', { ai_description: 'Two Rolls' }), record('x', { material_fit_note: '口播' })],
    });
    const ids = (query: string) => filterTemplates(templates, query).map((t) => t.layoutId);
    expect(ids('pip')).toEqual(['PIP-Top']);
    expect(ids('two rolls')).toEqual(['split']);
    expect(ids('口播')).toEqual(['x']);
    expect(ids('  ')).toEqual(['PIP-Top', 'split', 'x']);
  });
});

describe('layout template screen', () => {
  function setup(installedVersion: string | null, remoteVersion: string, installGate?: Promise<void>) {
    stubFetch((url) =>
      url.endsWith('/api/app/layout-runtime')
        ? json({ enabled: true, download_url: 'https://cdn.example.test/layout.zip', sha256: 'ab'.repeat(32), version: remoteVersion })
        : new Response('offline', { status: 503 }),
    );
    const bridge = createFakeBridge();
    let templates = [record('pip'), record('split', { name: '', enabled: false })];
    const status = () => ({
      installed: installedVersion !== null,
      manifest: installedVersion ? { package_version: installedVersion } : null,
    });
    bridge.handle('get_ai_runtime_status', { installed: false });
    bridge.handle('get_ffmpeg_runtime_status', { installed: false });
    bridge.handle('get_layout_template_package_status', status);
    bridge.handle('scan_layout_templates', () => ({ templates, warnings: ['布局模板 draft_content.json 解析失败：/x'] }));
    bridge.handle('save_layout_template_switches', (args: Record<string, unknown>) => {
      templates = templates.map((t) =>
        t.layout_id === args.layoutId
          ? {
              ...t,
              ...(typeof args.enabled === 'boolean' ? { enabled: args.enabled } : {}),
              ...(typeof args.aiAutoUse === 'boolean' ? { ai_auto_use: args.aiAutoUse } : {}),
            }
          : t,
      );
      return { templates, warnings: [] };
    });
    bridge.handle('install_layout_template_package', async () => {
      await installGate;
      installedVersion = remoteVersion;
      templates = templates.map((t) => ({ ...t, name: `${t.name} 新版` }));
      return status();
    });
    window.history.replaceState(null, '', '/#layout-resources/all');
    renderApp(bridge);
    return { bridge, user: userEvent.setup() };
  }

  it('lists, enables and turns on AI use through the switch save', async () => {
    const { bridge, user } = setup('1.0', '1.0');
    const card = (id: string) => document.querySelector(`[data-layout-id="${id}"]`) as HTMLElement;
    await screen.findByText('版式 pip');
    expect(screen.getByText('布局模板 draft_content.json 解析失败：/x')).toBeTruthy();
    // A template without a name shows its id.
    expect(within(card('split')).getByText('split')).toBeTruthy();
    expect(within(card('pip')).getByLabelText('版式信息').getAttribute('title')).toBe(
      '已启用 · pip · 有口播人物 · 竖屏 · 仅画面 · 1 个 B-roll · 字幕上方',
    );

    await user.click(within(card('split')).getByRole('checkbox'));
    await waitFor(() => expect((within(card('split')).getByRole('checkbox') as HTMLInputElement).checked).toBe(true));
    expect(bridge.callsOf('save_layout_template_switches')[0]).toEqual({ layoutId: 'split', enabled: true });

    await user.pointer({ keys: '[MouseRight]', target: card('pip') });
    await user.click(screen.getByRole('menuitem', { name: '开启 AI 使用' }));
    await waitFor(() => expect(bridge.callsOf('save_layout_template_switches')).toHaveLength(2));
    expect(bridge.callsOf('save_layout_template_switches')[1]).toEqual({ layoutId: 'pip', aiAutoUse: true, enabled: true });
    await user.pointer({ keys: '[MouseRight]', target: card('pip') });
    expect(screen.getByRole('menuitem', { name: '关闭 AI 使用' })).toBeTruthy();
    await user.keyboard('{Escape}');

    // Unticked on its card, the template is out of AI's reach: the menu says
    // so, and turning AI use on ticks it again.
    await user.click(within(card('pip')).getByRole('checkbox'));
    await waitFor(() => expect((within(card('pip')).getByRole('checkbox') as HTMLInputElement).checked).toBe(false));
    await user.pointer({ keys: '[MouseRight]', target: card('pip') });
    await user.click(screen.getByRole('menuitem', { name: '开启 AI 使用' }));
    await waitFor(() => expect(bridge.callsOf('save_layout_template_switches')).toHaveLength(4));
    expect(bridge.callsOf('save_layout_template_switches')[3]).toEqual({ layoutId: 'pip', aiAutoUse: true, enabled: true });
    await waitFor(() => expect((within(card('pip')).getByRole('checkbox') as HTMLInputElement).checked).toBe(true));

    await user.type(screen.getByRole('searchbox', { name: '搜索版式' }), 'nothing-like-this');
    expect(screen.getByText('没有符合当前筛选条件的模板。')).toBeTruthy();
    expect(screen.getByText('显示 0 / 2')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: '清除搜索' }));
    expect(screen.getByText('版式 pip')).toBeTruthy();
  });

  it('asks before a reinstall of a current package, and updates a newer one at once', async () => {
    const current = setup('1.0', '1.0');
    const reinstall = await screen.findByRole('button', { name: '重新安装' });
    await current.user.click(reinstall);
    const ask = screen.getByRole('dialog', { name: '确认重新安装画面版式模板？' });
    await current.user.click(within(ask).getByRole('button', { name: '取消' }));
    expect(current.bridge.callsOf('install_layout_template_package')).toHaveLength(0);
    await current.user.click(screen.getByRole('button', { name: '重新安装' }));
    await current.user.click(within(screen.getByRole('dialog', { name: '确认重新安装画面版式模板？' })).getByRole('button', { name: '继续操作' }));
    await waitFor(() => expect(current.bridge.callsOf('install_layout_template_package')).toHaveLength(1));
    await waitFor(() => expect(current.bridge.callsOf('scan_layout_templates')).toHaveLength(2));
  });

  it('holds the switches while an install runs and reads the new list before they come back', async () => {
    let release = () => {};
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    const { bridge, user } = setup('1.0', '2.0', gate);
    const card = (id: string) => document.querySelector(`[data-layout-id="${id}"]`) as HTMLElement;
    await user.click(await screen.findByRole('button', { name: '更新版式' }));
    await screen.findByRole('button', { name: '安装中' });
    const box = within(card('pip')).getByRole('checkbox') as HTMLInputElement;
    expect(box.disabled).toBe(true);
    await user.pointer({ keys: '[MouseRight]', target: card('pip') });
    expect((screen.getByRole('menuitem', { name: '开启 AI 使用' }) as HTMLButtonElement).disabled).toBe(true);
    await user.keyboard('{Escape}');
    expect(bridge.callsOf('save_layout_template_switches')).toHaveLength(0);

    release();
    // The installed package's names are on screen before a switch is live.
    await screen.findByText('版式 pip 新版');
    await waitFor(() => expect((within(card('pip')).getByRole('checkbox') as HTMLInputElement).disabled).toBe(false));
    await user.click(within(card('pip')).getByRole('checkbox'));
    await waitFor(() => expect(bridge.callsOf('save_layout_template_switches')).toEqual([{ layoutId: 'pip', enabled: false }]));
  });

  it('updates without asking when the service offers another version', async () => {
    const { bridge, user } = setup('1.0', '2.0');
    await user.click(await screen.findByRole('button', { name: '更新版式' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() =>
      expect(bridge.callsOf('install_layout_template_package')).toEqual([
        { downloadUrl: 'https://cdn.example.test/layout.zip', sha256: 'ab'.repeat(32), version: '2.0' },
      ]),
    );
    await screen.findByRole('button', { name: '重新安装' });
  });
});
