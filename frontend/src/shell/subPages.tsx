// Pages opened for one item (a template's editor, say) rather than from the
// rail. The address hash names them, "#<id>/<param>", so a list can open one
// and a reload keeps it.

import { useCallback, useEffect, useState, type ComponentType, type ReactNode } from 'react';
import type { PageId } from './pages';

export interface SubPageProps {
  param: string;
  /** What the opener called the item, when it said. */
  title?: string;
  onBack(): void;
}

interface SubPageEntry {
  parent: PageId;
  component: ComponentType<SubPageProps>;
}

const subPages = new Map<string, SubPageEntry>();
const titles = new Map<string, string>();

export function registerSubPage(id: string, parent: PageId, component: ComponentType<SubPageProps>): void {
  subPages.set(id, { parent, component });
}

export function subPageHash(id: string, param: string): string {
  return `#${id}/${encodeURIComponent(param)}`;
}

export function openSubPage(id: string, param: string, title?: string): void {
  if (title) titles.set(`${id}/${param}`, title);
  window.location.hash = subPageHash(id, param);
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

/** The open sub-page, if any, as the shell renders it. */
export function useSubPage(): { element: ReactNode | null; parent?: PageId; close(): void } {
  const [open, setOpen] = useState<OpenSubPage | null>(() => parseSubPageHash(window.location.hash));

  useEffect(() => {
    const onHash = () => setOpen(parseSubPageHash(window.location.hash));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const close = useCallback(() => {
    setOpen(null);
    if (parseSubPageHash(window.location.hash)) {
      window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
    }
  }, []);

  const entry = open ? subPages.get(open.id) : undefined;
  if (!open || !entry) return { element: null, close };
  const Component = entry.component;
  const element = (
    <Component key={`${open.id}/${open.param}`} param={open.param} title={titles.get(`${open.id}/${open.param}`)} onBack={close} />
  );
  return { element, parent: entry.parent, close };
}
