import { describe, expect, it } from 'vitest';
import { createDesktopBridge, type DesktopHostWindow } from './desktop';
import { selectBridge } from './index';

function fakeHost() {
  const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  const win: DesktopHostWindow = {
    webkit: { messageHandlers: { tarvo: { postMessage: (message) => posted.push(message as (typeof posted)[number]) } } },
  };
  return { win, posted };
}

describe('desktop bridge', () => {
  it('matches replies to their calls by id', async () => {
    const { win, posted } = fakeHost();
    const bridge = createDesktopBridge(win);
    const first = bridge.invoke('get_cache_dir');
    const second = bridge.invoke('clear_cache', { options: { backups: true } });
    expect(posted.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['get_cache_dir', {}],
      ['clear_cache', { options: { backups: true } }],
    ]);
    win.__tarvo_reply!(posted[1].id, false, '清理失败');
    win.__tarvo_reply!(posted[0].id, true, '/data');
    await expect(first).resolves.toBe('/data');
    await expect(second).rejects.toBe('清理失败');
  });

  it('tells the dispatcher\'s own refusals in Chinese, the original in brackets', async () => {
    const { win, posted } = fakeHost();
    const bridge = createDesktopBridge(win);
    const call = bridge.invoke('open_local_folder');
    win.__tarvo_reply!(posted[0].id, false, 'Command open_local_folder not found');
    await expect(call).rejects.toBe(
      '青禾本机程序没有页面要用的命令 open_local_folder，页面与程序的版本可能不一致。请重启青禾后重试（Command open_local_folder not found）',
    );
  });

  it('routes shell operations through plugin commands', async () => {
    const { win, posted } = fakeHost();
    const bridge = createDesktopBridge(win);
    const answer = () => win.__tarvo_reply!(posted.at(-1)!.id, true, null);
    const size = bridge.window.setSize(660, 700);
    answer();
    await size;
    const hide = bridge.window.hide();
    answer();
    await hide;
    const open = bridge.dialog.open({ multiple: true });
    win.__tarvo_reply!(posted.at(-1)!.id, true, ['/a', '/b']);
    await expect(open).resolves.toEqual(['/a', '/b']);
    expect(posted.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['plugin:window|set_size', { width: 660, height: 700 }],
      ['plugin:window|hide', {}],
      ['plugin:dialog|open', { options: { multiple: true } }],
    ]);
    expect(bridge.convertFileSrc('/a b/c.png')).toBe('tarvo-asset://localhost/%2Fa%20b%2Fc.png');
  });

  it('delivers host events to listeners until they unlisten', () => {
    const { win } = fakeHost();
    const bridge = createDesktopBridge(win);
    const seen: unknown[] = [];
    const off = bridge.listen('resource-download-progress', (payload) => seen.push(payload));
    win.__tarvo_event!('resource-download-progress', { stage: 'verifying' });
    win.__tarvo_event!('something-else', 1);
    off();
    win.__tarvo_event!('resource-download-progress', { stage: 'completed' });
    expect(seen).toEqual([{ stage: 'verifying' }]);
  });

  it('is chosen only when the host message handler exists', () => {
    const { win, posted } = fakeHost();
    const desktop = selectBridge(win as unknown as Window);
    void desktop.invoke('ping');
    expect(posted).toHaveLength(1);
    history.replaceState(null, '', '/#secret=cafe');
    expect(selectBridge(window).convertFileSrc('/x')).toBe('/asset/%2Fx?secret=cafe');
  });
});
