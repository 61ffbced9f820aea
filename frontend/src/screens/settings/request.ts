// Another screen can send the user to one of the settings' dialogs (the
// preset folder, say): the settings screen opens it when it is shown next.

export type SettingsDialog = 'presetDir' | 'aiEditing' | 'cache' | 'resetData' | 'importPresets' | 'templateTest';

let requested: SettingsDialog | null = null;

export function requestSettingsDialog(dialog: SettingsDialog): void {
  requested = dialog;
}

/** The dialog asked for, once: a later visit opens none. */
export function takeRequestedSettingsDialog(): SettingsDialog | null {
  const dialog = requested;
  requested = null;
  return dialog;
}
