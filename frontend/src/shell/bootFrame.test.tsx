import { afterEach, describe, expect, it } from 'vitest';
import html from '../../index.html?raw';
import bootScript from '../../public/boot.js?raw';
import { renderApp } from '../test/renderApp';

// index.html draws the shell's frame before any script has run; the first
// render must hold the same frame, or the switch flickers. Each element of the
// drawn frame has to be found, at the same place and with the same classes and
// images, in what the shell renders with the same stored preferences.
const frameMarkup = /<div id="root">([\s\S]*?)<\/div>\s*<script src="\/boot\.js"><\/script>/.exec(html)?.[1] ?? '';

/** The drawn frame after boot.js ran, as selectors of each element from the frame's top. */
function drawnFrame(): { selectors: string[]; images: Record<string, string> } {
  const root = document.createElement('div');
  root.id = 'root';
  root.innerHTML = frameMarkup;
  document.body.append(root);
  new Function(bootScript)();
  const selectors: string[] = [];
  const images: Record<string, string> = {};
  const walk = (element: Element, path: string) => {
    for (const child of Array.from(element.children)) {
      const own = child.tagName.toLowerCase() + Array.from(child.classList).map((c) => `.${c}`).join('');
      const selector = path ? `${path} > ${own}` : own;
      selectors.push(selector);
      if (child instanceof HTMLImageElement) images[selector] = child.getAttribute('src') ?? '';
      walk(child, selector);
    }
  };
  walk(root, '');
  root.remove();
  return { selectors, images };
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

    const { container } = renderApp();
    for (const selector of frame.selectors) {
      const found = container.querySelector(`:scope > ${selector}`);
      expect(found, selector).not.toBeNull();
      if (selector in frame.images) expect(found!.getAttribute('src'), selector).toBe(frame.images[selector]);
    }
    expect(document.documentElement.dataset.theme).toBe(theme);
  });
});
