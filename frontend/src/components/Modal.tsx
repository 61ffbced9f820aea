import {
  useEffect,
  useId,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';
import { useTheme } from '../state/theme';
import { CloseIcon } from './icons';

export interface ModalProps {
  title: ReactNode;
  subtitle?: ReactNode;
  /** Without it the dialog has no close button, and backdrop and Escape do nothing. */
  onClose?: () => void;
  closeLabel?: string;
  className?: string;
  children?: ReactNode;
  actions?: ReactNode;
  /** Controls of the title row, before its close button. */
  headerActions?: ReactNode;
  /** For a dialog whose size follows its content (the preview frames). */
  style?: CSSProperties;
  /**
   * The dialog holds input the user has not saved: the backdrop, Escape and
   * the close button ask before they throw it away.
   */
  unsaved?: boolean;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, video[controls], [tabindex]:not([tabindex="-1"])';

/** Tab and Shift+Tab go round the dialog's controls instead of leaving it for the page behind. */
function keepTabInside(event: ReactKeyboardEvent<HTMLDivElement>) {
  const dialog = event.currentTarget;
  if (event.key !== 'Tab' || event.defaultPrevented || !dialog.contains(event.target as Node)) return;
  const items = Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE));
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (!first || !last) {
    event.preventDefault();
    dialog.focus();
  } else if (event.shiftKey && (active === first || active === dialog)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

// Open dialogs by opening order. The order is taken at the first render, not
// in an effect: effects run child first, and a dialog opened from inside
// another is the newer one. Escape closes only the newest.
let dialogCount = 0;
const openDialogs = new Set<number>();

/**
 * A dialog rendered into <body>, outside the app root, so it carries the
 * current theme itself.
 */
export function Modal({
  title,
  subtitle,
  onClose,
  closeLabel = '关闭',
  className,
  children,
  actions,
  headerActions,
  style,
  unsaved = false,
}: ModalProps) {
  const { theme } = useTheme();
  const [asking, setAsking] = useState(false);
  const requestClose = onClose ? () => (unsaved ? setAsking(true) : onClose()) : undefined;
  const titleId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);

  // Focus moves into the dialog when it opens (unless a control inside took it already)
  // and goes back to the element that had it when the dialog closes.
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const dialog = dialogRef.current;
    if (dialog && !dialog.contains(document.activeElement)) dialog.focus({ preventScroll: true });
    return () => {
      if (opener?.isConnected) opener.focus({ preventScroll: true });
    };
  }, []);

  const [order] = useState(() => ++dialogCount);
  useEffect(() => {
    openDialogs.add(order);
    return () => {
      openDialogs.delete(order);
    };
  }, [order]);

  const closeRef = useRef(requestClose);
  closeRef.current = requestClose;
  const closable = !!onClose;
  useEffect(() => {
    if (!closable) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (Math.max(...openDialogs) !== order) return;
      event.preventDefault();
      closeRef.current?.();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [closable, order]);

  return createPortal(
    <div className="modal-layer" data-theme={theme}>
      <div
        className="modal-backdrop"
        data-testid="modal-backdrop"
        onMouseDown={(event) => {
          if (event.target !== event.currentTarget) return;
          // Without this the press would move the focus to the page after the
          // dialog gave it back to the control that opened it.
          event.preventDefault();
          requestClose?.();
        }}
      >
        <div className={['modal', className].filter(Boolean).join(' ')} role="dialog"
          style={style}
          aria-modal="true"
          aria-labelledby={titleId}
          ref={dialogRef}
          tabIndex={-1}
          onKeyDown={keepTabInside}
        >
          <header className="modal-header">
            <div>
              <h2 className="modal-title" id={titleId}>
                {title}
              </h2>
              {subtitle ? <p className="modal-subtitle">{subtitle}</p> : null}
            </div>
            {headerActions ? <div className="modal-header-actions">{headerActions}</div> : null}
            {onClose ? (
              <button type="button" className="icon-button" aria-label={closeLabel} title={closeLabel} onClick={requestClose}>
                <CloseIcon />
              </button>
            ) : null}
          </header>
          {children ? <div className="modal-body">{children}</div> : null}
          {actions ? <footer className="modal-actions">{actions}</footer> : null}
        </div>
      </div>
      {asking && onClose ? (
        <Modal
          title="放弃未保存的内容？"
          onClose={() => setAsking(false)}
          actions={
            <>
              <button type="button" className="button" onClick={() => setAsking(false)}>
                继续编辑
              </button>
              <button
                type="button"
                className="button primary"
                onClick={() => {
                  setAsking(false);
                  onClose();
                }}
              >
                放弃并关闭
              </button>
            </>
          }
        >
          <p>刚才填写的内容还没有保存，关闭后将不会保留。</p>
        </Modal>
      ) : null}
    </div>,
    document.body,
  );
}
