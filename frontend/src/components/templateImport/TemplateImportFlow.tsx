import { useEffect, useRef } from 'react';
import { TemplateImportDialog } from './TemplateImportDialog';
import type { useTemplateImport } from './useTemplateImport';

export type TemplateImporter = ReturnType<typeof useTemplateImport>;

export interface TemplateImportFlowProps<T extends { slug: string }> {
  kind: 'hot' | 'video';
  importer: TemplateImporter;
  /** The templates one submission installed; not called when it installed none or the screen has gone. */
  onAdded: (added: T[]) => void;
}

/**
 * A template screen's import dialog and what follows a submission. Rendered
 * for the screen's whole life, so that an import still running when the user
 * leaves changes nothing afterwards.
 */
export function TemplateImportFlow<T extends { slug: string }>({ kind, importer, onAdded }: TemplateImportFlowProps<T>) {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  if (!importer.open) return null;
  return (
    <TemplateImportDialog
      kind={kind}
      presets={importer.presets}
      scanning={importer.scanning}
      busy={importer.busy}
      results={importer.results}
      question={importer.question}
      onRefresh={() => void importer.refresh()}
      onSubmit={async (paths) => {
        const added = (await importer.submit(paths)) as T[];
        if (added.length === 0 || !alive.current) return;
        onAdded(added);
      }}
      onClose={() => importer.setOpen(false)}
    />
  );
}
