import { useBusy } from '../state/busy';

export function BusyOverlay() {
  const { busyLabel } = useBusy();
  if (busyLabel === null) return null;
  return (
    <div className="busy-overlay" role="alertdialog" aria-busy="true" aria-label={busyLabel}>
      <div className="busy-card">
        <span className="spinner" aria-hidden="true" />
        <span>{busyLabel}</span>
      </div>
    </div>
  );
}
