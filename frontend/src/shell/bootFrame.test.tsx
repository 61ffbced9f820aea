import { afterEach, describe, expect, it, vi } from 'vitest';
import html from '../../index.html?raw';
import bootScript from '../../public/boot.js?raw';
import '../screens';
import { renderApp } from '../test/renderApp';
import { pageRegistry } from './pages';

// index.html draws the shell's frame and the home's fixed text before any
// script has run; the first render must hold the same frame, or the switch
// flickers. Each element of the drawn frame has to be found, at the same place
// and with the same classes, images and text, in what the shell renders (the
// app's own screens) with the same stored preferences.
const frameMarkup = /<div id="root">([\s\S]*?)<\/div>\s*<script src="\/boot\.js"><\/script>/.exec(html)?.[1] ?? '';

interface DrawnText {
  /** The element's place as child indices from the frame's top. */
  place: number[];
  tag: string;
  text: string;
}

/** The drawn frame after boot.js ran, as selectors of each element from the frame's top. */
function drawnFrame(): { selectors: string[]; images: Record<string, string>; texts: DrawnText[] } {
  const root = document.createElement('div');
  root.id = 'root';
  root.innerHTML = frameMarkup;
  document.body.append(root);
  new Function(bootScript)();
  const selectors: string[] = [];
  const images: Record<string, string> = {};
  const texts: DrawnText[] = [];
  const walk = (element: Element, path: string, place: number[]) => {
    Array.from(element.children).forEach((child, index) => {
      const own = child.tagName.toLowerCase() + Array.from(child.classList).map((c) => `.${c}`).join('');
      const selector = path ? `${path} > ${own}` : own;
      selectors.push(selector);
      // The picture it shows once boot.js has started it (after the first paint).
      if (child instanceof HTMLImageElement) images[selector] = child.getAttribute('src') ?? child.getAttribute('data-src') ?? '';
      const hasText = Array.from(child.childNodes).some((node) => node.nodeType === Node.TEXT_NODE && node.textContent!.trim());
      if (hasText) texts.push({ place: [...place, index], tag: child.tagName, text: child.textContent! });
      walk(child, selector, [...place, index]);
    });
  };
  walk(root, '', []);
  root.remove();
  return { selectors, images, texts };
}

function elementAt(top: Element, place: number[]): Element | undefined {
  let element: Element | undefined = top;
  for (const index of place) element = element?.children[index];
  return element;
}

afterEach(() => {
  localStorage.clear();
  delete document.documentElement.dataset.theme;
});

describe('the frame drawn before the scripts run', () => {
  it.each([
    ['nothing stored', {}, 'light', true],
    ['dark and narrow', { 'korrindo.theme': 'dark', 'korrindo.windowWide': 'false' }, 'dark', false],
    ['wide kept', { 'korrindo.windowWide': 'true' }, 'light', true],
  ])('%s: the first render holds the same frame', (_, stored: Record<string, string>, theme, wide) => {
    expect(frameMarkup).toContain('class="shell"');
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    const frame = drawnFrame();
    expect(document.documentElement.dataset.theme).toBe(theme);
    expect(frame.selectors.some((s) => s.endsWith('img.rail-wordmark'))).toBe(wide);
    expect(frame.texts.map((t) => t.text)).toContain('快速开始');

    const { container } = renderApp(undefined, pageRegistry);
    for (const selector of frame.selectors) {
      const found = container.querySelector(`:scope > ${selector}`);
      expect(found, selector).not.toBeNull();
      if (selector in frame.images) expect(found!.getAttribute('src'), selector).toBe(frame.images[selector]);
    }
    for (const drawn of frame.texts) {
      const found = elementAt(container, drawn.place);
      expect(found?.tagName, drawn.text).toBe(drawn.tag);
      expect(found?.textContent, drawn.text).toBe(drawn.text);
    }
    expect(document.documentElement.dataset.theme).toBe(theme);
  });

  it('an address that opens a sub-page draws no home text', () => {
    window.history.replaceState(null, '', '#draft-template/草稿一');
    try {
      const frame = drawnFrame();
      expect(frame.selectors.some((s) => s.endsWith('main.content'))).toBe(true);
      expect(frame.selectors.some((s) => s.includes('home-screen'))).toBe(false);
    } finally {
      window.history.replaceState(null, '', window.location.pathname);
    }
  });
});

describe('the built page starts its scripts after the first frame', () => {
  const started = () => Array.from(document.head.querySelectorAll('script[type="module"], link[rel="modulepreload"]'))
    .map((e) => e.getAttribute('src') ?? e.getAttribute('href'));
  // The frame's pictures are fetched when the scripts start, not before.
  const pictures = () => Array.from(document.querySelectorAll('#root img')).map((img) => img.getAttribute('src'));

  function startPage(): () => void {
    const metas = [
      ['tarvo-entry', '/assets/index-a.js'],
      ['tarvo-entry-import', '/assets/vendor-b.js'],
    ].map(([name, content]) => {
      const meta = document.createElement('meta');
      meta.name = name;
      meta.content = content;
      document.head.append(meta);
      return meta;
    });
    const root = document.createElement('div');
    root.id = 'root';
    root.innerHTML = frameMarkup;
    document.body.append(root);
    new Function(bootScript)();
    return () => {
      root.remove();
      metas.forEach((m) => m.remove());
      document.head.querySelectorAll('script[type="module"], link[rel="modulepreload"]').forEach((e) => e.remove());
    };
  }

  it('once the first contentful paint is reported, the imports first, each once', () => {
    vi.useFakeTimers();
    let observed: PerformanceObserverCallback | undefined;
    vi.stubGlobal('PerformanceObserver', class {
      constructor(callback: PerformanceObserverCallback) {
        observed = callback;
      }
      observe() {}
      disconnect() {}
    });
    const observer = { disconnect() {} } as unknown as PerformanceObserver;
    const paint = (name: string) => ({ getEntriesByName: (n: string) => (n === name ? [{}] : []) }) as unknown as PerformanceObserverEntryList;
    const cleanup = startPage();
    try {
      observed!(paint('first-paint'), observer);
      expect(started()).toEqual([]);
      expect(pictures()).toEqual([null, null, null]);
      observed!(paint('first-contentful-paint'), observer);
      expect(started()).toEqual(['/assets/vendor-b.js', '/assets/index-a.js']);
      expect(pictures()).toEqual(['/icon.png', '/pellorilogo.png', '/tarvo-banner.gif']);
      vi.advanceTimersByTime(1000);
      expect(started()).toHaveLength(2);
    } finally {
      cleanup();
      vi.useRealTimers();
    }
  });

  it('where paints are not reported, once a frame is drawn', () => {
    vi.useFakeTimers();
    vi.stubGlobal('PerformanceObserver', undefined);
    let frame: FrameRequestCallback | undefined;
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
      frame = callback;
      return 1;
    });
    const cleanup = startPage();
    try {
      expect(started()).toEqual([]);
      frame!(0);
      vi.advanceTimersByTime(0);
      expect(started()).toEqual(['/assets/vendor-b.js', '/assets/index-a.js']);
      vi.advanceTimersByTime(1000);
      expect(started()).toHaveLength(2);
    } finally {
      cleanup();
      vi.useRealTimers();
    }
  });

  it('a window that paints nothing starts them after a while', () => {
    vi.useFakeTimers();
    vi.stubGlobal('PerformanceObserver', undefined);
    vi.stubGlobal('requestAnimationFrame', () => 1);
    const cleanup = startPage();
    try {
      vi.advanceTimersByTime(900);
      expect(started()).toEqual([]);
      expect(pictures()).toEqual([null, null, null]);
      vi.advanceTimersByTime(100);
      expect(started()).toEqual(['/assets/vendor-b.js', '/assets/index-a.js']);
      expect(pictures()).toEqual(['/icon.png', '/pellorilogo.png', '/tarvo-banner.gif']);
    } finally {
      cleanup();
      vi.useRealTimers();
    }
  });
});
