import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { useTabs } from './Tabs';

const KINDS = ['a', 'b', 'c'] as const;
type Kind = (typeof KINDS)[number];

function Harness() {
  const [kind, setKind] = useState<Kind>('a');
  const tabs = useTabs<Kind>(KINDS, kind, setKind);
  return (
    <>
      <button type="button">前面</button>
      <div aria-label="种类" {...tabs.listProps}>
        {KINDS.map((k) => (
          <button key={k} type="button" {...tabs.tabProps(k)}>
            {`种类 ${k}`}
          </button>
        ))}
      </div>
      <div {...tabs.panelProps}>
        <button type="button">{`面板 ${kind}`}</button>
      </div>
    </>
  );
}

const selected = () => screen.getAllByRole('tab').filter((tab) => tab.getAttribute('aria-selected') === 'true').map((tab) => tab.textContent);

describe('tabs', () => {
  it('are one stop of the Tab key, and the panel names its tab', async () => {
    render(<Harness />);
    await userEvent.tab();
    await userEvent.tab();
    expect(document.activeElement?.textContent).toBe('种类 a');
    await userEvent.tab();
    expect(document.activeElement?.textContent).toBe('面板 a');
    const panel = screen.getByRole('tabpanel', { name: '种类 a' });
    expect(screen.getByRole('tab', { name: '种类 a' }).getAttribute('aria-controls')).toBe(panel.id);
  });

  it.each([
    ['{ArrowRight}', '种类 b'],
    ['{ArrowDown}', '种类 b'],
    ['{ArrowLeft}', '种类 c'],
    ['{ArrowUp}', '种类 c'],
    ['{End}', '种类 c'],
    ['{ArrowRight}{ArrowRight}{ArrowRight}', '种类 a'],
    ['{End}{Home}', '种类 a'],
  ])('%s selects and focuses %s', async (keys, tab) => {
    render(<Harness />);
    screen.getByRole('tab', { name: '种类 a' }).focus();
    await userEvent.keyboard(keys);
    expect(selected()).toEqual([tab]);
    expect(document.activeElement?.textContent).toBe(tab);
    expect(screen.getByRole('tabpanel', { name: tab }).textContent).toBe(`面板 ${tab.slice(-1)}`);
    expect(screen.getAllByRole('tab').map((t) => t.tabIndex)).toEqual(KINDS.map((k) => (`种类 ${k}` === tab ? 0 : -1)));
  });
});
