// Local storage can be unavailable (private mode, a locked-down web view);
// the preference then simply lasts for this page life.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    console.warn(`could not store ${key}`, err);
  }
}
