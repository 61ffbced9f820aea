// The start of the page: the settings mirror is filled and the session loaded
// together, before anything renders; both settle on their own errors.

import { useEffect, type ReactNode } from 'react';
import type { Bridge } from '../bridge';
import { clientSettingsWarning, fillClientSettingsMirror } from './clientSettings';
import { useNotices } from './notices';
import { EMPTY_SESSION } from './auth';
import { SessionProvider, loadSession, type LoadedSession } from './session';

export interface StartupResult {
  session: LoadedSession;
  settingsWarning: string;
}

export const EMPTY_STARTUP: StartupResult = { session: { session: { ...EMPTY_SESSION }, startMessage: '' }, settingsWarning: '' };

export async function runStartup(bridge: Bridge): Promise<StartupResult> {
  const [, session] = await Promise.all([fillClientSettingsMirror(bridge), loadSession(bridge)]);
  return { session, settingsWarning: clientSettingsWarning() };
}

/** Holds what the start loaded; the settings warning is the page's first error text. */
export function StartupGate({ startup, children }: { startup: StartupResult; children: ReactNode }) {
  const { showError } = useNotices();
  useEffect(() => {
    if (startup.settingsWarning) showError(startup.settingsWarning);
  }, [startup, showError]);
  return <SessionProvider initial={startup.session}>{children}</SessionProvider>;
}
