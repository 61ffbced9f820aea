/**
 * A tab another screen asks a template screen to open on: after saving a
 * preset as a local template, "前往查看" must land on the local tab, not on
 * the online tab the screen opens with. The request is read when the screen
 * mounts and dropped once it has been shown.
 */
export type TemplateScreen = 'hotTemplates' | 'videoTemplates';

const requested = new Map<TemplateScreen, 'local'>();

export function requestLocalTab(screen: TemplateScreen): void {
  requested.set(screen, 'local');
}

export function requestedTab(screen: TemplateScreen): 'local' | undefined {
  return requested.get(screen);
}

export function clearRequestedTab(screen: TemplateScreen): void {
  requested.delete(screen);
}
