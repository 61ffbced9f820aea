import { useEffect, useState } from 'react';
import { useBridge } from '../bridge';
import { TRAY_SHOWN_EVENT } from '../bridge/types';
import { CloseIcon, ExpandIcon, MinusIcon, PinIcon, ShrinkIcon } from '../components/icons';
import { useNotices } from '../state/notices';
import { usePlatform } from '../state/platformContext';
import { useWindowMode } from '../state/windowMode';
import { dragHandler } from './drag';
import { pageTitle, type PageId } from './pages';

export function TitleBar({ page }: { page: PageId | undefined }) {
  const bridge = useBridge();
  const { showError } = useNotices();
  const { isWindows, isLinux } = usePlatform();
  const { wide, alwaysOnTop, toggleWide, toggleAlwaysOnTop } = useWindowMode();
  const onPress = dragHandler(bridge);
  const title = page && page !== 'home' ? pageTitle(page) : '';
  const widthLabel = wide ? '恢复窄窗口' : '放大窗口';
  const topLabel = alwaysOnTop ? '取消置顶' : '置顶';
  // The window has no frame of its own. On Windows the close button hides it
  // into the notification area; on Linux the host hides it into the tray where
  // one shows the icon and minimises it where none does.
  const windowControls = isWindows || (isLinux && bridge.window.native);
  const closeLabel = isWindows ? '隐藏到右下角' : '隐藏窗口';
  const trayShown = useTrayShown(windowControls);

  return (
    <header className="title-bar">
      {title ? (
        <h1 className="title-bar-title" onMouseDown={onPress}>
          {title}
        </h1>
      ) : null}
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
