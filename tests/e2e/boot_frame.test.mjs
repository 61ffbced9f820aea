import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnvironment } from './harness.mjs';

// index.html draws the shell's frame and the home's fixed text before any
// script of the app has run; the first render replaces it. In the real
// browser, with the app's script held back until the frame has been looked
// at: every element of that frame is in the live page at the same place (the
// text and pictures the same size), with the same text, colours and font, and
// no frame shown from the first paint on lacks the home's text.

let env;
before(async () => { env = await startEnvironment(); });
after(async () => { await env?.stop(); });

// Each element below #root: its place (child indices), what it is and how it looks.
const snapshot = () => {
  const out = [];
  const walk = (element, place) => {
    Array.from(element.children).forEach((child, index) => {
      const at = [...place, index];
      const rect = child.getBoundingClientRect();
      const style = getComputedStyle(child);
      const ownText = Array.from(child.childNodes)
        .filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join('').trim();
      out.push({
        place: at.join('.'),
        tag: child.tagName,
        className: child.getAttribute('class') ?? '',
        text: ownText,
        // Where it starts and how wide; the height too where it shows
        // something itself (a frame the live page fills in may grow).
        box: [rect.x, rect.y, rect.width, ...(ownText || child.tagName === 'IMG' ? [rect.height] : [])]
          .map((n) => Math.round(n)).join(','),
        look: [style.color, style.backgroundColor, style.fontFamily, style.fontSize, style.fontWeight,
          style.visibility, style.display].join(' | '),
      });
      walk(child, at);
    });
  };
  walk(document.getElementById('root'), []);
  return out;
};

// Notes, frame by frame from the first, whether the home's text is on screen
// and whether the page is still the drawn frame.
const recordFrames = () => {
  window.frameLog = [];
  const look = () => {
    const heading = document.querySelector('#root .home-screen h2');
    const shown = heading !== null && heading.textContent === '快速开始' && heading.checkVisibility({ visibilityProperty: true });
    window.frameLog.push({ shown, drawn: document.querySelector('#root > .shell[inert]') !== null });
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
};

const imagesLoaded = () => Array.from(document.images).every((image) => image.complete && image.naturalWidth > 0);

for (const [name, stored] of [
  ['nothing stored', {}],
  ['dark and narrow', { 'korrindo.theme': 'dark', 'korrindo.windowWide': 'false' }],
]) {
  test(`${name}: the frame drawn before the scripts is the first render's, in place, with the home's text in every frame`, async () => {
    const page = await env.newPage();
    await page.addInitScript((values) => {
      for (const [key, value] of Object.entries(values)) window.localStorage.setItem(key, value);
    }, stored);
    await page.addInitScript(recordFrames);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route(/\/assets\/index-[^/]+\.js$/, async (route) => { await held; await route.continue(); });

    await page.goto(env.url);
    await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0 &&
      document.querySelector('#root > .shell[inert]') !== null);
    await page.waitForFunction(imagesLoaded);
    const drawn = await page.evaluate(snapshot);
    assert.ok(drawn.some((e) => e.text === '快速开始'), JSON.stringify(drawn));
    assert.ok((await page.evaluate(() => window.frameLog)).some((f) => f.shown && f.drawn), 'the drawn frame never showed');

    release();
    await page.getByRole('button', { name: /模板和素材生成剪映草稿/ }).waitFor();
    await page.waitForFunction(imagesLoaded);
    // A few frames of the live page.
    await page.evaluate(() => new Promise((resolve) => {
      requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    }));
    const live = new Map((await page.evaluate(snapshot)).map((e) => [e.place, e]));
    for (const element of drawn) {
      const found = live.get(element.place);
      assert.ok(found, `${element.place} ${element.tag}.${element.className} is not in the first render`);
      assert.deepEqual({ ...found, text: element.text ? found.text : '' }, element,
        `${element.place} ${element.tag}.${element.className} "${element.text}"`);
    }

    const frames = await page.evaluate(() => window.frameLog);
    const first = frames.findIndex((f) => f.shown);
    assert.ok(first >= 0);
    assert.ok(frames.slice(first).some((f) => !f.drawn), 'the live page never showed');
    assert.deepEqual(frames.slice(first).filter((f) => !f.shown), [], 'a frame without the home text');
    // (The stand-in web service answers the page's catalogue requests with 404s.)
    assert.deepEqual(page.consoleErrors.filter((e) => !e.startsWith('Failed to load resource')), []);
    await page.context().close();
  });
}
