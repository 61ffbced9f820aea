import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../App';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import { openCoverTemplates } from '../screens/covers';
import '../screens/keySubtitle';
import { openKeySubtitlePresets } from '../screens/presets/open';
import { openLayoutResources } from '../screens/layout';
import { lastVideoTemplateTab, rememberVideoTemplateTab } from '../screens/videoTemplates/lastTab';
import { HELP_DOCUMENT_URLS } from '../settings';
import { answerStartScans } from '../test/renderApp';
import { PageRegistry, type PageId } from './pages';
import { useTitleSearch } from './titleSearch';

// A screen that shows the query the title bar applied to it.
function QueryScreen({ page }: { page: PageId }) {
  const { query } = useTitleSearch(page);
  return <p>{`${page} query=[${query}]`}</p>;
}

function renderShell(bridge: FakeBridge = createFakeBridge()) {
  const registry = new PageRegistry();
  registry.register('home', () => <p>home page</p>);
  registry.register('videoTemplates', () => (
    <button type="button" onClick={openCoverTemplates}>
      open covers
    </button>
  ));
  registry.register('hotTemplates', () => <p>hot page</p>);
  registry.register('sucai', () => <p>sucai page</p>);
  registry.register('discover', () => (
    <>
      <QueryScreen page="discover" />
      <button type="button" onClick={openKeySubtitlePresets}>
        open key subtitles
      </button>
    </>
  ));
  registry.register('local', () => <QueryScreen page="local" />);
  registry.register('settings', () => (
    <button type="button" onClick={openLayoutResources}>
      open layouts
    </button>
  ));
  registry.register('about', () => <p>about page</p>);
  render(<App bridge={answerStartScans(bridge)} registry={registry} />);
  return { bridge, user: userEvent.setup() };
}

const banner = () => within(screen.getByRole('banner'));
const title = () => document.querySelector('.title-bar-title')?.textContent ?? null;
const railCurrent = () =>
  within(screen.getByRole('navigation'))
    .getAllByRole('button')
    .filter((button) => button.getAttribute('aria-current') === 'page')
    .map((button) => button.getAttribute('aria-label'));

afterEach(() => window.history.replaceState(null, '', window.location.pathname));

describe('title bar', () => {
  it.each<[string, PageId | null, boolean]>([
    ['首页', null, false],
    ['AI 剪辑', 'videoTemplates', false],
    ['爆款模板', 'hotTemplates', false],
    ['素材库', 'sucai', false],
    ['在线预设', null, true],
    ['本地预设', null, true],
    ['设置', null, false],
    ['更新', null, false],
  ])('on %s: help %s, search %s', async (label, help, search) => {
    const { bridge, user } = renderShell();
    await user.click(within(screen.getByRole('navigation')).getByRole('button', { name: label }));
    expect(banner().queryByRole('button', { name: '帮助' }) !== null).toBe(help !== null);
    expect(banner().queryByRole('searchbox', { name: '搜索' }) !== null).toBe(search);
    if (help) {
      await user.click(banner().getByRole('button', { name: '帮助' }));
      expect(bridge.callsOf('plugin:opener|open_url')).toEqual([{ url: HELP_DOCUMENT_URLS[help as keyof typeof HELP_DOCUMENT_URLS] }]);
    }
  });

  it('shows a help document that cannot be opened as the error text', async () => {
    const bridge = createFakeBridge();
    bridge.fail('plugin:opener|open_url', '无法打开浏览器');
    const { user } = renderShell(bridge);
    await user.click(within(screen.getByRole('navigation')).getByRole('button', { name: '素材库' }));
    await user.click(banner().getByRole('button', { name: '帮助' }));
    expect((await screen.findByRole('alert')).textContent).toBe('无法打开浏览器');
  });

  it('applies the query on Enter, clears it on Escape, and keeps one query per preset screen', async () => {
    const { user } = renderShell();
    const nav = within(screen.getByRole('navigation'));
    await user.click(nav.getByRole('button', { name: '本地预设' }));
    const box = () => banner().getByRole('searchbox', { name: '搜索' });
    const button = () => box().parentElement!.querySelector('button')!;
    expect(button().textContent).toBe('清除');

    await user.type(box(), '  口播 ');
    expect(button().textContent).toBe('搜索');
    expect(screen.getByText('local query=[]')).toBeTruthy();
    await user.keyboard('{Enter}');
    expect(screen.getByText('local query=[口播]')).toBeTruthy();
    // The box still holds text: the button offers the search, not the clear.
    expect(button().textContent).toBe('搜索');

    await user.click(nav.getByRole('button', { name: '在线预设' }));
    expect((box() as HTMLInputElement).value).toBe('');
    expect(screen.getByText('discover query=[]')).toBeTruthy();
    await user.type(box(), '标准黑');
    await user.click(button());
    expect(screen.getByText('discover query=[标准黑]')).toBeTruthy();

    await user.click(nav.getByRole('button', { name: '本地预设' }));
    expect(screen.getByText('local query=[口播]')).toBeTruthy();
    await user.type(box(), '{Escape}');
    expect(screen.getByText('local query=[]')).toBeTruthy();
    expect((box() as HTMLInputElement).value).toBe('');
    expect(button().textContent).toBe('清除');
  });
});

describe('screens opened from other screens', () => {
  it('carry their own title; the cover screen marks AI 剪辑 and goes back to its settings tab', async () => {
    rememberVideoTemplateTab('online');
    const { user } = renderShell();
    await user.click(within(screen.getByRole('navigation')).getByRole('button', { name: 'AI 剪辑' }));
    await user.click(screen.getByRole('button', { name: 'open covers' }));
    await waitFor(() => expect(title()).toBe('封面模板'));
    expect(railCurrent()).toEqual(['AI 剪辑']);
    expect(banner().queryByRole('button', { name: '帮助' })).toBeNull();
    expect(banner().queryByRole('searchbox', { name: '搜索' })).toBeNull();
    await user.click(screen.getByRole('button', { name: '返回 AI 剪辑设置' }));
    await waitFor(() => expect(title()).toBe('AI 剪辑'));
    expect(lastVideoTemplateTab()).toBe('settings');
    expect(window.location.hash).toBe('');
  });

  it('go back to the screen they were opened from, and say so', async () => {
    const { user } = renderShell();
    const nav = within(screen.getByRole('navigation'));
    await user.click(nav.getByRole('button', { name: '在线预设' }));
    await user.click(screen.getByRole('button', { name: 'open key subtitles' }));
    await waitFor(() => expect(title()).toBe('重点字幕预设'));
    expect(railCurrent()).toEqual([]);
    await user.click(screen.getByRole('button', { name: '返回在线预设' }));
    await waitFor(() => expect(title()).toBe('在线预设'));
    expect(railCurrent()).toEqual(['在线预设']);

    await user.click(nav.getByRole('button', { name: '设置' }));
    await user.click(screen.getByRole('button', { name: 'open layouts' }));
    await waitFor(() => expect(title()).toBe('画面版式模板'));
    expect(railCurrent()).toEqual([]);
    await user.click(screen.getByRole('button', { name: '返回设置' }));
    await waitFor(() => expect(title()).toBe('设置'));
  });

  it('restored from the address, go back to the AI editing settings', async () => {
    rememberVideoTemplateTab('local');
    window.history.replaceState(null, '', '#ai-presets/all');
    const { user } = renderShell();
    await waitFor(() => expect(title()).toBe('重点字幕预设'));
    // The title bar is the shell's; the sub-page's own code may still be loading.
    await user.click(await screen.findByRole('button', { name: '返回 AI 剪辑设置' }));
    await waitFor(() => expect(title()).toBe('AI 剪辑'));
    expect(lastVideoTemplateTab()).toBe('settings');
  });
});
