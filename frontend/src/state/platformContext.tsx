import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { isLinuxPlatform, loadRuntimePlatform, platformKind, userAgentPlatform, type RuntimePlatform } from '../api/platform';
import { useBridge } from '../bridge';

export interface PlatformFlags {
  runtime: RuntimePlatform;
  isWindows: boolean;
  isMacos: boolean;
  isLinux: boolean;
}

const PlatformContext = createContext<PlatformFlags | null>(null);

export function PlatformProvider({ children }: { children: ReactNode }) {
  const bridge = useBridge();
  const [runtime, setRuntime] = useState<RuntimePlatform>(userAgentPlatform);

  useEffect(() => {
    let active = true;
    void loadRuntimePlatform(bridge).then((reply) => {
      if (active) setRuntime(reply);
    });
    return () => {
      active = false;
    };
  }, [bridge]);

  const value = useMemo(() => {
    const kind = platformKind(runtime.platform);
    return { runtime, isWindows: kind === 'windows', isMacos: kind === 'macos', isLinux: isLinuxPlatform(runtime.platform) };
  }, [runtime]);
  return <PlatformContext.Provider value={value}>{children}</PlatformContext.Provider>;
}

export function usePlatform(): PlatformFlags {
  const value = useContext(PlatformContext);
  if (!value) throw new Error('usePlatform outside PlatformProvider');
  return value;
}
