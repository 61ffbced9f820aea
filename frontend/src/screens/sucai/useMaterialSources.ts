import { useCallback, useEffect, useState } from 'react';
import { useBridge } from '../../bridge';
import { useNotices } from '../../state/notices';
import { appendPaths, droppedPaths } from './model';
import { useHint } from './useHint';

/** The add dialog's source paths: picked, dropped on the page while `adding`, or typed. */
export function useMaterialSources(adding: boolean) {
  const bridge = useBridge();
  const { showSucaiMessage } = useNotices();
  const [sources, setSources] = useState('');
  const [hint, showHint] = useHint();

  const addPaths = useCallback(
    (paths: string[]) => {
      if (paths.length === 0) showHint('没有读取到路径，可以直接粘贴完整路径。');
      else setSources((field) => appendPaths(field, paths));
    },
    [showHint],
  );

  // Anything dropped on the page while the add dialog is open is a source.
  useEffect(() => {
    if (!adding) return;
    const onDragOver = (event: globalThis.DragEvent) => event.preventDefault();
    const onDrop = (event: globalThis.DragEvent) => {
      event.preventDefault();
      const data = event.dataTransfer;
      if (!data) return;
      const files = [...data.files] as (File & { path?: string })[];
      addPaths(droppedPaths(files, data.getData('text/uri-list'), data.getData('text/plain')));
    };
    window.addEventListener('dragover', onDragOver);
    window.addEventListener('drop', onDrop);
    return () => {
      window.removeEventListener('dragover', onDragOver);
      window.removeEventListener('drop', onDrop);
    };
  }, [adding, addPaths]);

  const pick = async (directory: boolean) => {
    try {
      const paths = await bridge.dialog.open({ multiple: true, directory, title: directory ? '选择素材文件夹' : '选择素材文件' });
      if (paths) addPaths(paths);
    } catch (err) {
      showSucaiMessage(err);
    }
  };

  return { sources, setSources, hint, showHint, pick };
}
