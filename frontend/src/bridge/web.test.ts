import { describe, expect, it, vi } from 'vitest';
import { json, stubFetch } from '../test/fakeFetch';
import { EVENTS_RECONNECTED_EVENT } from './types';
import { createWebBridge, takeSecretFromLocation, type WebBridgeDeps } from './web';

class FakeEventSource {
  static made: FakeEventSource[] = [];
  readonly listeners = new Map<string, Set<(event: MessageEvent) => void>>();
  closed = false;
  constructor(readonly url: string) {
    FakeEventSource.made.push(this);
  }
  addEventListener(name: string, fn: (event: MessageEvent) => void) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(fn);
  }
  removeEventListener(name: string, fn: (event: MessageEvent) => void) {
    this.listeners.get(name)?.delete(fn);
  }
  close() {
    this.closed = true;
  }
  dispatch(name: string, data: string) {
    for (const fn of this.listeners.get(name) ?? []) fn(new MessageEvent(name, { data }));
  }
}

function bridge(overrides: Partial<WebBridgeDeps> = {}) {
  return createWebBridge({ secret: 'ab12', EventSource: FakeEventSource as unknown as typeof EventSource, ...overrides });
}

describe('web bridge', () => {
  it('takes the secret from the hash once and clears the address bar', () => {
    history.replaceState(null, '', '/?x=1#secret=ab12');
    expect(takeSecretFromLocation()).toBe('ab12');
    expect(location.hash).toBe('');
    expect(location.pathname + location.search).toBe('/?x=1');
    // A reload of the page (no secret in the address) still has it, and an
    // address hash of the page's own is left alone.
    history.replaceState(null, '', '/#draftTemplateEditor/demo');
    expect(takeSecretFromLocation()).toBe('ab12');
    expect(location.hash).toBe('#draftTemplateEditor/demo');
  });

  it('posts commands with the secret', async () => {
    const calls = stubFetch(() => json({ ok: true }));
    await expect(bridge().invoke('get cache/dir', { fileName: 'a' })).resolves.toEqual({ ok: true });
    expect(calls[0].url).toBe('/ipc/get%20cache%2Fdir');
    expect(calls[0].init).toMatchObject({
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarvo-Secret': 'ab12' },
      body: '{"fileName":"a"}',
    });
  });

  it.each([
    ['400 carries the error text', () => json('模板不存在。', { status: 400 }), '模板不存在。'],
    [
      'a command the client lacks',
      () => json('Command nope not found', { status: 400 }),
      '青禾本机程序没有页面要用的命令 nope，页面与程序的版本可能不一致。请重启青禾后重试（Command nope not found）',
    ],
    [
      'arguments the client refuses',
      () => json('invalid args `path` for command `open`: command open missing required key path', { status: 400 }),
      '页面发给青禾本机程序的参数无效（命令 open 的 path）。请刷新页面或重启青禾后重试；如仍出现，请把这段文字反馈给我们（invalid args `path` for command `open`: command open missing required key path）',
    ],
    [
      'a refused secret',
      () => new Response('Forbidden', { status: 403 }),
      '青禾本机服务拒绝了请求（HTTP 403）：这个页面没有带上本次启动的密钥。请使用启动时打印的完整地址（含 #secret=…）。',
    ],
    ['other statuses', () => new Response('Busy', { status: 503 }), '青禾本机服务拒绝了请求（HTTP 503），请重启软件后重试。'],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch')), '无法连接青禾本机服务，请确认软件仍在运行后重试。'],
    ['an answer that is not JSON', () => new Response('<html>', { status: 200 }), '青禾本机服务的回复无法读取，请重试。'],
  ])('rejects with text: %s', async (_, answer, text) => {
    stubFetch(answer);
    await expect(bridge().invoke('nope')).rejects.toBe(text);
  });

  it('shares one event stream among listeners and closes it after the last', () => {
    FakeEventSource.made = [];
    const b = bridge();
    const seen: unknown[] = [];
    const off1 = b.listen('resource-download-progress', (p) => seen.push(['a', p]));
    const off2 = b.listen('other', (p) => seen.push(['b', p]));
    expect(FakeEventSource.made.map((source) => source.url)).toEqual(['/events?secret=ab12']);
    const source = FakeEventSource.made[0];
    source.dispatch('resource-download-progress', '{"stage":"completed"}');
    source.dispatch('other', '"x"');
    expect(seen).toEqual([
      ['a', { stage: 'completed' }],
      ['b', 'x'],
    ]);
    off1();
    expect(source.closed).toBe(false);
    off2();
    expect(source.closed).toBe(true);
  });

  it('tells its listeners when the stream is back after a drop, not at the first connection', () => {
    FakeEventSource.made = [];
    const b = bridge();
    let reconnects = 0;
    const offProgress = b.listen('resource-download-progress', () => undefined);
    const off = b.listen(EVENTS_RECONNECTED_EVENT, () => (reconnects += 1));
    expect(FakeEventSource.made).toHaveLength(1);
    const source = FakeEventSource.made[0];
    source.dispatch('open', '');
    expect(reconnects).toBe(0);
    source.dispatch('error', '');
    source.dispatch('open', '');
    source.dispatch('open', '');
    expect(reconnects).toBe(2);
    off();
    source.dispatch('open', '');
    expect(reconnects).toBe(2);
    expect(source.closed).toBe(false);
    offProgress();
    expect(source.closed).toBe(true);
  });

  it('builds asset URLs and limits what it opens', async () => {
    const openWindow = vi.fn();
    const b = bridge({ openWindow });
    expect(b.convertFileSrc('/home/u/预设 1/a.png')).toBe('/asset/%2Fhome%2Fu%2F%E9%A2%84%E8%AE%BE%201%2Fa.png?secret=ab12');
    await b.opener.openUrl('https://www.tarvo.korrindo.com/');
    await b.opener.openUrl('mailto:help@tarvo.test');
    expect(openWindow.mock.calls).toEqual([
      ['https://www.tarvo.korrindo.com/', '_blank', 'noopener'],
      ['mailto:help@tarvo.test', '_blank', 'noopener'],
    ]);
    await expect(b.opener.openUrl('file:///etc/passwd')).rejects.toBe('无法打开此链接：file:///etc/passwd');
    await expect(b.opener.openPath('/data/x')).rejects.toBe('在浏览器模式下无法打开本地目录：/data/x');
    expect(openWindow).toHaveBeenCalledTimes(2);
  });

  it('asks for paths in its own modal', async () => {
    const b = bridge();
    const multiple = b.dialog.open({ multiple: true });
    const field = document.querySelector('textarea')!;
    field.value = '/a/one.zip\n\n  /b/two.zip  \n';
    [...document.querySelectorAll('button')].find((button) => button.textContent === '确定')!.click();
    await expect(multiple).resolves.toEqual(['/a/one.zip', '/b/two.zip']);

    const cancelled = b.dialog.open({ directory: true });
    [...document.querySelectorAll('button')].find((button) => button.textContent === '取消')!.click();
    await expect(cancelled).resolves.toBeNull();
    expect(document.querySelector('.modal-layer')).toBeNull();
  });
});
