import { openSubPage, registerSubPage } from '../../shell/subPages';
import { lazyScreen } from '../../shell/lazyScreen';
import { showEditingSettingsTab } from '../videoTemplates/lastTab';

/** The cover template screen, opened from the AI editing settings; AI editing stays marked on the rail. */
export const COVER_TEMPLATES = 'cover-templates';

const screen = lazyScreen(() => import('./CoverTemplatesScreen').then((m) => m.CoverTemplatesScreen));
registerSubPage(COVER_TEMPLATES, 'videoTemplates', screen, { page: 'coverTemplates', onReturn: showEditingSettingsTab });

export function openCoverTemplates(): void {
  openSubPage(COVER_TEMPLATES, 'all', '封面模板');
}
