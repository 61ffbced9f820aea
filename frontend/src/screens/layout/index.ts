import { openSubPage, registerSubPage } from '../../shell/subPages';
import { lazyScreen } from '../../shell/lazyScreen';
import { showEditingSettingsTab } from '../videoTemplates/lastTab';

/** The layout template screen, opened from the AI editing settings; AI editing stays marked on the rail. */
export const LAYOUT_RESOURCES = 'layout-resources';

const screen = lazyScreen(() => import('./LayoutTemplatesScreen').then((m) => m.LayoutTemplatesScreen));
registerSubPage(LAYOUT_RESOURCES, 'videoTemplates', screen, { page: 'layoutResources', onReturn: showEditingSettingsTab });

export function openLayoutResources(): void {
  openSubPage(LAYOUT_RESOURCES, 'all', '画面版式模板');
}
