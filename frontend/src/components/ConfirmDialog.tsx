import type { ReactNode } from 'react';
import { Modal } from './Modal';

export interface ConfirmDialogProps {
  title: string;
  /** What the step does, as the user reads it before going on. */
  children: ReactNode;
  label: string;
  /** The button's text while the step runs. */
  busyLabel?: string;
  busy?: boolean;
  /** The confirming button's classes beside "button": "danger" for a removal. */
  tone?: string;
  onConfirm: () => void;
  onClose: () => void;
}

/** A question before a step: 取消 or go on; it cannot be closed while the step runs. */
export function ConfirmDialog({ title, children, label, busyLabel, busy = false, tone = 'danger', onConfirm, onClose }: ConfirmDialogProps) {
  return (
    <Modal
      title={title}
      onClose={busy ? undefined : onClose}
      actions={
        <>
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            取消
          </button>
          <button type="button" className={`button ${tone}`} disabled={busy} onClick={onConfirm}>
            {busy && busyLabel ? busyLabel : label}
          </button>
        </>
      }
    >
      {children}
    </Modal>
  );
}
