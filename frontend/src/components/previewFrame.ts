// The one sizing rule of the dialogs that preview a picture or a video whole
// (template previews, material previews): the frame is the largest box of the
// media's shape that fits the room the dialog may take, less the dialog's own
// rows (title, actions, status) and its border, and the dialog is exactly its
// frame plus that border, so nothing of the media is ever cut.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

export interface Size {
  width: number;
  height: number;
}

/** What the dialog's rows and padding take of its height before they are measured. */
export const PREVIEW_CHROME_ESTIMATE = 52;

/** The largest box of width/height `ratio` inside maxWidth × maxHeight. */
export function fitFrame(ratio: number, maxWidth: number, maxHeight: number): Size {
  const width = Math.max(0, Math.min(maxWidth, maxHeight * ratio));
  return { width, height: width / ratio };
}

export interface PreviewRoom {
  /** The widest and tallest the whole dialog may be in this window. */
  dialog(window: Size): Size;
  /** The dialog's border: it is this much wider than its frame. */
  border: number;
}

/** The frame inside a room, given the height the dialog's own rows take. */
export function frameInRoom(ratio: number, room: PreviewRoom, window: Size, chrome: number): Size {
  const dialog = room.dialog(window);
  return fitFrame(ratio, Math.max(1, dialog.width - room.border), Math.max(1, dialog.height - chrome));
}

function windowSize(): Size {
  return { width: window.innerWidth, height: window.innerHeight };
}

/**
 * The frame for media of `ratio` in a dialog of `room`, following the window's
 * size and what the dialog's other rows really take (a status line that comes,
 * fonts that differ between web views). Give `frameRef` to the frame element;
 * the dialog is the one that holds it.
 */
export function usePreviewFrame(ratio: number, room: PreviewRoom) {
  const [win, setWin] = useState(windowSize);
  const [chrome, setChrome] = useState(PREVIEW_CHROME_ESTIMATE);
  const frameRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const resize = () => setWin(windowSize());
    window.addEventListener('resize', resize);
    return () => window.removeEventListener('resize', resize);
  }, []);

  const measure = useCallback(() => {
    const frame = frameRef.current;
    const dialog = frame?.closest<HTMLElement>('[role="dialog"]');
    if (!frame || !dialog) return;
    const rows = Math.ceil(dialog.getBoundingClientRect().height - frame.getBoundingClientRect().height);
    // Nothing laid out (a test document): keep the estimate.
    if (dialog.getBoundingClientRect().height <= 0 || rows <= 0) return;
    setChrome((current) => (current === rows ? current : rows));
  }, []);

  // After every render: a row may have come or gone with it.
  useLayoutEffect(measure);

  useEffect(() => {
    const dialog = frameRef.current?.closest('[role="dialog"]');
    if (!dialog || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(dialog);
    return () => observer.disconnect();
  }, [measure]);

  const frame = frameInRoom(ratio, room, win, chrome);
  return { frame, dialogWidth: frame.width + room.border, frameRef };
}
