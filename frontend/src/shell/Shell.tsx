import { useEffect, useMemo, useState } from 'react';
import { BusyOverlay } from '../components/BusyOverlay';
import { NoticeDock } from '../components/NoticeDock';
import { UpdatePrompt } from '../components/UpdatePrompt';
import { NavigationContext } from './navigation';
import { pageRegistry, type PageId, type PageRegistry } from './pages';
import { Rail } from './Rail';
import { useSubPage } from './subPages';
import { TitleBar } from './TitleBar';
import { useSession } from '../state/session';

export function Shell({ registry = pageRegistry }: { registry?: PageRegistry }) {
  const pages = useMemo(() => registry.pages(), [registry]);
  const [page, setPage] = useState<PageId | undefined>(() => registry.initialPage());
  const { gateReason } = useSession();
  // The gate holds a user on 我的 until the session is restored or the notice accepted.
  const effective = effectivePage(page, gateReason, pages.some((entry) => entry.id === 'account'));
  useEffect(() => {
    if (gateReason === 'notice') setPage((chosen) => (chosen === 'about' ? chosen : 'account'));
  }, [gateReason]);
  const current = pages.find((entry) => entry.id === effective);
  const Screen = current?.component;
  const sub = useSubPage();
  const navigation = useMemo(() => ({ page: effective, navigate: setPage }), [effective]);

  return (
    <NavigationContext.Provider value={navigation}>
      <div className="shell">
        <Rail pages={pages} current={effective} onSelect={(id) => {
          sub.close();
          setPage(id);
        }} gateReason={gateReason} />
        <div className="workspace">
          <TitleBar page={sub.parent ?? effective} />
          <main className="content">{sub.element ?? (Screen ? <Screen /> : null)}</main>
          <NoticeDock />
        </div>
        <BusyOverlay />
        <UpdatePrompt />
      </div>
    </NavigationContext.Provider>
  );
}

function effectivePage(page: PageId | undefined, gate: 'none' | 'restore' | 'notice', hasAccount: boolean): PageId | undefined {
  if (!hasAccount || gate === 'none' || page === 'account' || page === 'about') return page;
  if (gate === 'restore' && page === 'home') return page;
  return 'account';
}
