import { describe, expect, it } from 'vitest';
import { compareVersions } from './version';

describe('compareVersions', () => {
  it.each([
    ['v0.2.36', '0.2.35', 1],
    ['0.2.35.0', '0.2.35', 0],
    ['V0.2.35', 'v0.2.35', 0],
    ['0.3', '0.2.99', 1],
    ['0.2.9', '0.2.10', -1],
    ['1.x.2', '1.0.2', 0],
    ['', '0', 0],
    ['0.2.35', '0.2.35.1', -1],
  ])('%s vs %s → %d', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
    expect(compareVersions(b, a)).toBe(-expected || 0);
  });
});
