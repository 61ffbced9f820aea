import { useState, type DragEvent } from 'react';
import { importDropPaths } from './model';

/** The paths the window gives a drop's files; a plain browser gives none. */
export function dropFilePaths(data: DataTransfer): string[] {
  return Array.from(data.files ?? [])
    .map((file) => (file as File & { path?: string }).path ?? '')
    .filter(Boolean);
}

/** Import paths of a drop: the files' own paths, the URI list and the plain text. */
export function droppedImportPaths(data: DataTransfer): string[] {
  return importDropPaths(dropFilePaths(data), data.getData('text/uri-list'), data.getData('text/plain'));
}

/** A drop zone's props: lit while something is dragged over it, `onDrop` gets what was let go. */
export function useDropZone(onDrop: (data: DataTransfer) => void) {
  const [over, setOver] = useState(false);
  const hold = (event: DragEvent) => {
    event.preventDefault();
    setOver(true);
  };
  return {
    over,
    zoneProps: {
      className: ['drop-zone', over ? 'is-over' : ''].filter(Boolean).join(' '),
      onDragEnter: hold,
      onDragOver: hold,
      onDragLeave: () => setOver(false),
      onDrop: (event: DragEvent) => {
        event.preventDefault();
        setOver(false);
        onDrop(event.dataTransfer);
      },
    },
  };
}
