import type { ReactNode } from 'react';
import { BridgeProvider, type Bridge } from '../bridge';
import { AgentContextProvider } from './agentContextSync';
import { AppConfigProvider } from './appConfigContext';
import { BusyProvider } from './busy';
import { NoticeProvider } from './notices';
import { PlatformProvider } from './platformContext';
import { PresetStartup } from './presetStartup';
import { ProgressProvider } from './progressContext';
import { RuntimesProvider } from './runtimesContext';
import { EMPTY_STARTUP, StartupGate, type StartupResult } from './startup';
import { StoreNoticeSync } from './storeNotices';
import { ThemeProvider } from './theme';
import { UpdateProvider } from './updateContext';
import { WindowModeProvider } from './windowMode';

/** Everything the shell and the screens share, in dependency order. */
export function AppProviders({
  bridge,
  startup = EMPTY_STARTUP,
  children,
}: {
  bridge: Bridge;
  startup?: StartupResult;
  children: ReactNode;
}) {
  return (
    <BridgeProvider bridge={bridge}>
      <ThemeProvider>
        <NoticeProvider>
          <StoreNoticeSync />
          <PlatformProvider>
            <WindowModeProvider>
              <BusyProvider>
                <ProgressProvider>
                  <RuntimesProvider>
                    <AppConfigProvider>
                      <UpdateProvider>
                        <StartupGate startup={startup}>
                          <AgentContextProvider>
                            <PresetStartup />
                            {children}
                          </AgentContextProvider>
                        </StartupGate>
                      </UpdateProvider>
                    </AppConfigProvider>
                  </RuntimesProvider>
                </ProgressProvider>
              </BusyProvider>
            </WindowModeProvider>
          </PlatformProvider>
        </NoticeProvider>
      </ThemeProvider>
    </BridgeProvider>
  );
}
