import { useMemo, useState } from 'react';
import { BusyOverlay } from '../components/BusyOverlay';
import { NoticeDock } from '../components/NoticeDock';
import { UpdatePrompt } from '../components/UpdatePrompt';
import { NavigationContext } from './navigation';
import { pageRegistry, type PageId, type PageRegistry } from './pages';
import { Rail } from './Rail';
import { TitleBar } from './TitleBar';

export function Shell({ registry = pageRegistry }: { registry?: PageRegistry }) {
  const pages = useMemo(() => registry.pages(), [registry]);
  const [page, setPage] = useState<PageId | undefined>(() => registry.initialPage());
  const current = pages.find((entry) => entry.id === page);
  const Screen = current?.component;
  const navigation = useMemo(() => ({ page, navigate: setPage }), [page]);

  return (
    <NavigationContext.Provider value={navigation}>
      <div className="shell">
        <Rail pages={pages} current={page} onSelect={setPage} />
        <div className="workspace">
          <TitleBar page={page} />
          <main className="content">{Screen ? <Screen /> : null}</main>
          <NoticeDock />
        </div>
        <BusyOverlay />
        <UpdatePrompt />
      </div>
    </NavigationContext.Provider>
  );
}
