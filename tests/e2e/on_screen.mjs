// What a user sees of an element, measured in the page: where its picture is
// painted, what of it the window and the boxes around it let show, and whether
// a control can be reached.

// Runs in the page. The box the picture of an <img> or <video> is painted in
// (object-fit contain, cover, fill or none, centred), the element's own box,
// the part of that box no ancestor clips away and the window shows, and the
// media's natural size.
function pictureInPage(el) {
  const r = el.getBoundingClientRect();
  const natural = el instanceof HTMLVideoElement
    ? { width: el.videoWidth, height: el.videoHeight }
    : { width: el.naturalWidth, height: el.naturalHeight };
  const style = getComputedStyle(el);
  const fit = style.objectFit;
  const ratio = natural.width / natural.height;
  let width = r.width;
  let height = r.height;
  if (fit === 'contain' || fit === 'cover') {
    const wider = ratio > r.width / r.height;
    const byWidth = fit === 'contain' ? wider : !wider;
    width = byWidth ? r.width : r.height * ratio;
    height = byWidth ? r.width / ratio : r.height;
  } else if (fit === 'none') {
    ({ width, height } = natural);
  }
  const picture = { left: r.left + (r.width - width) / 2, top: r.top + (r.height - height) / 2, width, height };
  picture.right = picture.left + width;
  picture.bottom = picture.top + height;
  let shown = { left: Math.max(0, r.left), top: Math.max(0, r.top),
    right: Math.min(innerWidth, r.right), bottom: Math.min(innerHeight, r.bottom) };
  for (let a = el.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const b = a.getBoundingClientRect();
    shown = { left: Math.max(shown.left, b.left), top: Math.max(shown.top, b.top),
      right: Math.min(shown.right, b.right), bottom: Math.min(shown.bottom, b.bottom) };
  }
  const box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  return { natural, fit, picture, box, shown };
}

// The picture of the media element `selector` (inside `within` when given),
// once it has its natural size.
export async function pictureOf(page, selector) {
  await page.waitForFunction((s) => {
    const el = document.querySelector(s);
    if (!el) return false;
    return el instanceof HTMLVideoElement ? el.videoWidth > 0 : el.complete && el.naturalWidth > 0;
  }, selector);
  return page.locator(selector).first().evaluate(pictureInPage);
}

// What is wrong with a picture as a user would see it, or '' when it shows
// whole: its own shape, all of it inside its frame and nothing of it cut away
// by the window or a box around it. `frame` is the box it should fill (the
// element's own box unless given), within a pixel.
export function pictureFault(seen, frame = seen.box) {
  const { picture, shown, natural } = seen;
  const near = (a, b) => Math.abs(a - b) <= 1;
  if (!(natural.width > 0 && natural.height > 0)) return `no picture: ${JSON.stringify(seen)}`;
  if (Math.abs(picture.width / picture.height - natural.width / natural.height) > 0.02) {
    return `the picture is stretched: ${JSON.stringify(seen)}`;
  }
  if (picture.left < shown.left - 1 || picture.top < shown.top - 1 || picture.right > shown.right + 1
    || picture.bottom > shown.bottom + 1) {
    return `the picture is cut: ${JSON.stringify(seen)}`;
  }
  if (picture.left < frame.left - 1 || picture.top < frame.top - 1 || picture.right > frame.right + 1
    || picture.bottom > frame.bottom + 1) {
    return `the picture leaves its frame: ${JSON.stringify({ seen, frame })}`;
  }
  // Whole, and as large as the frame lets it be: it touches two opposite sides.
  const fills = (near(picture.left, frame.left) && near(picture.right, frame.right))
    || (near(picture.top, frame.top) && near(picture.bottom, frame.bottom));
  return fills ? '' : `the picture does not fill its frame: ${JSON.stringify({ seen, frame })}`;
}

// Runs in the page: why the element cannot be reached by a user, or ''.
function reachInPage(el) {
  const r = el.getBoundingClientRect();
  const name = el.getAttribute('aria-label') || el.textContent.trim();
  const box = JSON.stringify({ name, left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: innerWidth });
  if (r.width < 4 || r.height < 4) return `${name} has no size: ${box}`;
  if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return `${name} is out of the window: ${box}`;
  const style = getComputedStyle(el);
  if (style.visibility !== 'visible' || Number(style.opacity) < 0.3) return `${name} is not visible: ${box}`;
  // Its middle and both ends take a press: nothing covers or clips it.
  for (const x of [r.left + 2, r.left + r.width / 2, r.right - 2]) {
    const hit = document.elementFromPoint(x, r.top + r.height / 2);
    if (!hit || (hit !== el && !el.contains(hit))) return `${name} is covered at ${x} by ${hit?.outerHTML.slice(0, 80)}: ${box}`;
  }
  return '';
}

// Why the control `locator` cannot be reached, or ''.
export async function reachFault(locator) {
  return locator.evaluate(reachInPage);
}

// With TARVO_E2E_SHOTS set to a folder, a picture of the page as the test saw
// it, to look at by eye (the test does not depend on it).
export async function shot(page, name, options = {}) {
  const dir = process.env.TARVO_E2E_SHOTS;
  if (!dir) return;
  await page.screenshot({ path: `${dir}/${name}.png`, ...options });
}
