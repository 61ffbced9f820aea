import { startTransition, useCallback, useEffect, useMemo, useState } from 'react';
import { BusyOverlay } from '../components/BusyOverlay';
import { NoticeDock } from '../components/NoticeDock';
import { UpdatePrompt } from '../components/UpdatePrompt';
import { ScreenFrame } from './lazyScreen';
import { NavigationContext } from './navigation';
import { pageRegistry, railItemOf, type PageId, type PageRegistry } from './pages';
import { Rail } from './Rail';
import { noteChosenPage, useSubPage } from './subPages';
import { TitleBar } from './TitleBar';
import { TitleSearchProvider } from './titleSearch';
import { useSession } from '../state/session';

export function Shell({ registry = pageRegistry }: { registry?: PageRegistry }) {
  const pages = useMemo(() => registry.pages(), [registry]);
  const [page, setPage] = useState<PageId | undefined>(() => registry.initialPage());
  // A screen whose code is not loaded yet suspends; as a transition the
  // screen being left stays up until the new one can show.
  const go = useCallback((id: PageId) => startTransition(() => setPage(id)), []);
  const { gateReason } = useSession();
  // The gate holds a user on 我的 until the session is restored or the notice accepted.
  const hasAccount = pages.some((entry) => entry.id === 'account');
  const effective = effectivePage(page, gateReason, hasAccount);
  useEffect(() => {
    if (gateReason === 'notice') setPage((chosen) => (chosen === 'about' ? chosen : 'account'));
  }, [gateReason]);
  const current = pages.find((entry) => entry.id === effective);
  const Screen = current?.component;
  noteChosenPage(page);
  // The back action of a sub-page returns to the page it was opened from; one
  // restored from the address returns to the screen it belongs to.
  const sub = useSubPage((origin, parent) => go(origin ?? parent));
  // A sub-page belongs to its parent screen: the gate holds it like that
  // screen. One with a page of its own shows its own title (and the rail
  // marks what that page names); any other shows as its parent.
  const subShown = sub.element !== null && sub.parent !== undefined && effectivePage(sub.parent, gateReason, hasAccount) === sub.parent;
  const shown = subShown ? (sub.page ?? sub.parent) : effective;
  const navigation = useMemo(() => ({ page: effective, navigate: go }), [effective, go]);

  return (
    <NavigationContext.Provider value={navigation}>
      <TitleSearchProvider page={shown}>
        <div className="shell">
          <Rail pages={pages} current={railItemOf(shown)} onSelect={(id) => {
            sub.close();
            go(id);
          }} gateReason={gateReason} />
          <div className="workspace">
            <TitleBar page={shown} />
            <main className="content">
              <ScreenFrame>{subShown ? sub.element : Screen ? <Screen /> : null}</ScreenFrame>
            </main>
            <NoticeDock />
          </div>
          <BusyOverlay />
          <UpdatePrompt />
        </div>
      </TitleSearchProvider>
    </NavigationContext.Provider>
  );
}

function effectivePage(page: PageId | undefined, gate: 'none' | 'restore' | 'notice', hasAccount: boolean): PageId | undefined {
  if (!hasAccount || gate === 'none' || page === 'account' || page === 'about') return page;
  if (gate === 'restore' && page === 'home') return page;
  return 'account';
}
