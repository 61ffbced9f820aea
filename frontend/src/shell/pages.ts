// Every page the client knows, and the registry of those whose screen exists.
// A screen module registers itself; the rail shows registered pages only.

import type { ComponentType } from 'react';
import {
  BoxIcon,
  FlameIcon,
  GearIcon,
  GlobeIcon,
  HomeIcon,
  ImagesIcon,
  RefreshIcon,
  ShareIcon,
  SparkleIcon,
  UserIcon,
  type IconComponent,
} from '../components/icons';

export type PageId =
  | 'home'
  | 'videoTemplates'
  | 'hotTemplates'
  | 'sucai'
  | 'discover'
  | 'local'
  | 'settings'
  | 'account'
  | 'share'
  | 'about';

export type RailGroup = 'main' | 'bottom';

export interface PageInfo {
  id: PageId;
  group: RailGroup;
  label: string;
  icon: IconComponent;
}

/** Rail order. */
export const PAGES: readonly PageInfo[] = [
  { id: 'home', group: 'main', label: '首页', icon: HomeIcon },
  { id: 'videoTemplates', group: 'main', label: 'AI 剪辑', icon: SparkleIcon },
  { id: 'hotTemplates', group: 'main', label: '爆款模板', icon: FlameIcon },
  { id: 'sucai', group: 'main', label: '素材库', icon: ImagesIcon },
  { id: 'discover', group: 'main', label: '在线预设', icon: GlobeIcon },
  { id: 'local', group: 'main', label: '本地预设', icon: BoxIcon },
  { id: 'settings', group: 'main', label: '设置', icon: GearIcon },
  { id: 'account', group: 'bottom', label: '我的', icon: UserIcon },
  { id: 'share', group: 'bottom', label: '分享青禾', icon: ShareIcon },
  { id: 'about', group: 'bottom', label: '更新', icon: RefreshIcon },
];

export const HOME_TITLE = '青禾 Tarvo ';

/** Pages without a rail item, opened from a screen; each carries its own title. */
export type OffRailPageId = 'aiPresets' | 'coverTemplates' | 'layoutResources';
export type ShownPageId = PageId | OffRailPageId;

const OFF_RAIL_LABELS: Record<OffRailPageId, string> = {
  aiPresets: '重点字幕预设',
  coverTemplates: '封面模板',
  layoutResources: '画面版式模板',
};

const PAGE_BY_ID = new Map<string, PageInfo>(PAGES.map((page) => [page.id, page]));

/** The title-bar title: home has its own, every other page its label. */
export function pageTitle(id: ShownPageId): string {
  if (id === 'home') return HOME_TITLE;
  return PAGE_BY_ID.get(id)?.label || OFF_RAIL_LABELS[id as OffRailPageId] || HOME_TITLE;
}

/** The rail item marked while a page is shown: its own, or for the cover templates AI editing's. */
export function railItemOf(id: ShownPageId | undefined): PageId | undefined {
  if (id === 'coverTemplates') return 'videoTemplates';
  return id !== undefined && PAGE_BY_ID.has(id) ? (id as PageId) : undefined;
}

/** Pages whose title bar carries a "帮助" button to the outside help document. */
export const HELP_PAGES: readonly ShownPageId[] = ['videoTemplates', 'hotTemplates', 'sucai'];

/** Pages without the title-bar search; on the others (the preset screens) it filters the list. */
const NO_SEARCH_PAGES: readonly ShownPageId[] = [
  'home',
  'settings',
  'about',
  'share',
  'account',
  'hotTemplates',
  'videoTemplates',
  'aiPresets',
  'coverTemplates',
  'layoutResources',
  'sucai',
];

export function hasTitleSearch(id: ShownPageId | undefined): boolean {
  return id !== undefined && !NO_SEARCH_PAGES.includes(id);
}

export interface RegisteredPage extends PageInfo {
  component: ComponentType;
}

export class PageRegistry {
  private readonly screens = new Map<PageId, ComponentType>();

  register(id: PageId, component: ComponentType): void {
    if (!PAGE_BY_ID.has(id)) throw new Error(`unknown page ${id}`);
    this.screens.set(id, component);
  }

  /** Registered pages in rail order. */
  pages(): RegisteredPage[] {
    return PAGES.flatMap((page) => {
      const component = this.screens.get(page.id);
      return component ? [{ ...page, component }] : [];
    });
  }

  get(id: PageId): RegisteredPage | undefined {
    return this.pages().find((page) => page.id === id);
  }

  /** Home when it exists, else the first main page. */
  initialPage(): PageId | undefined {
    const pages = this.pages();
    if (pages.some((page) => page.id === 'home')) return 'home';
    return pages.find((page) => page.group === 'main')?.id ?? pages[0]?.id;
  }
}

/** The registry the app's screens register into. */
export const pageRegistry = new PageRegistry();

export function registerScreen(id: PageId, component: ComponentType): void {
  pageRegistry.register(id, component);
}
