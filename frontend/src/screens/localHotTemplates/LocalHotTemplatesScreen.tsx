import { useCallback, useEffect, useState } from 'react';
import { useBridge } from '../../bridge';
import { TemplateImportDialog, mergeTemplates, useTemplateImport, type ImportedTemplate } from '../../components/templateImport';
import { errorText } from '../../state/errors';
import { useNotices } from '../../state/notices';

/**
 * The local hot templates with their import action: the library's list and
 * the "添加模板" dialog that turns presets and ZIP packages into templates.
 */
export function LocalHotTemplatesScreen() {
  const bridge = useBridge();
  const { showNotice } = useNotices();
  const [templates, setTemplates] = useState<ImportedTemplate[]>([]);
  const [error, setError] = useState('');
  const importer = useTemplateImport('hot');

  const load = useCallback(async () => {
    try {
      const reply = await bridge.invoke<{ templates?: ImportedTemplate[] }>('list_local_hot_templates');
      setTemplates(Array.isArray(reply?.templates) ? reply.templates : []);
      setError('');
    } catch (err) {
      setTemplates([]);
      setError(errorText(err));
    }
  }, [bridge]);

  useEffect(() => {
    void load();
  }, [load]);

  const submit = async (paths: string[]) => {
    const added = await importer.submit(paths);
    if (added.length > 0) {
      setTemplates((current) => mergeTemplates(current, added));
      showNotice(`已添加 ${added.length} 个本地爆款模板。`);
    }
  };

  return (
    <div className="screen local-hot-templates">
      <div className="toolbar" role="toolbar" aria-label="本地爆款模板">
        <h2>本地模板</h2>
        <button type="button" className="button" title="添加本地模板" onClick={importer.start}>
          添加模板
        </button>
      </div>
      {error ? <p role="alert">{error}</p> : null}
      {templates.length === 0 ? (
        <p className="empty-state">暂无本地爆款模板</p>
      ) : (
        <ul className="local-hot-template-list" aria-label="本地模板列表">
          {templates.map((template) => (
            <li key={template.slug}>{template.name || template.slug}</li>
          ))}
        </ul>
      )}
      {importer.open ? (
        <TemplateImportDialog
          kind="hot"
          presets={importer.presets}
          scanning={importer.scanning}
          busy={importer.busy}
          results={importer.results}
          onRefresh={() => void importer.refresh()}
          onSubmit={submit}
          onClose={() => importer.setOpen(false)}
        />
      ) : null}
    </div>
  );
}
