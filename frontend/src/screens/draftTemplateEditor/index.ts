import { registerSubPage, openSubPage } from '../../shell/subPages';
import { DraftTemplateScreen } from './DraftTemplateScreen';

/** Opened for one local video template: its slug, and its name when the opener knows it. */
export const DRAFT_TEMPLATE_EDITOR = 'draft-template';

registerSubPage(DRAFT_TEMPLATE_EDITOR, 'videoTemplates', DraftTemplateScreen);

export function openDraftTemplateEditor(slug: string, name?: string): void {
  openSubPage(DRAFT_TEMPLATE_EDITOR, slug, name);
}
