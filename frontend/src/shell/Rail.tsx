import { useState } from 'react';
import { useBridge } from '../bridge';
import { PowerIcon } from '../components/icons';
import { useUpdate } from '../state/updateContext';
import { useWindowMode } from '../state/windowMode';
import { dragHandler } from './drag';
import { preloadScreen } from './lazyScreen';
import type { PageId, RegisteredPage } from './pages';
import { RestartJianyingDialog } from './RestartJianying';

const MAIN_GATE_TIPS = {
  restore: '请先在「我的」恢复登录状态',
  notice: '请先在「我的」确认使用须知',
} as const;
const BOTTOM_GATE_TIP = '请先在「我的」恢复登录并确认使用须知';

interface RailButton {
  key: string;
  label: string;
  /** The tooltip while it can be used; a gated item explains the gate instead. */
  title: string;
  gateTip: string;
  icon: RegisteredPage['icon'];
  active: boolean;
  gated: boolean;
  /** A newer client is available (the 更新 item). */
  marked?: boolean;
  onClick(): void;
  /** The pointer rests on it or it takes the focus: what it opens may be fetched now. */
  onIntent?(): void;
}

export function Rail({
  pages,
  current,
  onSelect,
  gateReason = 'none',
}: {
  pages: RegisteredPage[];
  current: PageId | undefined;
  onSelect: (page: PageId) => void;
  gateReason?: 'none' | 'restore' | 'notice';
}) {
  const bridge = useBridge();
  const { wide } = useWindowMode();
  const { available: updateAvailable } = useUpdate();

  const [restartOpen, setRestartOpen] = useState(false);
  const gateClosed = gateReason !== 'none';
  const mainTip = gateReason === 'none' ? '' : MAIN_GATE_TIPS[gateReason];

  const button = ({ key, label, title, gateTip, icon: Icon, active, gated, marked, onClick, onIntent }: RailButton) => (
    <button
      key={key}
      type="button"
      className={['rail-item', active ? 'active' : '', gated ? 'gated' : ''].filter(Boolean).join(' ')}
      aria-label={label}
      title={gated ? gateTip : title}
      disabled={gated}
      aria-current={active ? 'page' : undefined}
      onClick={onClick}
      onPointerEnter={onIntent}
      onFocus={onIntent}
    >
      <Icon />
      {wide ? <span className="rail-label">{label}</span> : null}
      {marked ? <span className="rail-update-mark" data-testid="update-mark" title="发现新版本" /> : null}
    </button>
  );

  const item = (page: RegisteredPage) => {
    // Main items and 分享青禾 wait for the gate; 我的 and 更新 stay reachable.
    const gated = gateClosed && (page.group === 'main' || page.id === 'share');
    return button({
      key: page.id,
      label: page.label,
      title: page.label,
      gateTip: page.group === 'bottom' ? BOTTOM_GATE_TIP : mainTip,
      icon: page.icon,
      active: page.id === current,
      gated,
      marked: page.id === 'about' && updateAvailable,
      onClick: () => onSelect(page.id),
      onIntent: gated ? undefined : () => preloadScreen(page.component),
    });
  };

  // The restart sits right after 分享青禾, so before 更新.
  const bottom = pages.filter((page) => page.group === 'bottom');
  const restartAt = bottom.findIndex((page) => page.id === 'about');
  const bottomItems = bottom.map(item);
  bottomItems.splice(
    restartAt < 0 ? bottomItems.length : restartAt,
    0,
    button({
      key: 'restart-jianying',
      label: '重启剪映',
      title: '打开/重启剪映',
      gateTip: mainTip,
      icon: PowerIcon,
      active: false,
      gated: gateClosed,
      onClick: () => setRestartOpen(true),
    }),
  );

  // The dialog stays outside the rail: presses inside it must not drag the window.
  return (
    <>
      <nav className={wide ? 'rail wide' : 'rail'} aria-label="导航" onMouseDown={dragHandler(bridge)}>
        <div className="rail-group">
          <div className="rail-brand">
            <img className="rail-icon" src="/icon.png" alt="青禾" draggable={false} />
            {wide ? <img className="rail-wordmark" src="/pellorilogo.png" alt="Tarvo" draggable={false} /> : null}
          </div>
          {pages.filter((page) => page.group === 'main').map(item)}
        </div>
        <div className="rail-group rail-bottom">{bottomItems}</div>
      </nav>
      {restartOpen ? <RestartJianyingDialog onClose={() => setRestartOpen(false)} /> : null}
    </>
  );
}
