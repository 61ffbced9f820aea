import { screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { ComponentType } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge } from '../bridge/fake';
import { renderApp } from '../test/renderApp';
import { lazyScreen } from './lazyScreen';
import { PageRegistry } from './pages';
import { openSubPage, registerSubPage, type SubPageProps } from './subPages';

function arrival<P extends object = object>() {
  let resolve!: (component: ComponentType<P>) => void;
  const promise = new Promise<ComponentType<P>>((done) => {
    resolve = done;
  });
  const load = vi.fn(() => promise);
  return { load, resolve };
}

const titleText = () => document.querySelector('.title-bar-title')?.textContent ?? null;
const loadingShown = () => document.querySelector('.content .screen-loading') !== null;

afterEach(() => {
  window.history.replaceState(null, '', window.location.pathname);
});

describe('screens that load on first use', () => {
  it('keeps the rail and the title up and says so while the first screen arrives', async () => {
    const settings = arrival();
    const registry = new PageRegistry();
    registry.register('settings', lazyScreen(settings.load));
    registry.register('about', () => <p>about here</p>);
    renderApp(createFakeBridge(), registry);

    expect(screen.getByRole('button', { name: '设置' }).getAttribute('aria-current')).toBe('page');
    expect(titleText()).toBe('设置');
    expect((await screen.findByText('加载中…')).closest('[role="status"]')).toBeTruthy();
    settings.resolve(() => <p>settings here</p>);
    expect(await screen.findByText('settings here')).toBeTruthy();
    expect(loadingShown()).toBe(false);
  });

  it('leaves the shown screen in place until the chosen one has loaded, and fetches it once', async () => {
    const about = arrival();
    const registry = new PageRegistry();
    registry.register('home', () => <p>home here</p>);
    registry.register('about', lazyScreen(about.load));
    const user = userEvent.setup();
    renderApp(createFakeBridge(), registry);

    // Resting on the rail item already fetches the screen.
    await user.hover(screen.getByRole('button', { name: '更新' }));
    expect(about.load).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole('button', { name: '更新' }));
    expect(screen.getByText('home here')).toBeTruthy();
    expect(loadingShown()).toBe(false);

    about.resolve(() => <p>about here</p>);
    expect(await screen.findByText('about here')).toBeTruthy();
    expect(screen.queryByText('home here')).toBeNull();
    expect(titleText()).toBe('更新');

    await user.click(screen.getByRole('button', { name: '首页' }));
    await user.click(screen.getByRole('button', { name: '更新' }));
    expect(screen.getByText('about here')).toBeTruthy();
    expect(about.load).toHaveBeenCalledTimes(1);
  });

  it('opens a sub-page over the screen it came from once its code is there, and goes back', async () => {
    const editor = arrival<SubPageProps>();
    registerSubPage('lazy-probe', 'settings', lazyScreen(editor.load));
    const registry = new PageRegistry();
    registry.register('settings', () => (
      <button type="button" onClick={() => openSubPage('lazy-probe', 'a b')}>
        open it
      </button>
    ));
    const user = userEvent.setup();
    renderApp(createFakeBridge(), registry);

    await user.click(screen.getByRole('button', { name: 'open it' }));
    await vi.waitFor(() => expect(editor.load).toHaveBeenCalledTimes(1));
    expect(screen.getByRole('button', { name: 'open it' })).toBeTruthy();
    expect(loadingShown()).toBe(false);

    editor.resolve(({ param, backLabel, onBack }) => (
      <button type="button" onClick={onBack}>
        {`${backLabel} from ${param}`}
      </button>
    ));
    await user.click(await screen.findByRole('button', { name: '返回设置 from a b' }));
    expect(await screen.findByRole('button', { name: 'open it' })).toBeTruthy();
    expect(window.location.hash).toBe('');
  });

  it('restores a sub-page from the address: its parent shows on the rail while the code arrives', async () => {
    const editor = arrival<SubPageProps>();
    registerSubPage('lazy-restored', 'about', lazyScreen(editor.load));
    window.history.replaceState(null, '', '#lazy-restored/x');
    const registry = new PageRegistry();
    registry.register('home', () => <p>home here</p>);
    registry.register('about', () => <p>about here</p>);
    renderApp(createFakeBridge(), registry);

    expect(screen.getByRole('button', { name: '更新' }).getAttribute('aria-current')).toBe('page');
    expect(screen.queryByText('home here')).toBeNull();
    expect(await screen.findByText('加载中…')).toBeTruthy();
    editor.resolve(({ param }) => <p>{`editing ${param}`}</p>);
    expect(await screen.findByText('editing x')).toBeTruthy();
  });
});
