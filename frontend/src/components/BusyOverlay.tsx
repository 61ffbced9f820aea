import { useBusy } from '../state/busy';
import { useNotices } from '../state/notices';
import { useInstallProgress } from '../state/progressContext';

export function BusyOverlay() {
  const { busyLabel } = useBusy();
  const { activeStep, cancellable, cancelDownload } = useInstallProgress();
  const { showError } = useNotices();
  if (busyLabel === null) return null;
  // The overlay covers the dock: a download that hangs behind it must be stoppable here.
  const step = activeStep && cancellable(activeStep) ? activeStep : null;
  return (
    <div className="busy-overlay" role="alertdialog" aria-busy="true" aria-label={busyLabel}>
      <div className="busy-card">
        <span className="spinner" aria-hidden="true" />
        <span>{busyLabel}</span>
        {step ? (
          <button type="button" className="link-button" onClick={() => void cancelDownload(step).catch(showError)}>
            取消下载
          </button>
        ) : null}
      </div>
    </div>
  );
}
