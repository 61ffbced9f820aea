import { openSubPage, registerSubPage } from '../../shell/subPages';
import { showEditingSettingsTab } from '../videoTemplates/lastTab';
import { CoverTemplatesScreen } from './CoverTemplatesScreen';

/** The cover template screen, opened from the AI editing settings; AI editing stays marked on the rail. */
export const COVER_TEMPLATES = 'cover-templates';

registerSubPage(COVER_TEMPLATES, 'videoTemplates', CoverTemplatesScreen, { page: 'coverTemplates', onReturn: showEditingSettingsTab });

export function openCoverTemplates(): void {
  openSubPage(COVER_TEMPLATES, 'all', '封面模板');
}
