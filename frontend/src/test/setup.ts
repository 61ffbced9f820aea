import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';

beforeEach(() => {
  window.localStorage.clear();
  delete document.documentElement.dataset.theme;
  // The page loads config and update info at mount; tests that care stub fetch themselves.
  vi.stubGlobal('fetch', vi.fn(async () => new Response('offline', { status: 503 })));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
