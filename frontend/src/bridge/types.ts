// What the page may ask of its host. Every native capability goes through
// this interface so the same screens run in the desktop window and in a browser.

export type Unlisten = () => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
  /** The caller takes folders as well as the filtered files (the web host's prompt says so). */
  foldersToo?: boolean;
}

export interface WindowSize {
  width: number;
  height: number;
}

export interface BridgeWindow {
  /** A window of its own that the page closes and minimises; false in a browser tab. */
  readonly native: boolean;
  /** Logical pixels. */
  setSize(width: number, height: number): Promise<void>;
  scaleFactor(): Promise<number>;
  /** Physical pixels: divide by scaleFactor() for logical ones. */
  innerSize(): Promise<WindowSize>;
  setAlwaysOnTop(onTop: boolean): Promise<void>;
  startDragging(): Promise<void>;
  hide(): Promise<void>;
  minimize(): Promise<void>;
  close(): Promise<void>;
  /**
   * Whether a tray shows the client's icon, the way back to a hidden window
   * and the way out of the program. TRAY_SHOWN_EVENT tells of later changes.
   */
  trayShown(): Promise<boolean>;
  /** Ends the client as the tray menu's quit does. */
  quit(): Promise<void>;
}

/** Payload {shown: boolean}: a tray started or stopped showing the icon. */
export const TRAY_SHOWN_EVENT = 'tarvo://tray-shown';

/**
 * No payload: the page's event stream was lost and is back, so events sent in
 * between never arrived. Only a page on the loopback web host meets it; the
 * desktop window's events cannot be lost.
 */
export const EVENTS_RECONNECTED_EVENT = 'tarvo://events-reconnected';

export interface Bridge {
  /** Resolves with the command's JSON reply; rejects with its error text. */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten;
  /** A URL the page can load a local file from. */
  convertFileSrc(path: string): string;
  dialog: {
    /** The chosen paths, or null when the user cancelled. */
    open(options?: OpenDialogOptions): Promise<string[] | null>;
  };
  opener: {
    openUrl(url: string): Promise<void>;
    openPath(path: string): Promise<void>;
  };
  window: BridgeWindow;
}

/** Dialog replies may be one path, several or none. */
export function normalizeDialogReply(value: unknown): string[] | null {
  if (typeof value === 'string') return value ? [value] : null;
  if (Array.isArray(value)) {
    const paths = value.filter((item): item is string => typeof item === 'string' && item !== '');
    return paths.length > 0 ? paths : null;
  }
  return null;
}
