import { afterEach, describe, expect, it, vi } from 'vitest';
import { copyText } from './clipboard';

describe('copyText', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    // jsdom has no copy command of its own.
    delete (document as { execCommand?: unknown }).execCommand;
  });

  it('writes through the clipboard where there is one', async () => {
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    await copyText('片段 A');
    expect(writeText).toHaveBeenCalledWith('片段 A');
  });

  it.each([
    ['no clipboard', undefined],
    ['a clipboard that refuses', { writeText: async () => Promise.reject(new Error('denied')) }],
  ])('falls back to the copy command with %s, and says so when that fails too', async (_, clipboard) => {
    vi.stubGlobal('navigator', { clipboard });
    const copied: string[] = [];
    const execCommand = vi.fn(() => {
      copied.push(document.querySelector('textarea')?.value ?? '');
      return true;
    });
    (document as { execCommand?: unknown }).execCommand = execCommand;
    await copyText('片段 B');
    expect(copied).toEqual(['片段 B']);
    expect(document.querySelector('textarea')).toBeNull();

    execCommand.mockReturnValue(false);
    await expect(copyText('片段 C')).rejects.toThrow('复制失败，请手动复制。');
  });
});
