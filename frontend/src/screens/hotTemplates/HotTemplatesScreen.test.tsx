import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { PageRegistry } from '../../shell/pages';
import { json, stubFetch } from '../../test/fakeFetch';
import { renderApp } from '../../test/renderApp';
import { HotTemplatesScreen } from './HotTemplatesScreen';

afterEach(() => {
  window.localStorage.clear();
  vi.restoreAllMocks();
});

const page = (from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, i) => ({ slug: `t${from + i}`, name: `模板 ${from + i}` }));

function setup(answers: Record<string, Array<() => Response>>, grant?: (slug: string) => Response) {
  const calls = stubFetch((url, init) => {
    if (grant && url.endsWith('/api/templates/download')) {
      return grant(JSON.parse(String(init?.body ?? '{}')).slug);
    }
    const match = /\/api\/hot-templates\?(.*)$/.exec(url);
    if (!match) return new Response('offline', { status: 503 });
    const key = new URLSearchParams(match[1]).get('page') ?? '';
    const next = answers[key]?.shift();
    return next ? next() : new Response('gone', { status: 404 });
  });
  const bridge = createFakeBridge();
  bridge.handle('scan_hot_template_cache', {});
  bridge.handle('list_local_hot_templates', { templates: [] });
  bridge.handle('get_agent_api_context', { agent_context_file: '\\\\?\\C:\\data\\agent-context.json', port: 17651 });
  bridge.handle('update_agent_api_context', {});
  bridge.handle('save_agent_context_file', { ok: true });
  bridge.handle('get_sucai_db_status', { db_path: '/data/tarvo-sucai.db', libraries: [], collections: [] });
  const registry = new PageRegistry();
  registry.register('hotTemplates', HotTemplatesScreen);
  renderApp(bridge, registry);
  return { calls, bridge, user: userEvent.setup() };
}

const pageRequests = (calls: { url: string }[]) =>
  calls.filter((c) => c.url.includes('/api/hot-templates')).map((c) => new URL(c.url).searchParams.get('page'));

describe('hot templates screen', () => {
  it('retries a failed first page and a failed next page, keeping what was loaded', async () => {
    const failed = () => new Response('down', { status: 500 });
    const { calls, user } = setup({
      '1': [failed, () => json({ templates: page(1, 50), pagination: { page: 1, total: 60 } })],
      '2': [failed, () => json({ templates: [...page(50, 60)], pagination: { page: 2, total: 60 } })],
    });
    await screen.findByText('模板加载失败，请检查网络后重试。');
    await user.click(screen.getByRole('button', { name: '重试' }));
    await screen.findByText('已加载 50 / 60 个模板');

    await user.click(screen.getByRole('button', { name: '加载更多' }));
    await screen.findByText('加载更多失败，请重试。');
    expect(document.querySelectorAll('.hot-card')).toHaveLength(50);
    await user.click(screen.getByRole('button', { name: '重试' }));
    // t50 came twice: shown once, at its first place.
    await screen.findByText('已加载 60 / 60 个模板');
    expect(document.querySelectorAll('[data-slug="t50"]')).toHaveLength(1);
    expect(pageRequests(calls)).toEqual(['1', '1', '2', '2']);
  });

  it('shows a fresh cached first page without asking the service, and refresh asks again', async () => {
    const { calls, user } = setup({
      '1': [
        () => json({ templates: page(1, 2), pagination: { page: 1, total: 2 } }),
        () => json({ templates: page(1, 3), pagination: { page: 1, total: 3 } }),
      ],
    });
    await screen.findByText('已加载 2 / 2 个模板');
    await user.click(screen.getByRole('tab', { name: '本地模板' }));
    await screen.findByText('暂无本地爆款模板');
    await user.click(screen.getByRole('tab', { name: '在线模板' }));
    await screen.findByText('已加载 2 / 2 个模板');
    expect(pageRequests(calls)).toEqual(['1']);
    await user.click(screen.getByRole('button', { name: '刷新爆款模板' }));
    await screen.findByText('已加载 3 / 3 个模板');
    await waitFor(() => expect(pageRequests(calls)).toEqual(['1', '1']));
  });
});

describe('deleting a local hot template', () => {
  it('asks with the cancel and confirm buttons, then takes the reply list', async () => {
    const { bridge, user } = setup({ '1': [() => json({ templates: [], pagination: { page: 1, total: 0 } })] });
    bridge.handle('list_local_hot_templates', { templates: [{ slug: 'mine', name: '我的模板' }] });
    bridge.handle('delete_local_hot_template', { templates: [] });
    await user.click(screen.getByRole('tab', { name: '本地模板' }));
    const card = await waitFor(() => {
      const found = document.querySelector<HTMLElement>('[data-slug="mine"]');
      expect(found).toBeTruthy();
      return found!;
    });
    fireEvent.contextMenu(card);
    await user.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: '删除模板' }));
    const dialog = screen.getByRole('dialog', { name: '删除本地爆款模板？' });
    expect(within(dialog).getAllByRole('button').map((b) => b.textContent).filter((t) => t !== '')).toEqual(
      expect.arrayContaining(['取消', '确认删除']),
    );
    await user.click(within(dialog).getByRole('button', { name: '确认删除' }));
    await screen.findByText('本地爆款模板已删除。');
    expect(bridge.callsOf('delete_local_hot_template')).toEqual([{ slug: 'mine' }]);
    expect(document.querySelector('[data-slug="mine"]')).toBeNull();
  });
});

describe('hot template prompts', () => {
  const installed = (slugs: string[]) =>
    window.localStorage.setItem(
      'korrindo.hotTemplateInstallPaths',
      JSON.stringify(Object.fromEntries(slugs.map((slug) => [slug, { templatePath: `/hot/${slug}`, configPath: `/hot/${slug}/${slug}.template.json` }]))),
    );
  const card = (slug: string) => document.querySelector<HTMLElement>(`[data-slug="${slug}"]`)!;

  it('copies the single prompt with its parameter path and the library line, then says where to paste it', async () => {
    installed(['t2']);
    window.localStorage.setItem('korrindo.sucai.selectedCollectionId', 'c1');
    const { bridge, user } = setup({ '1': [() => json({ templates: [{ slug: 't2', name: '模板 2' }], pagination: { page: 1, total: 1 } })] });
    bridge.handle('get_sucai_db_status', {
      db_path: '/data/tarvo-sucai.db',
      libraries: [{ id: 'l1', name: '街拍', root_path: '/media' }],
      collections: [{ id: 'c1', library_id: 'l1', name: '夜景' }],
    });
    await screen.findByText('已加载 1 / 1 个模板');
    // The snapshot poll must have answered before the copy.
    await waitFor(() => expect(bridge.callsOf('get_agent_api_context').length).toBeGreaterThan(0));
    await user.click(within(card('t2')).getByRole('button', { name: '复制提示词' }));
    const dialog = await screen.findByRole('dialog', { name: '提示词已复制' });
    expect(within(dialog).getByText('爆款模板“模板 2”的提示词已复制。')).toBeTruthy();
    expect(within(dialog).getByText('下一步，发送给 Agent')).toBeTruthy();
    expect(await navigator.clipboard.readText()).toBe(
      [
        '调用 $tarvo-hot-template-skill，使用青禾 Tarvo 的爆款模板生成剪映视频草稿。',
        '',
        'Agent 上下文文件：',
        'C:\\data\\agent-context.json',
        '',
        '任务：单个模板',
        '模板：模板 2',
        '模板标识：t2',
        '模板参数：/hot/t2/t2.template.json',
        '素材库：街拍 / 夜景',
        '',
        '请根据我接下来提供的主题、产品资料或内容方向，适配这个模板生成一条剪映视频草稿。',
        '请先读取 Agent 上下文文件，并优先使用上方模板参数；如果路径不存在，再根据模板名称从 Agent 上下文中查找。',
        '如果没有安装这个 Skill，请从 Agent 上下文文件里的 Skill 源目录先进行安装。',
        '',
        '现在开始。',
      ].join('\n'),
    );
    expect(screen.getByText('Agent 提示词已复制。')).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: 'OK 知道了' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    // Already installed: nothing was downloaded.
    expect(bridge.callsOf('install_online_preset')).toEqual([]);
  });

  it('offers no prompt while AI editing is off', async () => {
    window.localStorage.setItem('korrindo.aiEditingEnabled', 'false');
    setup({ '1': [() => json({ templates: [{ slug: 't1', name: '模板 1' }], pagination: { page: 1, total: 1 } })] });
    await screen.findByText('已加载 1 / 1 个模板');
    const button = within(card('t1')).getByRole('button', { name: '复制提示词' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe('开启 AI 剪辑后可复制提示词');
    card('t1').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 5, clientY: 5 }));
    const menu = await screen.findByRole('menu');
    expect(within(menu).queryByText('复制提示词')).toBeNull();
    expect(within(menu).getByText('开启 AI 剪辑后可复制提示词。')).toBeTruthy();
  });

  it('installs what a batch lacks one by one and copies nothing when one install fails', async () => {
    const templates = [{ slug: 't1', name: '模板 1' }, { slug: 't2', name: '模板 2' }, { slug: 't3', name: 't3' }];
    let grantFails = true;
    const { bridge, user } = setup(
      { '1': [() => json({ templates, pagination: { page: 1, total: 3 } })] },
      (slug) => (slug === 't2' && grantFails ? new Response('no', { status: 500 }) : json({ download_url: `https://dl/${slug}.zip`, sha256: 'ab' })),
    );
    bridge.handle('install_online_preset', (args: Record<string, unknown>) => ({ cache_path: `/hot/${String(args.folderName)}` }));
    bridge.handle('save_hot_template_config', (args: Record<string, unknown>) => ({
      config_path: `/hot/${String(args.slug)}/${String(args.slug)}.template.json`,
      tool_dir: '/kit',
      skill_dir: '/kit/skills',
    }));
    await screen.findByText('已加载 3 / 3 个模板');
    await user.click(screen.getByRole('button', { name: '多选' }));
    const batch = screen.getByRole('button', { name: '复制批量提示词' }) as HTMLButtonElement;
    await user.click(within(card('t1')).getByRole('button', { name: '选择模板' }));
    expect(batch.disabled).toBe(true);
    // Chosen out of list order; the prompt follows the list.
    await user.click(within(card('t3')).getByRole('button', { name: '选择模板' }));
    await user.click(within(card('t2')).getByRole('button', { name: '选择模板' }));
    expect(screen.getByText('已选择 3 个')).toBeTruthy();

    await navigator.clipboard.writeText('earlier text');
    await user.click(batch);
    await screen.findByText('模板“模板 2”下载失败，暂时无法复制批量提示词。');
    expect(bridge.callsOf('install_online_preset').map((c) => c.folderName)).toEqual(['t1']);
    expect(await navigator.clipboard.readText()).toBe('earlier text');
    expect(screen.queryByRole('dialog')).toBeNull();

    grantFails = false;
    await user.click(batch);
    const dialog = await screen.findByRole('dialog', { name: '批量提示词已复制' });
    expect(within(dialog).getByText('已复制 3 个爆款模板的批量提示词。')).toBeTruthy();
    // t1 stayed installed from the first try.
    expect(bridge.callsOf('install_online_preset').map((c) => c.folderName)).toEqual(['t1', 't2', 't3']);
    const prompt = await navigator.clipboard.readText();
    expect(prompt.startsWith('调用 $tarvo-hot-template-skill，使用青禾 Tarvo 的 3 个爆款模板批量生成剪映视频草稿。')).toBe(true);
    expect(prompt).toContain('模板：\n1. 模板 1（t1）\n2. 模板 2（t2）\n3. t3\n\n请基于');
    expect(screen.getByText('已复制 3 个模板的批量提示词。')).toBeTruthy();
  });

  it('opens the large preview of kind hot with the template music named and the demo music in step', async () => {
    const played: HTMLMediaElement[] = [];
    const paused: HTMLMediaElement[] = [];
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
      played.push(this);
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
      paused.push(this);
    });
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => undefined);
    const item = {
      slug: 't1',
      name: '模板 1',
      preview_url: 'https://cdn.example/t1.mp4',
      template_config: { template_bgm_resources: [{ name: '夏日', music_id: '88' }, { name: '99', music_id: '99' }] },
    };
    const { user } = setup({ '1': [() => json({ templates: [item], pagination: { page: 1, total: 1 } })] });
    const pill = await screen.findByRole('button', { name: '放大预览：模板 1' });
    await user.click(pill);

    const dialog = screen.getByRole('dialog', { name: '模板 1' });
    const help = within(dialog).getByRole('button', { name: '模板说明' });
    expect(help.getAttribute('title')).toBe(
      '预览画面已做模糊处理，使用时替换为实际素材即可。预览使用演示配乐，原配乐效果请在剪映内查看。\n原BGM：夏日',
    );
    const video = dialog.querySelector('video') as HTMLVideoElement;
    expect(video.muted).toBe(true);
    // The video starts: the demo track follows at its volume.
    Object.defineProperty(video, 'paused', { configurable: true, get: () => false });
    fireEvent(video, new Event('playing'));
    await waitFor(() => {
      const audio = played.filter((el) => el instanceof HTMLAudioElement).at(-1);
      expect(audio?.src).toMatch(/\/preview-audio\/tarvo-preview-demo\.mp3$/);
      expect(audio?.volume).toBe(0.35);
    });
    const audio = played.find((el) => el instanceof HTMLAudioElement) as HTMLAudioElement;

    paused.length = 0;
    await user.click(within(dialog).getByRole('button', { name: '关闭预览' }));
    expect(screen.queryByRole('dialog', { name: '模板 1' })).toBeNull();
    expect(paused).toContain(audio);
    expect(audio.currentTime).toBe(0);
    expect(document.activeElement).toBe(pill);
    // Leaving the screen releases the music while the media stubs still stand.
    cleanup();
  });
});
