import { useBridge } from '../bridge';
import { useWindowMode } from '../state/windowMode';
import { dragHandler } from './drag';
import type { PageId, RegisteredPage } from './pages';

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

  const item = (page: RegisteredPage) => {
    const Icon = page.icon;
    const active = page.id === current;
    const gated = gateReason !== 'none' && (page.group === 'main' || page.id === 'share');
    const tooltip = !gated
      ? page.label
      : page.group === 'bottom'
        ? '请先在「我的」恢复登录并确认使用须知'
        : gateReason === 'restore'
          ? '请先在「我的」恢复登录状态'
          : '请先在「我的」确认使用须知';
    return (
      <button
        key={page.id}
        type="button"
        className={active ? 'rail-item active' : 'rail-item'}
        aria-label={page.label}
        title={tooltip}
        disabled={gated}
        aria-current={active ? 'page' : undefined}
        onClick={() => onSelect(page.id)}
      >
        <Icon />
        {wide ? <span className="rail-label">{page.label}</span> : null}
      </button>
    );
  };

  return (
    <nav className={wide ? 'rail wide' : 'rail'} aria-label="导航" onMouseDown={dragHandler(bridge)}>
      <div className="rail-group">{pages.filter((page) => page.group === 'main').map(item)}</div>
      <div className="rail-group rail-bottom">{pages.filter((page) => page.group === 'bottom').map(item)}</div>
    </nav>
  );
}
