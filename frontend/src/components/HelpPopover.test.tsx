import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../bridge/fake';
import { AppProviders } from '../state/AppProviders';
import { HelpButton, popoverPosition } from './HelpPopover';

describe('help popover', () => {
  it.each([
    [{ right: 400, bottom: 50 }, { width: 660, height: 700 }, { left: 120, top: 56 }],
    [{ right: 100, bottom: 0 }, { width: 660, height: 700 }, { left: 12, top: 12 }],
    [{ right: 800, bottom: 650 }, { width: 660, height: 700 }, { left: 368, top: 440 }],
  ])('button %o in %o → %o', (button, windowSize, expected) => {
    expect(popoverPosition(button, windowSize)).toEqual(expected);
  });

  it('opens and closes from its button or a click outside, and opens its link', () => {
    const bridge = createFakeBridge();
    render(
      <AppProviders bridge={bridge}>
        <HelpButton
          content={{
            title: '缓存',
            subtitle: '这些文件可以放心清理',
            sections: [{ heading: '安全清理', lines: ['下载包', '临时文件'] }],
            link: { label: '观看视频', url: 'https://v.test/cache' },
          }}
        />
      </AppProviders>,
    );
    const button = screen.getByRole('button', { name: '查看缓存说明' });
    fireEvent.click(button);
    expect(screen.getByRole('dialog', { name: '缓存' }).textContent).toContain('临时文件');
    fireEvent.click(screen.getByRole('button', { name: '观看视频' }));
    expect(bridge.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://v.test/cache' }]);

    fireEvent.mouseDown(button);
    fireEvent.click(button);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(button);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
