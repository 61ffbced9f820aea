import { describe, expect, it } from 'vitest';
import { isVideoAddress, mediaSrc } from './media';

const convert = (path: string) => 'asset://' + encodeURIComponent(path);

describe('mediaSrc', () => {
  it.each([
    ['an https cover', 'https://cdn.test/a/cover.jpg', 'https://cdn.test/a/cover.jpg'],
    ['an http address, any case, trimmed', '  HTTP://127.0.0.1:8080/m/p.mp4 ', 'HTTP://127.0.0.1:8080/m/p.mp4'],
    ['a local path', '/home/u/预设/cover.jpg', 'asset://' + encodeURIComponent('/home/u/预设/cover.jpg')],
    ['a Windows path', 'C:\\Users\\u\\cover.jpg', 'asset://' + encodeURIComponent('C:\\Users\\u\\cover.jpg')],
    // Not a web address: it stays a path, which the asset route refuses outside its folders.
    ['a scheme without a host', 'https:cover.jpg', 'asset://' + encodeURIComponent('https:cover.jpg')],
    ['javascript', 'javascript:alert(1)', 'asset://' + encodeURIComponent('javascript:alert(1)')],
    ['nothing', '   ', null],
    ['null', null, null],
  ])('%s', (_, value, expected) => {
    expect(mediaSrc(value, convert)).toBe(expected);
  });
});

describe('isVideoAddress', () => {
  it.each([
    ['https://v.test/guide.mp4', true],
    ['https://v.test/guide.MP4?sig=1#t=3', true],
    ['https://v.test/%E6%95%99%E7%A8%8B.webm', true],
    ['https://www.tarvo.korrindo.com/help/settings', false],
    ['https://v.test/watch?file=guide.mp4', false],
    ['https://v.test/guide.mp4/', false],
    ['not a url at all', false],
  ])('%s → %s', (address, expected) => {
    expect(isVideoAddress(address)).toBe(expected);
  });
});
