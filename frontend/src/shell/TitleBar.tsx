import { useEffect, useState } from 'react';
import { useBridge } from '../bridge';
import { TRAY_SHOWN_EVENT } from '../bridge/types';
import { CloseIcon, ExpandIcon, MinusIcon, PinIcon, ShrinkIcon } from '../components/icons';
import { useNotices } from '../state/notices';
import { usePlatform } from '../state/platformContext';
import { useWindowMode } from '../state/windowMode';
import { HELP_DOCUMENT_URLS } from '../settings';
import { dragHandler } from './drag';
import { HELP_PAGES, hasTitleSearch, pageTitle, type ShownPageId } from './pages';
import { searchButtonLabel, useTitleSearch } from './titleSearch';

function TitleSearchBox() {
  const search = useTitleSearch();
  const label = searchButtonLabel(search);
  // Presses inside the box are typing, not a window drag.
  return (
    <div className="title-search" onMouseDown={(event) => event.stopPropagation()}>
      <input
        type="search"
        aria-label="搜索"
        placeholder="搜索"
        value={search.input}
        onChange={(event) => search.setInput(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') search.apply();
          if (event.key === 'Escape') search.clear();
        }}
      />
      <button
        type="button"
        className="button"
        disabled={search.loading}
        onClick={() => (label === '清除' ? search.clear() : search.apply())}
      >
        {label}
      </button>
    </div>
  );
}

export function TitleBar({ page }: { page: ShownPageId | undefined }) {
  const bridge = useBridge();
  const { showError } = useNotices();
  const { isWindows, isMacos, isLinux } = usePlatform();
  const { wide, alwaysOnTop, toggleWide, toggleAlwaysOnTop } = useWindowMode();
  const onPress = dragHandler(bridge);
  const title = page && page !== 'home' ? pageTitle(page) : '';
  const helpUrl = page && HELP_PAGES.includes(page) ? HELP_DOCUMENT_URLS[page as keyof typeof HELP_DOCUMENT_URLS] : '';
  const widthLabel = wide ? '恢复窄窗口' : '放大窗口';
  const topLabel = alwaysOnTop ? '取消置顶' : '置顶';
  // The window has no frame of its own. On Windows the close button hides it
  // into the notification area; on Linux the host hides it into the tray where
  // one shows the icon and minimises it where none does.
  const windowControls = isWindows || (isLinux && bridge.window.native);
  const closeLabel = isWindows ? '隐藏到右下角' : '隐藏窗口';
  const trayShown = useTrayShown(windowControls);

  // macOS draws its own window buttons over the home banner.
  if (isMacos && page === 'home') return null;

  return (
    <header className="title-bar">
      {title ? (
        <h1 className="title-bar-title" onMouseDown={onPress}>
          {title}
        </h1>
      ) : null}
      {helpUrl ? (
        <button
          type="button"
          className="button title-help"
          onMouseDown={(event) => event.stopPropagation()}
          onClick={() => bridge.opener.openUrl(helpUrl).catch(showError)}
        >
          帮助
        </button>
      ) : null}
      {hasTitleSearch(page) ? <TitleSearchBox /> : null}
      <div className="drag-zone" data-testid="drag-zone" onMouseDown={onPress} />
      <div className="window-actions">
        <button type="button" className="icon-button" aria-label={widthLabel} title={widthLabel} onClick={() => void toggleWide()}>
          {wide ? <ShrinkIcon /> : <ExpandIcon />}
        </button>
        <button
          type="button"
          className={alwaysOnTop ? 'icon-button active' : 'icon-button'}
          aria-label={topLabel}
          title={topLabel}
          aria-pressed={alwaysOnTop}
          onClick={() => void toggleAlwaysOnTop()}
        >
          <PinIcon />
        </button>
        {windowControls ? (
          <>
            <button
              type="button"
              className="icon-button"
              aria-label="最小化"
              title="最小化"
              onClick={() => bridge.window.minimize().catch(showError)}
            >
              <MinusIcon />
            </button>
            <button
              type="button"
              className="icon-button close"
              aria-label={closeLabel}
              title={closeLabel}
              onClick={() => bridge.window.hide().catch(showError)}
            >
              <CloseIcon />
            </button>
            {/* Without a tray nothing else offers the way out: closing only minimises. */}
            {trayShown ? null : (
              <button
                type="button"
                className="text-button quit"
                title="退出青禾 Tarvo"
                onClick={() => bridge.window.quit().catch(showError)}
              >
                退出
              </button>
            )}
          </>
        ) : null}
      </div>
    </header>
  );
}

/** Whether a tray shows the icon, as the host reports it now and on every change; true until known. */
function useTrayShown(asked: boolean): boolean {
  const bridge = useBridge();
  const [shown, setShown] = useState(true);
  useEffect(() => {
    if (!asked) return;
    let active = true;
    // A change reported while the question is on its way is newer than its answer.
    let heard = false;
    const unlisten = bridge.listen<{ shown?: unknown }>(TRAY_SHOWN_EVENT, (payload) => {
      if (typeof payload?.shown !== 'boolean') return;
      heard = true;
      setShown(payload.shown);
    });
    bridge.window.trayShown().then(
      (value) => {
        if (active && !heard) setShown(value);
      },
      (err: unknown) => console.error('tray state', err),
    );
    return () => {
      active = false;
      unlisten();
    };
  }, [asked, bridge]);
  return shown;
}
