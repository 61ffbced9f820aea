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
import { consentKey } from '../account/auth';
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

async function setup({ token = '' } = {}): Promise<FakeBridge> {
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
      materials: [beach],
      total: 1,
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
afterEach(() => vi.unstubAllGlobals());

async function openLibrary() {
  const user = userEvent.setup();
  await user.click(await screen.findByRole('button', { name: '素材库', exact: true }));
  const browser = await screen.findByTestId('sucai-browser');
  await within(browser).findByText('共 1 个素材');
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
    expect(embeddingCalls().length).toBe(before + 1);
    await user.click(browser.getByRole('button', { name: '搜索素材' }));
    await waitFor(() => expect(searchesOf(bridge).length).toBeGreaterThan(2));
    expect(embeddingCalls().length).toBe(before + 1);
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
