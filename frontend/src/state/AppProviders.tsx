import type { ReactNode } from 'react';
import { BridgeProvider, type Bridge } from '../bridge';
import { AppConfigProvider } from './appConfigContext';
import { BusyProvider } from './busy';
import { NoticeProvider } from './notices';
import { PlatformProvider } from './platformContext';
import { ProgressProvider } from './progressContext';
import { ThemeProvider } from './theme';
import { UpdateProvider } from './updateContext';
import { WindowModeProvider } from './windowMode';

/** Everything the shell and the screens share, in dependency order. */
export function AppProviders({ bridge, children }: { bridge: Bridge; children: ReactNode }) {
  return (
    <BridgeProvider bridge={bridge}>
      <ThemeProvider>
        <NoticeProvider>
          <PlatformProvider>
            <WindowModeProvider>
              <BusyProvider>
                <ProgressProvider>
                  <AppConfigProvider>
                    <UpdateProvider>{children}</UpdateProvider>
                  </AppConfigProvider>
                </ProgressProvider>
              </BusyProvider>
            </WindowModeProvider>
          </PlatformProvider>
        </NoticeProvider>
      </ThemeProvider>
    </BridgeProvider>
  );
}
