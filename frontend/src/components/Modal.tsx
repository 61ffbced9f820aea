import { useEffect, useId, type ReactNode } from 'react';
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
}

/**
 * A dialog rendered into <body>, outside the app root, so it carries the
 * current theme itself.
 */
export function Modal({ title, subtitle, onClose, closeLabel = '关闭', className, children, actions }: ModalProps) {
  const { theme } = useTheme();
  const titleId = useId();

  useEffect(() => {
    if (!onClose) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return createPortal(
    <div className="modal-layer" data-theme={theme}>
      <div
        className="modal-backdrop"
        data-testid="modal-backdrop"
        onMouseDown={(event) => {
          if (event.target === event.currentTarget) onClose?.();
        }}
      >
        <div className={['modal', className].filter(Boolean).join(' ')} role="dialog" aria-modal="true" aria-labelledby={titleId}>
          <header className="modal-header">
            <div>
              <h2 className="modal-title" id={titleId}>
                {title}
              </h2>
              {subtitle ? <p className="modal-subtitle">{subtitle}</p> : null}
            </div>
            {onClose ? (
              <button type="button" className="icon-button" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
                <CloseIcon />
              </button>
            ) : null}
          </header>
          {children ? <div className="modal-body">{children}</div> : null}
          {actions ? <footer className="modal-actions">{actions}</footer> : null}
        </div>
      </div>
    </div>,
    document.body,
  );
}
