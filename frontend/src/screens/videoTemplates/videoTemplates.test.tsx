import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { json, stubFetch } from '../../test/fakeFetch';
import { appRegistry, renderApp } from '../../test/renderApp';
import {
  freshCachedList,
  cacheList,
  readInstallMap,
  refreshedInstallMap,
  stripDownloadFields,
  templateFolderName,
  templateKind,
} from './model';
import { headTrimLabel, optionalServiceCount, serviceKeyFilled } from './settingsModel';
import { VideoTemplatesScreen } from './VideoTemplatesScreen';
import { resetAiPresetIndexStore } from '../../state/presets/aiPresetIndex';
import '../draftTemplateEditor';

afterEach(() => {
  localStorage.clear();
  vi.unstubAllGlobals();
  window.history.replaceState(null, '', '/');
});

describe('video template model', () => {
  it('reads the kind from the first field that has one', () => {
    const cases: [Record<string, unknown>, string | undefined, string][] = [
      [{ template_kind: 'Replica' }, undefined, 'replica'],
      [{ template_type: 'complete_draft_template' }, undefined, 'replica'],
      [{ template_kind: 'standard', template_config: { template_kind: 'replica' } }, undefined, 'standard'],
      [{ template_config: { template_type: 'REPLICA' } }, undefined, 'replica'],
      [{}, 'replica', 'replica'],
      [{}, undefined, 'standard'],
    ];
    for (const [fields, installKind, expected] of cases) {
      const install = installKind ? { templatePath: '/x', templateKind: installKind } : undefined;
      expect(templateKind({ slug: 's', ...fields }, install), JSON.stringify(fields)).toBe(expected);
    }
  });

  it('installs under the configured slug, else the configured name, else the item slug', () => {
    expect(templateFolderName({ slug: 'web', template_config: { template_slug: ' cfg ', template_name: 'n' } })).toBe('cfg');
    expect(templateFolderName({ slug: 'web', template_config: { template_slug: ' ', template_name: ' 名 ' } })).toBe('名');
    expect(templateFolderName({ slug: 'web' })).toBe('web');
  });

  it('caches lists for 30 minutes and never keeps download addresses', () => {
    const reply = stripDownloadFields({
      templates: [{ slug: 'a', download_url: 'x', zipUrl: 'y', name: 'A' }, { name: 'no slug' }],
      category_options: [{ id: 1, name: '美食' }],
    });
    expect(reply).toEqual({ templates: [{ slug: 'a', name: 'A' }], category_options: [{ id: '1', name: '美食' }] });
    const now = 10_000_000;
    cacheList('food', reply, now);
    expect(freshCachedList('food', now + 29 * 60_000)).toEqual(reply);
    expect(freshCachedList('food', now + 31 * 60_000)).toBeNull();
    expect(freshCachedList('', now)).toBeNull();
  });

  it('reads plain-string install entries and refreshes from the cache scan', () => {
    localStorage.setItem('korrindo.videoTemplateInstallPaths', JSON.stringify({ old: '/cache/old', bad: 3 }));
    const map = readInstallMap();
    expect(map).toEqual({ old: { templatePath: '/cache/old' } });
    const next = refreshedInstallMap(
      { web: { templatePath: '/gone', configPath: '/gone/c.json', toolDir: '/kit', skillDir: '/skill' } },
      [{ slug: 'web', template_config: { template_slug: 'cfg' } }, { slug: 'other' }],
      { cfg: { template_path: '/cache/cfg', template_kind: 'replica' }, web: { template_path: '/wrong' } },
    );
    expect(next).toEqual({
      web: { templatePath: '/cache/cfg', configPath: '/gone/c.json', templateKind: 'replica', toolDir: '/kit', skillDir: '/skill' },
    });
  });

  it('reads the settings panel states', () => {
    expect(headTrimLabel(500)).toBe('0.5 秒 推荐');
    expect(headTrimLabel(750)).toBe('0.75 秒');
    const entries = [
      { type: 'doubao_speech', parameters: [{ key: 'VOICE_ID', value: 'v' }, { key: 'KEY', value: ' ' }] },
      { type: 'doubao_llm', parameters: [{ key: 'X-API-KEY', value: 'k' }] },
      { type: 'pexels', parameters: [] },
      { type: 'custom', parameters: [] },
      { type: 'custom', parameters: [] },
    ];
    expect(serviceKeyFilled(entries, 'doubao_speech')).toBe(false);
    expect(serviceKeyFilled(entries, 'doubao_llm')).toBe(true);
    expect(optionalServiceCount(entries)).toBe(3);
    expect(optionalServiceCount([])).toBe(0);
  });
});

const LOCAL = {
  slug: 'talk',
  name: '口播模板',
  template_dir: '/data/video-templates-local/talk',
  template_config_file: '/data/video-templates-local/talk/talk.template.json',
  tool_dir: '/kit',
  skill_dir: '/kit/skills/tarvo-video-template-skill',
  template_kind: 'replica',
  tags: ['本地视频模板'],
  template_config: { title_slots: [{}, {}], subtitle_style_groups: [{}] },
};

function setup(script: (bridge: ReturnType<typeof createFakeBridge>) => void = () => undefined) {
  const bridge = createFakeBridge();
  script(bridge);
  bridge.handle('list_local_video_templates', { templates: [LOCAL] });
  bridge.handle('scan_video_template_cache', {});
  bridge.handle('get_agent_api_context', { agent_context_file: '/data/agent-context.json', port: 17651 });
  bridge.handle('update_agent_api_context', {});
  bridge.handle('save_agent_context_file', { ok: true, agent_context_file: '/data/agent-context.json' });
  const registry = appRegistry();
  registry.register('videoTemplates', VideoTemplatesScreen);
  window.history.replaceState(null, '', '/#videoTemplates');
  const user = userEvent.setup();
  return { ...renderApp(bridge, registry), user };
}

describe('AI editing screen', () => {
  it('lists local templates, copies the prompt with the configuration path and opens the editor', async () => {
    stubFetch(() => json({ templates: [], category_options: [] }));
    const { user } = setup();
    await user.click(await screen.findByRole('button', { name: 'AI 剪辑' }));
    await user.click(await screen.findByRole('tab', { name: '本地模板' }));
    const card = (await screen.findByText('口播模板')).closest('li')!;
    expect(within(card).getByText('复刻模板')).toBeTruthy();
    expect(within(card).getByLabelText('视频模板信息').getAttribute('title')).toContain('标题 2 个\n字幕样式 1 组');

    await user.click(within(card).getByRole('button', { name: '复制提示词' }));
    await screen.findByText('视频模板“口播模板”的提示词已复制。');
    // user-event puts a clipboard of its own in place.
    const prompt = await navigator.clipboard.readText();
    expect(prompt).toContain('模板参数：/data/video-templates-local/talk/talk.template.json');
    expect(prompt).toContain('\n/data/agent-context.json\n');
    await user.click(screen.getByRole('button', { name: 'OK 知道了' }));

    await user.click(within(card).getByRole('button', { name: '模板结构' }));
    await waitFor(() => expect(window.location.hash).toBe('#draft-template/talk'));
  });

  it('adds local templates through the import dialog of kind video', async () => {
    stubFetch(() => json({ templates: [], category_options: [] }));
    localStorage.setItem('korrindo.customPresetDir', '/jy/Presets');
    const { bridge, user } = setup();
    bridge.handle('list_local_video_templates', { templates: [] });
    bridge.handle('scan_local_presets', { presets: [{ folder_path: '/jy/Presets/口播', name: '口播预设' }] });
    bridge.handle('import_local_templates', [
      { source_path: '/jy/Presets/口播', ok: true, name: '口播预设', template: { ...LOCAL, slug: 'talk2', name: '新口播' } },
      { source_path: '/jy/Presets/坏', ok: false, message: '未找到预设草稿' },
    ]);
    await user.click(await screen.findByRole('button', { name: 'AI 剪辑' }));
    // Only the local tab offers the import.
    await user.click(await screen.findByRole('tab', { name: '在线模板' }));
    await screen.findByText('暂无在线视频模板，后台上传发布后会展示在这里。');
    expect(screen.queryByRole('button', { name: '添加模板' })).toBeNull();
    await user.click(await screen.findByRole('tab', { name: '本地模板' }));
    await screen.findByText('暂无本地 AI 模板');
    const adds = screen.getAllByRole('button', { name: '添加模板' });
    expect(adds.map((b) => b.title)).toEqual(['添加本地模板', '添加本地模板']);
    await user.click(adds[1]);

    const dialog = await screen.findByRole('dialog', { name: '添加AI 剪辑模板' });
    await waitFor(() => expect(within(dialog).getByRole('option', { name: '口播预设' })).toBeTruthy());
    // The dialog's own scan, after the shell's at start.
    expect(bridge.callsOf('scan_local_presets').at(-1)).toEqual({ customDir: '/jy/Presets' });
    await user.click(within(dialog).getByRole('button', { name: '加载解析' }));
    await within(dialog).findByText('成功 1 个 · 失败 1 个');
    expect(bridge.callsOf('import_local_templates')).toEqual([
      { paths: ['/jy/Presets/口播'], templateKind: 'video', customDir: '/jy/Presets' },
    ]);
    await screen.findByText('已添加 1 个本地AI模板。');
    await user.click(within(dialog).getByRole('button', { name: '完成' }));
    const card = (await screen.findByText('新口播')).closest('li')!;
    expect(card.getAttribute('data-slug')).toBe('talk2');
  });

  it('replaces a template of the same name only when the user says so', async () => {
    stubFetch(() => json({ templates: [], category_options: [] }));
    const { bridge, user } = setup();
    bridge.handle('list_local_video_templates', { templates: [] });
    bridge.handle('scan_local_presets', { presets: [{ folder_path: '/jy/Presets/口播', name: '口播预设' }] });
    const refused = { source_path: '/jy/Presets/口播', name: '口播', ok: false, exists: true, message: '模板库中已有同名模板：口播。导入会替换它，请确认后再导入。' };
    bridge.handle('import_local_templates', (args: Record<string, unknown>) =>
      args.replaceExisting
        ? [{ source_path: '/jy/Presets/口播', name: '新口播', ok: true, template: { ...LOCAL, slug: '口播', name: '新口播' } }]
        : [refused, { source_path: '/jy/Presets/坏', name: '坏', ok: false, message: '未找到预设草稿' }],
    );
    await user.click(await screen.findByRole('button', { name: 'AI 剪辑' }));
    await user.click(await screen.findByRole('tab', { name: '本地模板' }));
    await user.click(screen.getAllByRole('button', { name: '添加模板' })[0]);
    const dialog = await screen.findByRole('dialog', { name: '添加AI 剪辑模板' });
    await waitFor(() => expect(within(dialog).getByRole('option', { name: '口播预设' })).toBeTruthy());

    // Kept: the question goes, nothing is imported again, the refusal stays in view.
    await user.click(within(dialog).getByRole('button', { name: '加载解析' }));
    let ask = await screen.findByRole('dialog', { name: '替换已有模板？' });
    expect(ask.textContent).toContain('本地模板列表中已有同名模板：口播。');
    await user.click(within(ask).getByRole('button', { name: '保留原模板' }));
    await within(dialog).findByText('成功 0 个 · 失败 2 个');
    expect(screen.queryByRole('dialog', { name: '替换已有模板？' })).toBeNull();
    expect(bridge.callsOf('import_local_templates')).toHaveLength(1);

    // Replaced: the same preset again, with the user's word, and only that one.
    await user.click(within(dialog).getByRole('button', { name: '加载解析' }));
    ask = await screen.findByRole('dialog', { name: '替换已有模板？' });
    await user.click(within(ask).getByRole('button', { name: '替换' }));
    await within(dialog).findByText('成功 1 个 · 失败 1 个');
    expect(bridge.callsOf('import_local_templates').slice(1)).toEqual([
      { paths: ['/jy/Presets/口播'], templateKind: 'video', customDir: null },
      { paths: ['/jy/Presets/口播'], templateKind: 'video', customDir: null, replaceExisting: true },
    ]);
    await user.click(within(dialog).getByRole('button', { name: '完成' }));
    expect((await screen.findByText('新口播')).closest('li')!.getAttribute('data-slug')).toBe('口播');
  });

  it('shows the key-subtitle presets and the default cover on their cards and opens their screens', async () => {
    stubFetch(() => json({ templates: [], category_options: [] }));
    resetAiPresetIndexStore();
    // The shell loads the index as it starts.
    const { user } = setup((bridge) => {
      bridge.handle('load_local_ai_preset_index', {
        schema_version: 2,
        enabled_preset_ids: ['p1'],
        presets: [{ preset_id: 'p1', name: '标准黑' }, { preset_id: 'p2', name: '标准白' }],
      });
      // The settings tab reads the library once, as it mounts.
      bridge.handle('get_cover_template_library', {
        default_template_id: 'c2',
        templates: [{ template_id: 'c1', name: '周末' }, { template_id: 'c2', name: '周末_封面' }],
        warnings: [],
      });
    });
    await user.click(await screen.findByRole('button', { name: 'AI 剪辑' }));
    await user.click(await screen.findByRole('tab', { name: '剪辑设置' }));
    const card = (title: string) => document.querySelector<HTMLButtonElement>(`[data-card="${title}"]`)!;
    await waitFor(() => expect(card('重点字幕预设').textContent).toContain('已下载 2 个'));
    await waitFor(() => expect(card('封面模板').textContent).toContain('周末_封面'));
    expect(card('重点字幕预设').disabled).toBe(false);
    await user.click(card('封面模板'));
    expect(await screen.findByRole('searchbox', { name: '搜索封面模板' })).toBeTruthy();
  });

  it('pushes a new head skip to the runtime context and agent-context.json', async () => {
    localStorage.setItem('korrindo.videoEditingSettings', JSON.stringify({ materialVideoHeadTrimMs: 750 }));
    stubFetch(() => json({ templates: [], category_options: [] }));
    const { bridge, user } = setup();
    await user.click(await screen.findByRole('button', { name: 'AI 剪辑' }));
    await user.click(await screen.findByRole('tab', { name: '剪辑设置' }));
    // A stored 750 reads as 500 and is pushed as 500.
    await waitFor(() => expect(bridge.callsOf('update_agent_api_context').length).toBeGreaterThan(0));
    const pushed = () =>
      bridge.callsOf('update_agent_api_context').map((c) => (c.input as { video_editing_settings: { source_trim: { video_head_ms: number } } }).video_editing_settings.source_trim.video_head_ms);
    expect(pushed()).toEqual([500]);
    const card = await screen.findByText('当前：0.5 秒 推荐');
    await user.click(card.closest('button')!);
    const dialog = await screen.findByRole('dialog', { name: '素材开头跳过' });
    const writes = bridge.callsOf('save_agent_context_file').length;
    await user.click(within(dialog).getByRole('button', { name: '2 秒' }));
    await waitFor(() => expect(pushed()).toEqual([500, 2000]));
    await waitFor(() => expect(bridge.callsOf('save_agent_context_file')).toHaveLength(writes + 1));
    const last = bridge.callsOf('save_agent_context_file').at(-1)!.input as { video_editing_settings: { source_trim: { video_head_ms: number } } };
    expect(last.video_editing_settings.source_trim.video_head_ms).toBe(2000);
    expect(JSON.parse(localStorage.getItem('korrindo.videoEditingSettings')!).materialVideoHeadTrimMs).toBe(2000);
  });
});

describe('template preview size', () => {
  it('fits the frame in the window and the 720 px limit', async () => {
    const { previewFrameSize } = await import('../../components/TemplatePreviewDialog');
    // Before the metadata: 9:16 in a tall window, limited by the height.
    expect(previewFrameSize(null, { width: 1200, height: 900 })).toEqual({ width: 548 * (9 / 16), height: 548 });
    // A landscape video in a narrow window: limited by the width.
    const wide = previewFrameSize({ width: 1920, height: 1080 }, { width: 500, height: 900 });
    expect(wide.width).toBeCloseTo(452);
    expect(wide.height).toBeCloseTo(452 / (16 / 9));
    // A missing side reads as 0.5625.
    expect(previewFrameSize({ width: 0, height: 100 }, { width: 1200, height: 900 }).width).toBeCloseTo(548 * 0.5625);
  });
});
