import { describe, expect, it } from 'vitest';
import { isPlainObject, looseText, text, textOrNumber, trimmedText } from './json';

describe('isPlainObject', () => {
  it.each([
    [{}, true],
    [{ a: 1 }, true],
    [[], false],
    [null, false],
    [undefined, false],
    ['{}', false],
    [3, false],
  ])('%j is %s', (value, expected) => {
    expect(isPlainObject(value)).toBe(expected);
  });
});

describe('the text readers', () => {
  // value, text, trimmedText, textOrNumber, looseText
  it.each([
    [' 竖屏 ', ' 竖屏 ', '竖屏', ' 竖屏 ', ' 竖屏 '],
    ['', '', '', '', ''],
    [42, '', '', '42', '42'],
    [false, '', '', '', 'false'],
    [null, '', '', '', ''],
    [undefined, '', '', '', ''],
    [{ a: 1 }, '', '', '', '[object Object]'],
  ])('%j', (value, plain, trimmed, orNumber, loose) => {
    expect([text(value), trimmedText(value), textOrNumber(value), looseText(value)]).toEqual([plain, trimmed, orNumber, loose]);
  });
});
