import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { errorText } from './errors';

export interface Toast {
  id: number;
  text: string;
}

export interface Notices {
  toast: Toast | null;
  error: string;
  notice: string;
  noticeId: number;
  showToast(text: string): void;
  dismissToast(): void;
  /** Shows a rejection (or a text) as the error line; replaces the previous one. */
  showError(err: unknown): void;
  clearError(): void;
  showNotice(text: string): void;
  clearNotice(): void;
}

const NoticeContext = createContext<Notices | null>(null);

let nextId = 1;

export function NoticeProvider({ children }: { children: ReactNode }) {
  const [toast, setToast] = useState<Toast | null>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState<{ id: number; text: string }>({ id: 0, text: '' });

  const showToast = useCallback((text: string) => setToast({ id: nextId++, text }), []);
  const dismissToast = useCallback(() => setToast(null), []);
  const showError = useCallback((err: unknown) => setError(errorText(err)), []);
  const clearError = useCallback(() => setError(''), []);
  const showNotice = useCallback((text: string) => setNotice({ id: nextId++, text }), []);
  const clearNotice = useCallback(() => setNotice({ id: nextId++, text: '' }), []);

  const value = useMemo<Notices>(
    () => ({
      toast,
      error,
      notice: notice.text,
      noticeId: notice.id,
      showToast,
      dismissToast,
      showError,
      clearError,
      showNotice,
      clearNotice,
    }),
    [toast, error, notice, showToast, dismissToast, showError, clearError, showNotice, clearNotice],
  );
  return <NoticeContext.Provider value={value}>{children}</NoticeContext.Provider>;
}

export function useNotices(): Notices {
  const value = useContext(NoticeContext);
  if (!value) throw new Error('useNotices outside NoticeProvider');
  return value;
}
