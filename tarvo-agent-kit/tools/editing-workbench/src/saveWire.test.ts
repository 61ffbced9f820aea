import { describe, expect, it } from 'vitest';
import { readSaveAnswer, topMembers } from './saveWire';

const SKIP = new Set(['line_timeline']);
const bytesOf = (text: string) => new TextEncoder().encode(text);

// What JSON.parse gives for the text, the skipped members left out.
function parsedWithout(text: string): Record<string, unknown> {
  const whole = JSON.parse(text) as Record<string, unknown>;
  for (const key of SKIP) delete whole[key];
  return whole;
}

// A random value whose strings hold what a scanner may trip on.
const PIECES = ['"', '\\', '{', '}', '[', ']', ',', ':', ' ', '\n', '词', '😀', 'a', '\u0001', 'line_timeline'];
function randomValue(seed: { n: number }, depth: number): unknown {
  const next = () => {
    seed.n = (seed.n * 1103515245 + 12345) % 2147483648;
    return seed.n / 2147483648;
  };
  const pick = Math.floor(next() * (depth > 3 ? 5 : 7));
  const text = () => Array.from({ length: Math.floor(next() * 6) }, () => PIECES[Math.floor(next() * PIECES.length)]).join('');
  if (pick === 0) return null;
  if (pick === 1) return next() < 0.5;
  if (pick === 2) return Math.floor(next() * 2e6) - 1e6;
  if (pick === 3) return next() * 1e-3;
  if (pick === 4) return text();
  if (pick === 5) return Array.from({ length: Math.floor(next() * 4) }, () => randomValue(seed, depth + 1));
  return Object.fromEntries(Array.from({ length: Math.floor(next() * 4) }, () => [text(), randomValue(seed, depth + 1)]));
}

describe('the save answer read without its line timeline', () => {
  it.each([
    ['an empty object', '{}'],
    ['white space everywhere', ' \n{ "ok" :\ttrue , "line_timeline" : [ 1 , 2 ] ,"n":-1.5e3 }\r\n'],
    ['strings that hold brackets and quotes', '{"a":"}]\\"{[","line_timeline":{"lines":["\\"]}", {"x":"\\\\"}]},"b":"\\\\"}'],
    ['an escaped key names the skipped member', '{"line\\u005ftimeline":[1],"ok":true}'],
    ['a repeated key: the last one wins', '{"ok":false,"line_timeline":1,"ok":true,"line_timeline":[2]}'],
    ['a key that JSON.parse keeps as its own', '{"__proto__":{"polluted":1},"ok":true}'],
    ['non-ASCII texts', '{"message":"保存失败：😀","review_revision":"review-ab"}'],
    ['every bare word', '{"a":null,"b":true,"c":false,"d":0,"e":-0.25E-2,"line_timeline":null}'],
  ])('%s', (_name, text) => {
    const read = topMembers(bytesOf(text), SKIP);
    expect(read).toEqual(parsedWithout(text));
    expect(Object.getPrototypeOf(read)).toBe(Object.prototype);
  });
  it('reads 300 random objects as JSON.parse does, compact and indented', () => {
    const seed = { n: 79 };
    for (let k = 0; k < 300; k++) {
      const doc = Object.fromEntries(
        Array.from({ length: 1 + (k % 5) }, (_, m) => [m === 1 ? 'line_timeline' : `k${m}`, randomValue(seed, 0)]),
      );
      for (const text of [JSON.stringify(doc), JSON.stringify(doc, null, 2)]) {
        expect(topMembers(bytesOf(text), SKIP)).toEqual(parsedWithout(text));
      }
    }
  });

  it.each([
    ['an array', '[1,2]'],
    ['a cut text', '{"ok":true,"line_timeline":{"lines":[1,'],
    ['an unclosed string', '{"ok":"yes'],
    ['text after the object', '{"ok":true} {}'],
    ['a missing comma', '{"ok":true "a":1}'],
    ['a missing value', '{"ok":}'],
    ['a bad value outside the skipped one', '{"ok":tru,"line_timeline":[]}'],
  ])('refuses %s', (_name, text) => {
    expect(() => topMembers(bytesOf(text), SKIP)).toThrow();
  });

  it.each([
    ['an answer', '{"ok":true,"line_timeline":{"lines":[{"text":"词"}]},"review_revision":"review-1"}', { ok: true, review_revision: 'review-1' }],
    ['an error answer', '{"error":"review_revision_conflict","message":"已被修改","ok":false}', { error: 'review_revision_conflict', message: '已被修改', ok: false }],
    ['a text with a byte order mark, read whole', '\uFEFF{"ok":true}', { ok: true }],
    ['no JSON', 'Bad Gateway', {}],
    ['a cut text', '{"ok":true,"line_timeline":[', {}],
    ['JSON that is no object', '"ok"', {}],
  ])('readSaveAnswer reads %s', async (_name, text, expected) => {
    expect(await readSaveAnswer(new Response(text))).toEqual(expected);
  });
});
