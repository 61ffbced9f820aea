import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { errorText } from '../api/errors';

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
  /** The material library's own line, shown while its page is open. */
  sucaiMessage: string;
  showSucaiMessage(err: unknown): void;
  clearSucaiMessage(): void;
  /** The warnings of the last preset scans not yet closed, in scan order. */
  presetWarnings: string[];
  /** Replaces the warnings of one scan (`local`, `builtin`, ...). */
  setPresetWarnings(scan: string, warnings: readonly string[]): void;
  /** A closed warning stays hidden for the life of the page. */
  dismissPresetWarning(text: string): void;
  /** Stores the client set aside or rebuilt, each naming the file kept aside, in the order told. */
  storeNotices: string[];
  /** Adds notices the client told (a text already shown is not added again). */
  addStoreNotices(texts: readonly string[]): void;
  dismissStoreNotice(text: string): void;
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
  const [sucaiMessage, setSucaiMessage] = useState('');
  const showSucaiMessage = useCallback((err: unknown) => setSucaiMessage(errorText(err)), []);
  const clearSucaiMessage = useCallback(() => setSucaiMessage(''), []);
  const [scanWarnings, setScanWarnings] = useState<Record<string, readonly string[]>>({});
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(() => new Set());
  const setPresetWarnings = useCallback(
    (scan: string, warnings: readonly string[]) => setScanWarnings((current) => ({ ...current, [scan]: [...warnings] })),
    [],
  );
  const dismissPresetWarning = useCallback((text: string) => setDismissed((current) => new Set([...current, text])), []);
  const [storeNotices, setStoreNotices] = useState<string[]>([]);
  const addStoreNotices = useCallback(
    (texts: readonly string[]) =>
      setStoreNotices((current) => {
        const fresh = texts.filter((text) => text !== '' && !current.includes(text));
        return fresh.length === 0 ? current : [...current, ...new Set(fresh)];
      }),
    [],
  );
  const dismissStoreNotice = useCallback(
    (text: string) => setStoreNotices((current) => current.filter((shown) => shown !== text)),
    [],
  );
  const presetWarnings = useMemo(
    () => [...new Set(Object.values(scanWarnings).flat())].filter((text) => text !== '' && !dismissed.has(text)),
    [scanWarnings, dismissed],
  );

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
      sucaiMessage,
      showSucaiMessage,
      clearSucaiMessage,
      presetWarnings,
      setPresetWarnings,
      dismissPresetWarning,
      storeNotices,
      addStoreNotices,
      dismissStoreNotice,
    }),
    [
      toast,
      error,
      notice,
      showToast,
      dismissToast,
      showError,
      clearError,
      showNotice,
      clearNotice,
      sucaiMessage,
      showSucaiMessage,
      clearSucaiMessage,
      presetWarnings,
      setPresetWarnings,
      dismissPresetWarning,
      storeNotices,
      addStoreNotices,
      dismissStoreNotice,
    ],
  );
  return <NoticeContext.Provider value={value}>{children}</NoticeContext.Provider>;
}

export function useNotices(): Notices {
  const value = useContext(NoticeContext);
  if (!value) throw new Error('useNotices outside NoticeProvider');
  return value;
}
