import type { SubPageProps } from '../../shell/subPages';
import { DraftTemplateEditor } from './DraftTemplateEditor';

export function DraftTemplateScreen({ param, title, onBack }: SubPageProps) {
  return <DraftTemplateEditor slug={param} templateName={title} onBack={onBack} />;
}
