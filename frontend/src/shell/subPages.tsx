// Pages opened for one item (a template's editor, say) rather than from the
// rail. The address hash names them, "#<id>/<param>", so a list can open one
// and a reload keeps it.

import { startTransition, useCallback, useEffect, useState, type ComponentType, type ReactNode } from 'react';
import { pageTitle, type OffRailPageId, type PageId } from './pages';

export interface SubPageProps {
  param: string;
  /** What the opener called the item, when it said. */
  title?: string;
  /** The back button's text: it names the screen the back action returns to. */
  backLabel: string;
  onBack(): void;
}

interface SubPageEntry {
  /** The screen it belongs to: the gate holds it like that screen. */
  parent: PageId;
  /** A page of its own (title, rail mark); without one it shows as its parent. */
  page?: OffRailPageId;
  component: ComponentType<SubPageProps>;
  /** Runs when the back action returns to the parent screen (to pick the tab it was opened from). */
  onReturn?: () => void;
}

export interface SubPageOptions {
  page?: OffRailPageId;
  onReturn?: () => void;
}

const subPages = new Map<string, SubPageEntry>();
const titles = new Map<string, string>();
// The page the user was on when a sub-page opened, so that its back action
// returns there. A sub-page restored from the address after a reload has none.
const origins = new Map<string, PageId>();
let chosenPage: PageId | undefined;

export function registerSubPage(
  id: string,
  parent: PageId,
  component: ComponentType<SubPageProps>,
  options: SubPageOptions = {},
): void {
  subPages.set(id, { parent, component, ...options });
}

export function subPageHash(id: string, param: string): string {
  return `#${id}/${encodeURIComponent(param)}`;
}

/** The shell tells which page is chosen, so an opened sub-page knows where it came from. */
export function noteChosenPage(page: PageId | undefined): void {
  chosenPage = page;
}

export function openSubPage(id: string, param: string, title?: string): void {
  if (title) titles.set(`${id}/${param}`, title);
  if (chosenPage) origins.set(`${id}/${param}`, chosenPage);
  else origins.delete(`${id}/${param}`);
  window.location.hash = subPageHash(id, param);
}

/**
 * The back button of a sub-page opened from the AI editing settings reads
 * "返回 AI 剪辑设置"; opened elsewhere it names that screen instead.
 */
export function backLabelFor(origin: PageId | undefined, parent: PageId): string {
  const target = origin ?? parent;
  if (target === 'videoTemplates') return '返回 AI 剪辑设置';
  return `返回${pageTitle(target)}`;
}

interface OpenSubPage {
  id: string;
  param: string;
}

export function parseSubPageHash(hash: string): OpenSubPage | null {
  const match = /^#([a-z][a-z0-9-]*)\/(.+)$/.exec(hash);
  if (!match || !subPages.has(match[1])) return null;
  try {
    return { id: match[1], param: decodeURIComponent(match[2]) };
  } catch {
    return null;
  }
}

export interface OpenSubPageView {
  element: ReactNode | null;
  parent?: PageId;
  page?: OffRailPageId;
  /** Where the back action goes; undefined when the sub-page was restored from the address. */
  origin?: PageId;
  close(): void;
}

/**
 * The open sub-page, if any, as the shell renders it. `onBack` runs after the
 * sub-page closed, with the page it came from.
 */
export function useSubPage(onBack: (origin: PageId | undefined, parent: PageId) => void = () => undefined): OpenSubPageView {
  const [open, setOpen] = useState<OpenSubPage | null>(() => parseSubPageHash(window.location.hash));

  // Transitions, like the shell's page changes: a sub-page whose code is
  // still loading leaves what is shown in place until it can show.
  useEffect(() => {
    const onHash = () => startTransition(() => setOpen(parseSubPageHash(window.location.hash)));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const close = useCallback(() => {
    startTransition(() => setOpen(null));
    const shown = parseSubPageHash(window.location.hash);
    // Its origin ends with it: the same sub-page opened later is opened anew.
    if (shown) origins.delete(`${shown.id}/${shown.param}`);
    if (shown) {
      window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
    }
  }, []);

  const entry = open ? subPages.get(open.id) : undefined;
  if (!open || !entry) return { element: null, close };
  const Component = entry.component;
  const key = `${open.id}/${open.param}`;
  const origin = origins.get(key);
  const back = () => {
    origins.delete(key);
    close();
    if ((origin ?? entry.parent) === entry.parent) entry.onReturn?.();
    onBack(origin, entry.parent);
  };
  const element = (
    <Component
      key={key}
      param={open.param}
      title={titles.get(key)}
      backLabel={backLabelFor(origin, entry.parent)}
      onBack={back}
    />
  );
  return { element, parent: entry.parent, page: entry.page, origin, close };
}
