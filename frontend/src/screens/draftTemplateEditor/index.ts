import { registerSubPage, openSubPage } from '../../shell/subPages';
import { lazyScreen } from '../../shell/lazyScreen';

/** Opened for one local video template: its slug, and its name when the opener knows it. */
export const DRAFT_TEMPLATE_EDITOR = 'draft-template';

const screen = lazyScreen(() => import('./DraftTemplateScreen').then((m) => m.DraftTemplateScreen));
registerSubPage(DRAFT_TEMPLATE_EDITOR, 'videoTemplates', screen);

export function openDraftTemplateEditor(slug: string, name?: string): void {
  openSubPage(DRAFT_TEMPLATE_EDITOR, slug, name);
}
