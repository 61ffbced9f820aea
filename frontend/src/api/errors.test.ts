import { describe, expect, it, vi } from 'vitest';
import { ApiRequestError, errorText } from './errors';

describe('errorText', () => {
  it.each([
    ['a command rejection', '草稿目录不存在。', '草稿目录不存在。'],
    ['an error of ours', new ApiRequestError('手机号无效'), '手机号无效'],
    ['a fetch that found no server', new TypeError('Failed to fetch'), '网络连接失败，请检查网络后重试。'],
    ['a refused play', new DOMException('play() failed because the user did not interact', 'NotAllowedError'), '系统不允许此操作，请点击后重试。'],
    ['unreadable JSON', new SyntaxError('Unexpected token < in JSON at position 0'), '数据格式异常，请重试。'],
    ['another browser error', new DOMException('The object is in an invalid state.', 'InvalidStateError'), '操作失败，请重试。'],
  ])('%s', (_, err, text) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(errorText(err)).toBe(text);
  });

  it.each([
    ['an Error without a message', new Error(''), '添加失败，请重试。'],
    ['an empty rejection', '', '添加失败，请重试。'],
    ['a rejection with its own text', '预设不存在。', '预设不存在。'],
  ])('falls back only for an empty text: %s', (_, err, text) => {
    expect(errorText(err, '添加失败，请重试。')).toBe(text);
  });
});
