import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../bridge/fake';
import { PageRegistry } from '../../shell/pages';
import { json, stubFetch } from '../../test/fakeFetch';
import { renderApp } from '../../test/renderApp';
import { HotTemplatesScreen } from './HotTemplatesScreen';

afterEach(() => window.localStorage.clear());

const page = (from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, i) => ({ slug: `t${from + i}`, name: `模板 ${from + i}` }));

function setup(answers: Record<string, Array<() => Response>>) {
  const calls = stubFetch((url) => {
    const match = /\/api\/hot-templates\?(.*)$/.exec(url);
    if (!match) return new Response('offline', { status: 503 });
    const key = new URLSearchParams(match[1]).get('page') ?? '';
    const next = answers[key]?.shift();
    return next ? next() : new Response('gone', { status: 404 });
  });
  const bridge = createFakeBridge();
  bridge.handle('scan_hot_template_cache', {});
  bridge.handle('list_local_hot_templates', { templates: [] });
  const registry = new PageRegistry();
  registry.register('hotTemplates', HotTemplatesScreen);
  renderApp(bridge, registry);
  return { calls, user: userEvent.setup() };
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
