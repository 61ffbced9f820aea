import { useCallback, useEffect, useState } from 'react';
import { useNavigation } from '../shell/navigation';
import { useNotices, type Toast } from '../state/notices';
import { useInstallProgress } from '../state/progressContext';
import { CloseIcon } from './icons';

const TOAST_SECONDS = 3;
const NOTICE_MS = 4000;

function ToastLine({ toast, onDone }: { toast: Toast; onDone: () => void }) {
  const [left, setLeft] = useState(TOAST_SECONDS);
  useEffect(() => {
    const tick = setInterval(() => setLeft((value) => Math.max(1, value - 1)), 1000);
    const done = setTimeout(onDone, TOAST_SECONDS * 1000);
    return () => {
      clearInterval(tick);
      clearTimeout(done);
    };
  }, [onDone]);
  return (
    <div className="dock-line dock-toast" role="status" onClick={onDone}>
      <span>{toast.text}</span>
      <span className="dock-countdown" aria-hidden="true">
        {left}
      </span>
    </div>
  );
}

/** A warning that stays until the user closes it. */
function WarningLine({ text, kind = '', onClose }: { text: string; kind?: string; onClose: () => void }) {
  return (
    <div className={`dock-line dock-notice dock-warning ${kind}`.trim()} role="status">
      <span>{text}</span>
      <button type="button" className="icon-button" aria-label="关闭提醒" title="关闭提醒" onClick={onClose}>
        <CloseIcon size={14} />
      </button>
    </div>
  );
}

/**
 * Progress, toast, error, notice, the material library line, the preset-scan warnings and the notices of
 * stores the client set aside or rebuilt, top to bottom.
 */
export function NoticeDock() {
  const { toast, dismissToast, error, clearError, notice, noticeId, clearNotice } = useNotices();
  const { sucaiMessage, clearSucaiMessage, presetWarnings, dismissPresetWarning } = useNotices();
  const { storeNotices, dismissStoreNotice } = useNotices();
  const { page } = useNavigation();
  const { activeLine, activeStep, cancellable, cancelDownload } = useInstallProgress();
  const { showError: reportCancelFailure } = useNotices();
  const sucaiLine = page === 'sucai' ? sucaiMessage : '';

  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(clearNotice, NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice, noticeId, clearNotice]);

  // Dialogs keep clear of the dock: its height is the room they leave at the bottom.
  const [dock, setDock] = useState<HTMLDivElement | null>(null);
  const placed = useCallback((node: HTMLDivElement | null) => setDock(node), []);
  useEffect(() => {
    if (!dock) return;
    const root = document.documentElement;
    const note = () => root.style.setProperty('--dock-height', `${Math.ceil(dock.getBoundingClientRect().height) + 12}px`);
    note();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(note);
    observer?.observe(dock);
    return () => {
      observer?.disconnect();
      root.style.removeProperty('--dock-height');
    };
  }, [dock]);

  if (!activeLine && !toast && !error && !notice && !sucaiLine && presetWarnings.length === 0 && storeNotices.length === 0) {
    return null;
  }
  return (
    <div className="notice-dock" ref={placed}>
      {activeLine ? (
        <div className="dock-line dock-progress" role="status">
          <span>{activeLine}</span>
          {/* The set-up dialog may be closed while a download runs: here it can still be stopped. */}
          {activeStep && cancellable(activeStep) ? (
            <button
              type="button"
              className="link-button dock-cancel"
              onClick={() => void cancelDownload(activeStep).catch(reportCancelFailure)}
            >
              取消下载
            </button>
          ) : null}
        </div>
      ) : null}
      {toast ? <ToastLine key={toast.id} toast={toast} onDone={dismissToast} /> : null}
      {error ? (
        <div className="dock-line dock-error" role="alert">
          <span>{error}</span>
          <button type="button" className="icon-button" aria-label="关闭错误" title="关闭错误" onClick={clearError}>
            <CloseIcon size={14} />
          </button>
        </div>
      ) : null}
      {notice ? (
        <div className="dock-line dock-notice" role="status">
          <span>{notice}</span>
          <button type="button" className="icon-button" aria-label="关闭提示" title="关闭提示" onClick={clearNotice}>
            <CloseIcon size={14} />
          </button>
        </div>
      ) : null}
      {sucaiLine ? (
        <div className="dock-line dock-notice dock-sucai" role="status">
          <span>{sucaiLine}</span>
          <button type="button" className="icon-button" aria-label="关闭素材库提示" title="关闭素材库提示" onClick={clearSucaiMessage}>
            <CloseIcon size={14} />
          </button>
        </div>
      ) : null}
      {presetWarnings.map((warning) => (
        <WarningLine key={warning} text={warning} onClose={() => dismissPresetWarning(warning)} />
      ))}
      {storeNotices.map((text) => (
        <WarningLine key={text} text={text} kind="dock-store" onClose={() => dismissStoreNotice(text)} />
      ))}
    </div>
  );
}
