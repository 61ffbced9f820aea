import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../App';
import { createFakeBridge, type FakeBridge } from '../../bridge/fake';
import { PageRegistry } from '../../shell/pages';
import { runStartup } from '../../state/startup';
import { json, stubFetch } from '../../test/fakeFetch';
import type { BrowserMaterial, SucaiSearchResult } from './browser';
import type { SucaiDbStatus, SucaiLibrary } from './model';
import { consentKey } from '../../state/auth';
import { SucaiScreen } from './SucaiScreen';

// jsdom has no PointerEvent; the drag reads pointerType and pointerId.
beforeAll(() => {
  if (!('PointerEvent' in window)) {
    class FakePointerEvent extends MouseEvent {
      pointerType: string;
      pointerId: number;
      constructor(type: string, init: PointerEventInit = {}) {
        super(type, init);
        this.pointerType = init.pointerType ?? '';
        this.pointerId = init.pointerId ?? 0;
      }
    }
    Object.defineProperty(window, 'PointerEvent', { value: FakePointerEvent, configurable: true });
  }
});

function makeToken(): string {
  const payload = btoa(JSON.stringify({ sub: 'u1', exp: Math.floor(Date.now() / 1000) + 3600 })).replace(/=+$/, '');
  return `eyJhbGciOiJIUzI1NiJ9.${payload}.sig`;
}

const library: SucaiLibrary = {
  id: 'lib_001',
  name: '旅行',
  root_path: '/d/sucai/libraries/旅行',
  material_count: 1,
  analyzed_count: 1,
  embedded_count: 1,
  pending_source_count: 0,
};

const beach: BrowserMaterial = {
  id: 'mat_1',
  library_id: 'lib_001',
  file_name: 'Beach.mp4',
  path: '/d/sucai/libraries/旅行/Beach.mp4',
  type: 'video',
  summary: '海边日落',
  keywords_json: '["海边"]',
  analysis_status: 'completed',
  embedding_status: 'completed',
  duration_sec: 12.4,
  width: 1920,
  height: 1080,
  library_name: '旅行',
};

async function setup({ token = '', materials = [beach] } = {}): Promise<FakeBridge> {
  const bridge = createFakeBridge();
  const db: SucaiDbStatus = { db_path: '/d/sucai/tarvo-sucai.db', libraries: [library], collections: [], materials: [] };
  bridge.handle('load_auth_session', { token, expires_at: 0, migrated: true });
  bridge.handle('get_sucai_db_status', () => structuredClone(db));
  bridge.handle('get_sucai_storage_status', { library_base_dir: '/d/sucai/libraries', library_count: 1, material_count: 1 });
  bridge.handle('get_sucai_thumbnails', { thumbnails: { mat_1: '/d/sucai/thumbnails/mat_1.jpg' }, missing_count: 0 });
  bridge.handle('get_sucai_thumbnail_job', { status: 'completed', total: 0, processed: 0, generated: 0, skipped: 0, failed: 0 });
  bridge.handle('search_sucai_materials', (args: Record<string, unknown>): SucaiSearchResult => {
    const semantic = Array.isArray(args.queryEmbedding);
    return {
      materials,
      total: materials.length,
      offset: Number(args.offset),
      has_more: false,
      mode: semantic ? 'semantic' : 'keyword',
      message: !semantic && args.query ? '当前使用关键词搜索' : '',
    };
  });
  bridge.handle('start_sucai_material_drag', { dropped: true });
  const registry = new PageRegistry();
  registry.register('sucai', SucaiScreen);
  const startup = await runStartup(bridge);
  render(<App bridge={bridge} registry={registry} startup={startup} />);
  return bridge;
}

const searchesOf = (bridge: FakeBridge) => bridge.callsOf('search_sucai_materials') as Record<string, unknown>[];

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem('korrindo.sucai.selectedLibraryId', 'lib_001');
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function openLibrary(shown = 1) {
  const user = userEvent.setup();
  await user.click(await screen.findByRole('button', { name: '素材库', exact: true }));
  const browser = await screen.findByTestId('sucai-browser');
  await within(browser).findByText(`共 ${shown} 个素材`);
  return { user, browser: within(browser) };
}

describe('material browser', () => {
  it('searches by keyword without a login, and says so when the query vector fails', async () => {
    const calls = stubFetch((url) => (url.includes('/api/sucai/embeddings') ? new Response('down', { status: 503 }) : json({})));
    const bridge = await setup();
    const { user, browser } = await openLibrary();
    await user.type(browser.getByLabelText('搜索素材内容'), '海边{Enter}');
    await browser.findByText('找到 1 个素材');
    expect(calls.filter((c) => c.url.includes('/api/sucai/embeddings'))).toHaveLength(0);
    expect(searchesOf(bridge).at(-1)).toMatchObject({ query: '海边', libraryId: 'lib_001', queryEmbedding: null, limit: 24, offset: 0 });
    expect(browser.getByText('当前使用关键词搜索')).toBeTruthy();
  });

  it('asks the service for the query vector once per text and falls back when it fails', async () => {
    let fail = true;
    const calls = stubFetch((url) => {
      if (url.endsWith('/api/auth/me')) return json({ user: { id: 'u1', phone: '13900000000' } });
      if (!url.includes('/api/sucai/embeddings')) return json({});
      return fail
        ? new Response('down', { status: 503 })
        : json({ provider: 'p', model: 'm', embeddings: [{ id: 'manual-search', embedding: [0.1, 0.2] }] });
    });
    localStorage.setItem(
      consentKey('u1'),
      JSON.stringify({ schemaVersion: 1, userId: 'u1', version: '2026-11-10.v1', acceptedAt: new Date().toISOString() }),
    );
    const bridge = await setup({ token: makeToken() });
    const { user, browser } = await openLibrary();
    const box = browser.getByLabelText('搜索素材内容');
    await user.type(box, '海边{Enter}');
    await browser.findByText('智能搜索暂不可用，当前使用关键词搜索。');
    const embeddingCalls = () => calls.filter((c) => c.url.includes('/api/sucai/embeddings'));
    expect(embeddingCalls().length).toBeGreaterThan(0);
    const body = JSON.parse(String(embeddingCalls()[0].init.body));
    expect(body).toMatchObject({ purpose: 'script_query', items: [{ id: 'manual-search', text: '海边' }] });
    expect(body.request_id).toMatch(/^sucai-search-\d+-[0-9a-f]{8}$/);
    expect(new Headers(embeddingCalls()[0].init.headers).get('Authorization')).toMatch(/^Bearer /);

    // The failure was forgotten: the same text asks again, and the answer is kept.
    fail = false;
    const before = embeddingCalls().length;
    await user.click(browser.getByRole('button', { name: '搜索素材' }));
    await waitFor(() => expect(searchesOf(bridge).at(-1)).toMatchObject({ queryEmbedding: [0.1, 0.2], embeddingProvider: 'p', embeddingModel: 'm' }));
    // A ranking, not a count of matches.
    await browser.findByText('按与描述的接近程度排列 1 个素材');
    expect(browser.queryByText('找到 1 个素材')).toBeNull();
    // The recent searches do not open again over the result.
    expect(screen.queryByRole('listbox', { name: '最近搜索' })).toBeNull();
    expect(embeddingCalls().length).toBe(before + 1);
    await user.click(browser.getByRole('button', { name: '搜索素材' }));
    await waitFor(() => expect(searchesOf(bridge).length).toBeGreaterThan(2));
    expect(embeddingCalls().length).toBe(before + 1);
  });

  it('builds the index of the open library from "更多", pairing each vector with its source hash', async () => {
    const calls = stubFetch((url) => {
      if (url.endsWith('/api/auth/me')) return json({ user: { id: 'u1', phone: '13900000000' } });
      if (!url.includes('/api/sucai/embeddings')) return json({});
      return json({
        provider: 'p',
        model: 'm',
        embeddings: [
          { id: 'mat_1', embedding: [0.5, 0.25] },
          { id: 'unknown', embedding: [1] },
          { id: 'mat_2', embedding: [] },
        ],
      });
    });
    localStorage.setItem(
      consentKey('u1'),
      JSON.stringify({ schemaVersion: 1, userId: 'u1', version: '2026-11-10.v1', acceptedAt: new Date().toISOString() }),
    );
    const bridge = await setup({ token: makeToken() });
    bridge.handle('list_sucai_embedding_items', {
      items: [
        { id: 'mat_1', text: '海边日落', source_hash: 'h1' },
        { id: 'mat_2', text: '山', source_hash: 'h2' },
      ],
    });
    bridge.handle('save_sucai_embeddings', { db_path: '/d/sucai/tarvo-sucai.db', saved: 1 });
    const { user } = await openLibrary();
    await user.click(screen.getByRole('button', { name: '更多' }));
    // Every analysed material has a vector: the action rebuilds. (A click
    // without the pointer's way there, which would leave the hover menu.)
    fireEvent.click(screen.getByRole('menuitem', { name: '更新索引' }));
    const dialog = screen.getByRole('dialog', { name: '更新索引' });
    expect(within(dialog).getByText('为已整理好的素材生成智能索引，方便后续匹配使用。')).toBeTruthy();
    await user.click(within(dialog).getByRole('button', { name: '开始更新' }));
    await screen.findByText('已更新 1 个素材的智能索引。');
    expect(screen.queryByRole('dialog', { name: '更新索引' })).toBeNull();
    expect(bridge.callsOf('list_sucai_embedding_items')).toEqual([{ libraryId: 'lib_001', collectionId: null, limit: 100 }]);
    const request = calls.find((c) => c.url.includes('/api/sucai/embeddings'));
    const body = JSON.parse(String(request?.init.body));
    expect(body).toMatchObject({
      purpose: 'material_index',
      items: [
        { id: 'mat_1', text: '海边日落' },
        { id: 'mat_2', text: '山' },
      ],
    });
    expect(body.request_id).toMatch(/^sucai-material-\d+-[0-9a-f]{8}$/);
    expect(bridge.callsOf('save_sucai_embeddings')).toEqual([
      { provider: 'p', model: 'm', items: [{ id: 'mat_1', source_hash: 'h1', embedding: [0.5, 0.25] }] },
    ]);
  });

  it('asks for a login before building the index', async () => {
    stubFetch(() => json({}));
    const bridge = await setup();
    bridge.handle('list_sucai_embedding_items', { items: [] });
    const { user } = await openLibrary();
    await user.click(screen.getByRole('button', { name: '更多' }));
    fireEvent.click(screen.getByRole('menuitem', { name: '更新索引' }));
    await user.click(within(screen.getByRole('dialog', { name: '更新索引' })).getByRole('button', { name: '开始更新' }));
    await screen.findByText('请先登录后再生成素材向量。');
    expect(screen.queryByTestId('sucai-browser')).toBeNull();
    expect(bridge.callsOf('list_sucai_embedding_items')).toHaveLength(0);
  });

  it('opens the preview after a short press and drags the file out after a long one', async () => {
    stubFetch(() => json({}));
    const bridge = await setup();
    const { browser } = await openLibrary();
    const media = browser.getByRole('button', { name: '预览或拖出 Beach.mp4' });
    expect(within(media).getByText('0:12')).toBeTruthy();
    const mouse = { pointerType: 'mouse', pointerId: 1, button: 0 };
    // 5 px and released: a click.
    fireEvent.pointerDown(media, { ...mouse, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(media, { ...mouse, buttons: 1, clientX: 13, clientY: 14 });
    fireEvent.pointerUp(media, mouse);
    fireEvent.click(media);
    const preview = await screen.findByRole('dialog', { name: 'Beach.mp4' });
    expect(within(preview).getByLabelText('预览视频 Beach.mp4')).toBeTruthy();
    expect(bridge.callsOf('start_sucai_material_drag')).toHaveLength(0);
    fireEvent.click(within(preview).getByRole('button', { name: '关闭预览' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Beach.mp4' })).toBeNull());

    // 6 px with the button down: the native drag, and its click is swallowed.
    fireEvent.pointerDown(media, { ...mouse, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(media, { ...mouse, buttons: 1, clientX: 16, clientY: 10 });
    await waitFor(() => expect(bridge.callsOf('start_sucai_material_drag')).toEqual([{ materialId: 'mat_1' }]));
    await act(async () => {
      fireEvent.click(media);
    });
    expect(screen.queryByRole('dialog', { name: 'Beach.mp4' })).toBeNull();
    // A touch press never drags.
    fireEvent.pointerDown(media, { pointerType: 'touch', pointerId: 2, button: 0, clientX: 0, clientY: 0 });
    fireEvent.pointerMove(media, { pointerType: 'touch', pointerId: 2, buttons: 1, clientX: 40, clientY: 0 });
    expect(bridge.callsOf('start_sucai_material_drag')).toHaveLength(1);
  });
});

const clip = (n: number): BrowserMaterial => ({ ...beach, id: `mat_${n}`, file_name: `clip${n}.mp4`, summary: `片段${n}` });

describe('editing materials', () => {
  it('saves the description and the split keywords, and keeps the dialog open on a failure', async () => {
    stubFetch(() => json({}));
    const bridge = await setup({ materials: [{ ...beach, quality_score: 0.8, original_file_name: 'IMG_1.MP4' }] });
    const { user, browser } = await openLibrary();
    await user.click(browser.getByRole('button', { name: '编辑详情' }));
    const dialog = screen.getByRole('dialog', { name: '素材详情' });
    expect(within(dialog).getByText('文件名称：Beach.mp4')).toBeTruthy();
    expect(within(dialog).getByText('原始文件：IMG_1.MP4')).toBeTruthy();
    const summary = within(dialog).getByPlaceholderText('写一句话描述这个素材');
    const keywords = within(dialog).getByPlaceholderText('多个标签可用逗号、顿号或换行分隔');
    expect((keywords as HTMLTextAreaElement).value).toBe('海边');

    await user.clear(summary);
    await user.type(summary, '   ');
    await user.click(within(dialog).getByRole('button', { name: '保存修改' }));
    expect(within(dialog).getByText('请先填写素材描述。')).toBeTruthy();
    expect(bridge.callsOf('update_sucai_material')).toHaveLength(0);

    bridge.fail('update_sucai_material', '保存素材修改失败：database is locked');
    await user.type(summary, ' 黄昏的海滩 ');
    await user.clear(keywords);
    await user.type(keywords, '海边，日落、 夕阳{Enter}海边;');
    await user.click(within(dialog).getByRole('button', { name: '保存修改' }));
    await screen.findByText('保存素材修改失败：database is locked');
    expect(screen.getByRole('dialog', { name: '素材详情' })).toBe(dialog);

    bridge.handle('update_sucai_material', { status: { db_path: '/d/sucai/tarvo-sucai.db', libraries: [library], collections: [], materials: [] } });
    const searches = searchesOf(bridge).length;
    await user.click(within(dialog).getByRole('button', { name: '保存修改' }));
    await screen.findByText('素材修改已保存，后续需要重新更新索引。');
    expect(bridge.callsOf('update_sucai_material').at(-1)).toEqual({
      materialId: 'mat_1',
      summary: '黄昏的海滩',
      keywords: ['海边', '日落', '夕阳', '海边'],
      qualityScore: 0.8,
    });
    expect(screen.queryByRole('dialog', { name: '素材详情' })).toBeNull();
    // The new status searches again, so the card shows what was saved.
    await waitFor(() => expect(searchesOf(bridge).length).toBeGreaterThan(searches));
  });

  it('re-analyses and deletes a material after their confirmations', async () => {
    stubFetch(() => json({}));
    const bridge = await setup({ materials: [{ ...beach, file_name: '' }] });
    bridge.handle('reset_sucai_material_analysis', {});
    bridge.handle('delete_sucai_material', { warnings: ['素材文件不在素材库目录内，已只删除素材记录，文件保留在原处：/old/Beach.mp4'] });
    const { user, browser } = await openLibrary();

    await user.click(browser.getByRole('button', { name: '编辑详情' }));
    await user.click(within(screen.getByRole('dialog', { name: '素材详情' })).getByRole('button', { name: '重新分析' }));
    let confirm = screen.getByRole('dialog', { name: '重新分析这个素材？' });
    await user.click(within(confirm).getByRole('button', { name: '取消' }));
    expect(bridge.callsOf('reset_sucai_material_analysis')).toHaveLength(0);
    await user.click(within(screen.getByRole('dialog', { name: '素材详情' })).getByRole('button', { name: '重新分析' }));
    confirm = screen.getByRole('dialog', { name: '重新分析这个素材？' });
    await user.click(within(confirm).getByRole('button', { name: '确认重新分析' }));
    await screen.findByText('素材已改为待分析，可重新发送给 Agent 处理。');
    expect(bridge.callsOf('reset_sucai_material_analysis')).toEqual([{ materialId: 'mat_1' }]);
    expect(screen.queryByRole('dialog', { name: '素材详情' })).toBeNull();

    await user.click(browser.getByRole('button', { name: '编辑详情' }));
    await user.click(within(screen.getByRole('dialog', { name: '素材详情' })).getByRole('button', { name: '删除素材' }));
    confirm = screen.getByRole('dialog', { name: '删除这个素材？' });
    expect(within(confirm).getByText('会永久删除素材库中的本地文件及其记录；素材库外的原始来源文件不受影响。')).toBeTruthy();
    await user.click(within(confirm).getByRole('button', { name: '确认删除' }));
    // Without a file name the notice names the id.
    await screen.findByText('已删除素材：mat_1');
    // A file the deletion left in place is said.
    await screen.findByText('素材文件不在素材库目录内，已只删除素材记录，文件保留在原处：/old/Beach.mp4');
    expect(bridge.callsOf('delete_sucai_material')).toEqual([{ materialId: 'mat_1' }]);
    expect(screen.queryByRole('dialog', { name: '素材详情' })).toBeNull();
  });

  it('selects the shown page in the list view and deletes it in one batch, counting failures', async () => {
    stubFetch(() => json({}));
    const bridge = await setup({ materials: [clip(1), clip(2), clip(3)] });
    bridge.handle('delete_sucai_materials', ({ materialIds }: Record<string, unknown>) => {
      const ids = materialIds as string[];
      return {
        deleted: ids.filter((id) => id !== 'mat_2'),
        failed: ids.filter((id) => id === 'mat_2').map((id) => ({ material_id: id, error: '删除素材失败：文件被占用' })),
        warnings: [],
      };
    });
    const { user, browser } = await openLibrary(3);
    await user.click(browser.getByRole('button', { name: '列表' }));
    const table = browser.getByRole('table');
    expect(within(table).getByText('clip1.mp4').closest('td')?.title).toContain('文件：clip1.mp4\n素材库：旅行\n标签：海边\n描述：片段1');

    // Ticking one row does not open it; the header box takes the whole page.
    await user.click(within(table).getByLabelText('选择 clip1.mp4'));
    expect(screen.queryByRole('dialog', { name: '素材详情' })).toBeNull();
    expect(browser.getByText('已选择 1 个')).toBeTruthy();
    await user.click(within(table).getByLabelText('选择当前页素材'));
    expect(browser.getByText('已选择 3 个')).toBeTruthy();

    // Switching to the grid forgets the selection.
    await user.click(browser.getByRole('button', { name: '网格' }));
    await user.click(browser.getByRole('button', { name: '列表' }));
    expect(browser.queryByText(/已选择/)).toBeNull();
    await user.click(within(browser.getByRole('table')).getByLabelText('选择当前页素材'));

    await user.click(browser.getByRole('button', { name: '删除' }));
    const confirm = screen.getByRole('dialog', { name: '批量删除素材？' });
    expect(
      within(confirm).getByText('确定删除选中的 3 个素材吗？会删除正式素材记录和素材库中的复制文件，不会删除你的原始素材。'),
    ).toBeTruthy();
    await user.click(within(confirm).getByRole('button', { name: '确认删除' }));
    await screen.findByText('批量处理完成：成功 2 个，失败 1 个。');
    expect(bridge.callsOf('delete_sucai_materials')).toEqual([{ materialIds: ['mat_1', 'mat_2', 'mat_3'] }]);
    expect(browser.queryByText(/已选择/)).toBeNull();

    // A row click opens the material dialog.
    await user.click(within(browser.getByRole('table')).getByText('片段2'));
    expect(screen.getByRole('dialog', { name: '素材详情' })).toBeTruthy();
  });

  it('shows the hover card after the mouse rests on a card, not before, and hides it on a key', async () => {
    stubFetch(() => json({}));
    await setup();
    const { browser } = await openLibrary();
    const media = browser.getByRole('button', { name: '预览或拖出 Beach.mp4' });
    expect(media.getAttribute('title')).toBeNull();
    fireEvent.pointerMove(media, { pointerType: 'mouse', buttons: 0, clientX: 20, clientY: 20 });
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(screen.queryByRole('tooltip')).toBeNull();
    const card = await screen.findByRole('tooltip');
    expect(card.textContent).toBe('Beach.mp4素材库：旅行描述：海边日落');
    fireEvent.keyDown(window, { key: 'Shift' });
    expect(screen.queryByRole('tooltip')).toBeNull();
    // A pressed button (the start of a drag) never shows it.
    fireEvent.pointerMove(media, { pointerType: 'mouse', buttons: 1, clientX: 20, clientY: 20 });
    await new Promise((resolve) => setTimeout(resolve, 600));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('keeps the preview open with its own text when the delete fails', async () => {
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
    const load = vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => undefined);
    stubFetch(() => json({}));
    const bridge = await setup();
    bridge.fail('delete_sucai_material', '删除素材失败：文件被占用');
    const { user, browser } = await openLibrary();
    await user.click(browser.getByRole('button', { name: '预览或拖出 Beach.mp4' }));
    const preview = await screen.findByRole('dialog', { name: 'Beach.mp4' });
    await user.click(within(preview).getByRole('button', { name: '删除素材' }));
    const confirm = screen.getByRole('dialog', { name: '删除这个素材？' });
    await user.click(within(confirm).getByRole('button', { name: '确认删除' }));
    await within(confirm).findByText('素材未能删除，请稍后重试。');
    expect(screen.getByText('删除素材失败：文件被占用')).toBeTruthy();
    expect(screen.getByRole('dialog', { name: 'Beach.mp4' })).toBe(preview);
    // Unloaded for the delete, loaded again after it failed.
    expect(load).toHaveBeenCalledTimes(2);
    expect(within(preview).getByLabelText('预览视频 Beach.mp4').getAttribute('src')).toContain('Beach.mp4');
  });

  it('puts the page back where it was after a delete from the preview, clamped to the new height', async () => {
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => undefined);
    stubFetch(() => json({}));
    let height = 3000;
    const bridge = await setup({ materials: [clip(1), clip(2)] });
    bridge.handle('delete_sucai_material', () => {
      height = 1000;
      return { warnings: [] };
    });
    const { user, browser } = await openLibrary(2);
    const scroller = document.querySelector('main.content') as HTMLElement;
    scroller.style.overflowY = 'auto';
    Object.defineProperty(scroller, 'scrollHeight', { get: () => height, configurable: true });
    Object.defineProperty(scroller, 'clientHeight', { get: () => 500, configurable: true });
    scroller.scrollTop = 1800;
    const searches = searchesOf(bridge).length;

    await user.click(browser.getByRole('button', { name: '预览或拖出 clip2.mp4' }));
    const preview = await screen.findByRole('dialog', { name: 'clip2.mp4' });
    await user.click(within(preview).getByRole('button', { name: '删除素材' }));
    await user.click(within(screen.getByRole('dialog', { name: '删除这个素材？' })).getByRole('button', { name: '确认删除' }));
    await screen.findByText('已删除素材：clip2.mp4');
    await waitFor(() => expect(searchesOf(bridge).length).toBeGreaterThan(searches));
    await waitFor(() => expect(scroller.scrollTop).toBe(500));
    expect(screen.queryByRole('dialog', { name: 'clip2.mp4' })).toBeNull();
  });
});
