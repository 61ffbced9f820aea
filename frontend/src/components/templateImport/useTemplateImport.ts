import { useCallback, useRef, useState } from 'react';
import { useBridge } from '../../bridge';
import { errorText } from '../../api/errors';
import { cleanSubmittedPaths, failedCall, lastComponent, uniquePaths, type ImportResult, type ReplaceQuestion } from './model';
import type { ScannedPreset } from './TemplateImportDialog';

/** A template that an import installed (the library's record). */
export interface ImportedTemplate {
  slug: string;
  name?: string;
  [key: string]: unknown;
}

export interface TemplateImportResult extends ImportResult {
  template?: ImportedTemplate;
  /** Refused only because the library holds a template of that name. */
  exists?: boolean;
}


/**
 * The rows of the first answer, those of each input imported again taken over
 * by the rows the second answer gives for it (an input may hold several presets).
 */
function mergeRetried(first: TemplateImportResult[], retried: TemplateImportResult[]): TemplateImportResult[] {
  const again = new Map<string, TemplateImportResult[]>();
  for (const row of retried) again.set(row.source_path, [...(again.get(row.source_path) ?? []), row]);
  const merged: TemplateImportResult[] = [];
  for (const row of first) {
    const rows = again.get(row.source_path);
    if (!rows) merged.push(row);
    else if (rows.length > 0) merged.push(...rows.splice(0));
  }
  for (const rows of again.values()) merged.push(...rows);
  return merged;
}

/**
 * What every import dialog holds besides its import: open or not, the
 * JianyingPro preset scan that fills its list, and the result rows. A failed
 * scan becomes one failed row, unless `keepRows` says the rows shown stay.
 */
export function usePresetScan<R extends ImportResult = ImportResult>(
  customDir: string | null,
  keepRows?: (rows: readonly R[]) => boolean,
) {
  const bridge = useBridge();
  const [open, setOpen] = useState(false);
  const [presets, setPresets] = useState<ScannedPreset[]>([]);
  const [scanning, setScanning] = useState(false);
  const [results, setResults] = useState<R[]>([]);
  const scanSeq = useRef(0);

  const refresh = useCallback(async () => {
    const seq = ++scanSeq.current;
    setScanning(true);
    try {
      const reply = await bridge.invoke<{ presets?: ScannedPreset[] }>('scan_local_presets', { customDir });
      if (seq === scanSeq.current) setPresets(Array.isArray(reply?.presets) ? reply.presets : []);
    } catch (err) {
      if (seq === scanSeq.current) {
        setPresets([]);
        const row = { source_path: '', name: '读取本地预设', ok: false, message: errorText(err) } as R;
        setResults((current) => (keepRows?.(current) ? current : [row]));
      }
    } finally {
      if (seq === scanSeq.current) setScanning(false);
    }
  }, [bridge, customDir, keepRows]);

  /** Opens the dialog with no rows and scans; nothing while `busy`. */
  const start = useCallback(
    (busy = false) => {
      if (busy) return;
      setResults([]);
      setOpen(true);
      void refresh();
    },
    [refresh],
  );

  return { open, setOpen, start, presets, scanning, results, setResults, refresh };
}

/**
 * The state behind the import dialog of a template screen: the JianyingPro
 * preset scan, and one import_local_templates call per submission.
 */
export function useTemplateImport(templateKind: 'hot' | 'video', customDir: string | null = null) {
  const bridge = useBridge();
  const scan = usePresetScan<TemplateImportResult>(customDir);
  const { setResults, start: startScan } = scan;
  const [busy, setBusy] = useState(false);
  const [question, setQuestion] = useState<ReplaceQuestion | null>(null);

  const start = useCallback(() => startScan(busy), [startScan, busy]);

  /**
   * Runs the import; gives the templates it installed. Presets refused because
   * a template of the same name is in the library are imported again, with the
   * choice to replace it, only when the user answers yes.
   */
  const submit = useCallback(
    async (raw: string[]): Promise<ImportedTemplate[]> => {
      const paths = cleanSubmittedPaths(raw);
      if (paths.length === 0) {
        setResults([{ source_path: '', ok: false, message: '没有读取到路径，请重新选择或拖入 ZIP、预设文件夹。' }]);
        return [];
      }
      setBusy(true);
      try {
        const reply = await bridge.invoke<TemplateImportResult[]>('import_local_templates', {
          paths,
          templateKind,
          customDir,
        });
        let list = Array.isArray(reply) ? reply : [];
        setResults(list);
        const clashes = list.filter((result) => !result.ok && result.exists);
        if (clashes.length > 0) {
          const names = uniquePaths(clashes.map((result) => result.name || lastComponent(result.source_path)));
          const replace = await new Promise<boolean>((answer) => setQuestion({ names, answer }));
          setQuestion(null);
          if (replace) {
            const again = await bridge
              .invoke<TemplateImportResult[]>('import_local_templates', {
                paths: uniquePaths(clashes.map((result) => result.source_path)),
                templateKind,
                customDir,
                replaceExisting: true,
              })
              .catch((err: unknown) => clashes.map((result) => ({ ...result, exists: false, message: errorText(err) })));
            list = mergeRetried(list, Array.isArray(again) ? again : []);
            setResults(list);
          }
        }
        const installed = new Map<string, ImportedTemplate>();
        for (const result of list) if (result.ok && result.template) installed.set(result.template.slug, result.template);
        return [...installed.values()];
      } catch (err) {
        setResults(failedCall(paths, errorText(err)));
        return [];
      } finally {
        setBusy(false);
      }
    },
    [bridge, customDir, templateKind, setResults],
  );

  const { open, setOpen, presets, scanning, results, refresh } = scan;
  return { open, setOpen, start, presets, scanning, busy, results, refresh, submit, question };
}

/** New records first, replacing those of the same slug. */
export function mergeTemplates<T extends { slug: string }>(current: readonly T[], added: readonly T[]): T[] {
  const slugs = new Set(added.map((template) => template.slug));
  return [...added, ...current.filter((template) => !slugs.has(template.slug))];
}
