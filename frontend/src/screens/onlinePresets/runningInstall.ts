// The preset whose download this tab started, kept across a reload: the
// download goes on natively and its card says so until it ends.
const RUNNING_INSTALL_KEY = 'korrindo.onlinePresetInstallRunning';

// A reload ends the page's wait for the install, not the install: what the
// ended wait leaves behind must not clear the note the next page reads.
let leaving = false;
window.addEventListener('pagehide', () => {
  leaving = true;
});
// A page brought back from the back-forward cache runs on.
window.addEventListener('pageshow', () => {
  leaving = false;
});

export function noteRunningInstall(key: string | null): void {
  if (leaving) return;
  try {
    if (key) sessionStorage.setItem(RUNNING_INSTALL_KEY, key);
    else sessionStorage.removeItem(RUNNING_INSTALL_KEY);
  } catch {
    // Without session storage a reload only forgets which card it was.
  }
}

export function runningInstall(): string | null {
  try {
    return sessionStorage.getItem(RUNNING_INSTALL_KEY);
  } catch {
    return null;
  }
}
