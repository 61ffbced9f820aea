import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { DEFAULT_APP_CONFIG, loadAppConfig, type AppConfig } from '../api/appConfig';

const AppConfigContext = createContext<AppConfig>(DEFAULT_APP_CONFIG);

/** Loads the service's app config once; until then, and after a failure, the defaults hold. */
export function AppConfigProvider({ children }: { children: ReactNode }) {
  const [config, setConfig] = useState<AppConfig>(DEFAULT_APP_CONFIG);

  useEffect(() => {
    const controller = new AbortController();
    loadAppConfig(controller.signal).then(setConfig, (err) => {
      if (!controller.signal.aborted) console.warn('app config not loaded; keeping the defaults', err);
    });
    return () => controller.abort();
  }, []);

  return <AppConfigContext.Provider value={config}>{children}</AppConfigContext.Provider>;
}

export function useAppConfig(): AppConfig {
  return useContext(AppConfigContext);
}
