import { openSubPage, registerSubPage } from '../../shell/subPages';
import { showEditingSettingsTab } from '../videoTemplates/lastTab';
import { LayoutTemplatesScreen } from './LayoutTemplatesScreen';

/** The layout template screen, opened from the AI editing settings; AI editing stays marked on the rail. */
export const LAYOUT_RESOURCES = 'layout-resources';

registerSubPage(LAYOUT_RESOURCES, 'videoTemplates', LayoutTemplatesScreen, { page: 'layoutResources', onReturn: showEditingSettingsTab });

export function openLayoutResources(): void {
  openSubPage(LAYOUT_RESOURCES, 'all', '画面版式模板');
}
