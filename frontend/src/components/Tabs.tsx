// Tabs as a keyboard user meets them: the tab list is one stop of the Tab
// key (the selected tab), the arrow keys, Home and End move between the tabs
// and select the one they reach, and the panel names the tab that shows it.

import { useId, useRef, type KeyboardEvent } from 'react';

export function useTabs<T extends string>(ids: readonly T[], selected: T, onSelect: (id: T) => void) {
  const base = useId();
  const tabs = useRef(new Map<T, HTMLElement | null>());
  const tabId = (id: T) => `${base}-tab-${id}`;
  const panelId = `${base}-panel`;

  const onKeyDown = (event: KeyboardEvent) => {
    const at = ids.indexOf(selected);
    const next =
      event.key === 'ArrowRight' || event.key === 'ArrowDown'
        ? ids[(at + 1) % ids.length]
        : event.key === 'ArrowLeft' || event.key === 'ArrowUp'
          ? ids[(at - 1 + ids.length) % ids.length]
          : event.key === 'Home'
            ? ids[0]
            : event.key === 'End'
              ? ids[ids.length - 1]
              : undefined;
    if (next === undefined) return;
    event.preventDefault();
    if (next !== selected) onSelect(next);
    tabs.current.get(next)?.focus();
  };

  return {
    listProps: { role: 'tablist', onKeyDown },
    tabProps: (id: T) => ({
      role: 'tab',
      id: tabId(id),
      'aria-selected': id === selected,
      'aria-controls': panelId,
      tabIndex: id === selected ? 0 : -1,
      ref: (element: HTMLElement | null) => {
        tabs.current.set(id, element);
      },
      onClick: () => {
        if (id !== selected) onSelect(id);
      },
    }),
    panelProps: { role: 'tabpanel', id: panelId, 'aria-labelledby': tabId(selected) },
  };
}
