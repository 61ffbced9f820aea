import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import { TemplatePreviewDialog } from '../../components/TemplatePreviewDialog';
import { errorText } from '../../api/errors';
import { useNotices } from '../../state/notices';
import { useRuntimes } from '../../state/runtimesContext';
import { layoutUpdate } from '../../state/runtimes';
import type { SubPageProps } from '../../shell/subPages';
import {
  brollLabel,
  filterTemplates,
  modeLabel,
  orientationLabel,
  packageButtonLabel,
  parseLayoutLibrary,
  positionLabel,
  sceneLabel,
  switchPayload,
  type LayoutLibrary,
  type LayoutTemplate,
} from './model';
import './layout.css';
import { mediaSrc } from '../../bridge/media';

interface Menu {
  template: LayoutTemplate;
  x: number;
  y: number;
}

/**
 * AI uses a template only while it is enabled and allowed to: the menu speaks
 * of that, so a template unticked on its card is offered "开启 AI 使用", which
 * turns both on.
 */
function aiInUse(template: LayoutTemplate): boolean {
  return template.enabled && template.aiAutoUse;
}

export function LayoutTemplatesScreen({ onBack, backLabel }: SubPageProps) {
  const bridge = useBridge();
  const { store, state } = useRuntimes();
  const { showToast } = useNotices();
  const [library, setLibrary] = useState<LayoutLibrary>({ templates: [], warnings: [] });
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [query, setQuery] = useState('');
  const [saving, setSaving] = useState<string | null>(null);
  const [previewing, setPreviewing] = useState<string | null>(null);
  const [enlarged, setEnlarged] = useState<LayoutTemplate | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [confirm, setConfirm] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const scan = useCallback(async () => {
    setLoading(true);
    try {
      const reply = parseLayoutLibrary(await bridge.invoke('scan_layout_templates'));
      if (alive.current) {
        setLibrary(reply);
        setError('');
      }
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [bridge]);

  useEffect(() => {
    void scan();
  }, [scan]);

  // An installation, started here or on another screen, replaces the
  // templates: when it ends the list is read again before a switch is used.
  const wasInstalling = useRef(state.layoutInstalling);
  useEffect(() => {
    if (wasInstalling.current && !state.layoutInstalling) void scan();
    wasInstalling.current = state.layoutInstalling;
  }, [state.layoutInstalling, scan]);

  // While the package installs, the list on screen is about to change under
  // the switches: they wait until the new list is read.
  const switchesWait = state.layoutInstalling;

  const save = async (template: LayoutTemplate, change: { enabled?: boolean; aiAutoUse?: boolean }) => {
    if (switchesWait) return;
    setSaving(template.layoutId);
    try {
      const reply = await bridge.invoke('save_layout_template_switches', switchPayload(template, change));
      if (alive.current) {
        setLibrary(parseLayoutLibrary(reply));
        setError('');
      }
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setSaving(null);
    }
  };

  const install = async (force: boolean) => {
    setConfirm(false);
    await store.installLayout({ force });
  };

  const onPackageButton = () => {
    if (state.layout?.installed && !layoutUpdate(state.layout, state.layoutDescriptor)) setConfirm(true);
    else void install(false);
  };

  const openMenu = (event: MouseEvent, template: LayoutTemplate) => {
    event.preventDefault();
    setMenu({ template, x: event.clientX, y: event.clientY });
  };

  const copyName = async (template: LayoutTemplate) => {
    try {
      await copyText(template.name || template.layoutId);
      showToast('已复制');
    } catch {
      showToast('复制失败，请选中文字复制');
    }
  };

  const shown = filterTemplates(library.templates, query);
  const searching = query.trim() !== '';
  const packageLabel = packageButtonLabel(state.layoutInstalling, state.layout, state.layoutDescriptor);
  const packageButton = (
    <button type="button" className="button primary" disabled={state.layoutInstalling} onClick={onPackageButton}>
      {packageLabel}
    </button>
  );

  return (
    <div className="layout-screen">
      <div className="layout-toolbar">
        <button type="button" className="button" onClick={onBack}>
          {backLabel}
        </button>
        <input
          type="search"
          className="text-input layout-search"
          placeholder="搜索版式"
          aria-label="搜索版式"
          title="搜索版式 ID、名称和说明"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        <button type="button" className="button" disabled={loading} onClick={() => void scan()}>
          {loading ? '刷新中' : '刷新'}
        </button>
        {packageButton}
      </div>
      {error ? (
        <p className="layout-error" role="alert">
          {error}
        </p>
      ) : null}
      {library.warnings.length > 0 ? (
        <div className="layout-warnings">
          {library.warnings.map((warning) => (
            <span key={warning} className="chip">
              {warning}
            </span>
          ))}
        </div>
      ) : null}
      {searching ? (
        <div className="layout-search-state">
          <span>
            显示 {shown.length} / {library.templates.length}
          </span>
          <button type="button" className="button" onClick={() => setQuery('')}>
            清除搜索
          </button>
        </div>
      ) : null}
      {library.templates.length === 0 && !loading ? (
        <div className="layout-empty">
          <p>尚未安装画面版式模板资源包。</p>
          {packageButton}
        </div>
      ) : shown.length === 0 && searching ? (
        <p className="layout-empty">没有符合当前筛选条件的模板。</p>
      ) : (
        <ul className="layout-grid">
          {shown.map((t) => (
            <li
              key={t.layoutId}
              className={t.enabled ? 'layout-card' : 'layout-card disabled'}
              data-layout-id={t.layoutId}
              onContextMenu={(event) => openMenu(event, t)}
            >
              <div
                className="layout-cover"
                title={t.previewPath ? '点击预览' : undefined}
                onClick={() => t.previewPath && setPreviewing(previewing === t.layoutId ? null : t.layoutId)}
              >
                {previewing === t.layoutId && t.previewPath ? (
                  <video src={(mediaSrc(t.previewPath, bridge.convertFileSrc) ?? '')} muted autoPlay loop playsInline />
                ) : t.coverPath ? (
                  <img src={(mediaSrc(t.coverPath, bridge.convertFileSrc) ?? '')} alt={`${t.name || t.layoutId} 封面`} />
                ) : (
                  <span className="layout-no-cover">无封面</span>
                )}
                {t.coverPath || t.previewPath ? (
                  <button
                    type="button"
                    className="pill layout-enlarge"
                    onClick={(event) => {
                      event.stopPropagation();
                      setEnlarged(t);
                    }}
                  >
                    放大预览
                  </button>
                ) : null}
              </div>
              <div className="layout-card-row">
                <input
                  type="checkbox"
                  checked={t.enabled}
                  title={t.enabled ? '停用' : '启用'}
                  aria-label={`${t.enabled ? '停用' : '启用'} ${t.name || t.layoutId}`}
                  disabled={saving === t.layoutId || switchesWait}
                  onChange={() => void save(t, { enabled: !t.enabled })}
                />
                <span className="layout-name">{t.name || t.layoutId}</span>
                <span
                  className="layout-info"
                  role="note"
                  aria-label="版式信息"
                  tabIndex={0}
                  title={[
                    t.enabled ? '已启用' : '已停用',
                    t.layoutId,
                    sceneLabel(t.sceneType),
                    orientationLabel(t.orientation),
                    modeLabel(t.templateMode),
                    brollLabel(t.slotCount),
                    positionLabel(t.recommendedSubtitlePosition),
                  ].join(' · ')}
                >
                  i
                </span>
              </div>
            </li>
          ))}
        </ul>
      )}
      {menu ? (
        <ContextMenu at={menu} size={{ width: 190, height: 120 }} className="layout-menu" onClose={() => setMenu(null)}>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenu(null);
              void copyName(menu.template);
            }}
          >
            {menu.template.name || menu.template.layoutId}
          </button>
          <button
            type="button"
            role="menuitem"
            disabled={switchesWait}
            onClick={() => {
              setMenu(null);
              void save(menu.template, aiInUse(menu.template) ? { aiAutoUse: false } : { aiAutoUse: true, enabled: true });
            }}
          >
            {aiInUse(menu.template) ? '关闭 AI 使用' : '开启 AI 使用'}
          </button>
        </ContextMenu>
      ) : null}
      {enlarged && enlarged.previewPath ? (
        <TemplatePreviewDialog
          name={enlarged.name || enlarged.layoutId}
          src={mediaSrc(enlarged.previewPath, bridge.convertFileSrc) ?? ''}
          onClose={() => setEnlarged(null)}
        />
      ) : enlarged ? (
        <Modal title={enlarged.name || enlarged.layoutId} onClose={() => setEnlarged(null)}>
          <img className="layout-large" src={mediaSrc(enlarged.coverPath, bridge.convertFileSrc) ?? ''} alt={enlarged.name} />
        </Modal>
      ) : null}
      {confirm ? (
        <Modal
          className="confirm"
          title="确认重新安装画面版式模板？"
          onClose={() => setConfirm(false)}
          actions={
            <>
              <button type="button" className="button" onClick={() => setConfirm(false)}>
                取消
              </button>
              <button
                type="button"
                className="button primary"
                disabled={state.layoutInstalling}
                onClick={() => void install(true)}
              >
                继续操作
              </button>
            </>
          }
        >
          <p>当前画面版式模板已经安装，重新安装会再次下载资源包并覆盖本地版式资源。</p>
          <p>如果当前可以正常使用，建议保留现有安装，避免重复下载。</p>
        </Modal>
      ) : null}
    </div>
  );
}
