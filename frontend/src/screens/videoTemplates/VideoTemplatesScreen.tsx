import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { webServiceBaseUrls } from '../../api/baseUrls';
import { fetchJsonFromList } from '../../api/listFetch';
import { ListLoadFailure, TEMPLATES_FAILED } from '../../components/ListLoadFailure';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { PromptCopiedDialog, PROMPT_NEXT_STEP, type PromptCopied } from '../../components/PromptCopiedDialog';
import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import { TemplateCardFrame } from '../../components/TemplateCardFrame';
import { TemplatePreviewDialog } from '../../components/TemplatePreviewDialog';
import { TemplateImportDialog, localListWarnings, mergeTemplates, useTemplateImport } from '../../components/templateImport';
import { copyPromptText, videoTemplatePrompt } from '../../state/agentPrompts';
import { isAiEditingEnabled, useAgentContext } from '../../state/agentContextSync';
import { useBusy } from '../../state/busy';
import { readMirroredSetting } from '../../state/clientSettings';
import { useNotices } from '../../state/notices';
import { useGateCheck, useSession } from '../../state/session';
import { readPromptLibraryLine } from '../../state/sucaiContext';
import { openDraftTemplateEditor } from '../draftTemplateEditor';
import { EditingSettingsPanel } from './EditingSettingsPanel';
import {
  cacheList,
  displayName,
  dropCachedList,
  freshCachedList,
  kindRibbon,
  readInstallMap,
  refreshedInstallMap,
  stripDownloadFields,
  styleCount,
  templateFolderName,
  templateKind,
  titleCount,
  writeInstallMap,
  type CacheEntryReply,
  type CategoryOption,
  type InstallMap,
  type TemplateInstallInfo,
  type TemplateSource,
  type VideoTemplateItem,
} from './model';
import { lastVideoTemplateTab, rememberVideoTemplateTab } from './lastTab';
import './videoTemplates.css';
import { mediaSrc } from '../../bridge/media';
import { clearRequestedTab, requestedTab } from '../../state/requestedTab';

const TABS: { id: TemplateSource; label: string }[] = [
  { id: 'online', label: '在线模板' },
  { id: 'local', label: '本地模板' },
  { id: 'settings', label: '剪辑设置' },
];
const PROMPT_OFF = '开启 AI 剪辑后可复制提示词';

let lastScroll = 0;

interface Menu {
  template: VideoTemplateItem;
  x: number;
  y: number;
}

export function VideoTemplatesScreen() {
  const bridge = useBridge();
  const { token } = useSession();
  const gateCheck = useGateCheck();
  const { busyLabel, beginDownload, endDownload } = useBusy();
  const { showError, clearError, showNotice, clearNotice } = useNotices();
  const { snapshot } = useAgentContext();
  const [source, setSourceState] = useState<TemplateSource>(() => requestedTab('videoTemplates') ?? lastVideoTemplateTab());
  useEffect(() => {
    if (requestedTab('videoTemplates')) rememberVideoTemplateTab('local');
    clearRequestedTab('videoTemplates');
  }, []);
  const [category, setCategory] = useState('');
  const [online, setOnline] = useState<VideoTemplateItem[]>([]);
  const [local, setLocal] = useState<VideoTemplateItem[]>([]);
  const [options, setOptions] = useState<CategoryOption[]>([]);
  const [loading, setLoading] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [installMap, setInstallMapState] = useState<InstallMap>(() => readInstallMap());
  const [playing, setPlaying] = useState<string | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [deleting, setDeleting] = useState<VideoTemplateItem | null>(null);
  const [copied, setCopied] = useState<PromptCopied | null>(null);
  const [enlarged, setEnlarged] = useState<VideoTemplateItem | null>(null);
  const pillRef = useRef<HTMLButtonElement | null>(null);
  const aiEnabled = isAiEditingEnabled();
  const alive = useRef(true);
  const mapRef = useRef(installMap);
  const importer = useTemplateImport('video', readMirroredSetting('korrindo.customPresetDir').trim() || null);

  useEffect(() => {
    alive.current = true;
    if (lastScroll) {
      const y = lastScroll;
      lastScroll = 0;
      requestAnimationFrame(() => requestAnimationFrame(() => window.scrollTo(0, y)));
    }
    return () => {
      alive.current = false;
    };
  }, []);

  const setSource = (next: TemplateSource) => {
    rememberVideoTemplateTab(next);
    setSourceState(next);
    setMenu(null);
  };

  const setInstallMap = useCallback((next: InstallMap) => {
    mapRef.current = next;
    writeInstallMap(next);
    setInstallMapState(next);
  }, []);

  const refreshInstallMap = useCallback(
    async (templates: readonly VideoTemplateItem[]) => {
      try {
        const cache = await bridge.invoke<Record<string, CacheEntryReply>>('scan_video_template_cache');
        setInstallMap(refreshedInstallMap(mapRef.current, templates, cache ?? {}));
      } catch {
        setInstallMap({});
      }
    },
    [bridge, setInstallMap],
  );

  const loadLocalVideoTemplates = useCallback(async () => {
    try {
      const reply = await bridge.invoke<{ templates?: VideoTemplateItem[] }>('list_local_video_templates');
      if (!alive.current) return;
      setLocal(Array.isArray(reply?.templates) ? reply.templates : []);
      const told = localListWarnings(reply);
      if (told) showNotice(told);
    } catch {
      if (alive.current) setLocal([]);
    }
  }, [bridge, showNotice]);

  const loadVideoTemplates = useCallback(
    async (force: boolean, chosen: string) => {
      const show = (list: { templates: VideoTemplateItem[]; category_options: CategoryOption[] }) => {
        setOnline(list.templates);
        setOptions(list.category_options);
        void refreshInstallMap(list.templates);
      };
      const cached = force ? null : freshCachedList(chosen);
      if (cached) {
        show(cached);
        return;
      }
      setLoading(true);
      setLoadFailed(false);
      try {
        const query = `page=1&page_size=100${chosen ? `&category=${encodeURIComponent(chosen)}` : ''}`;
        const urls = webServiceBaseUrls().map((base) => `${base}/api/video-templates?${query}`);
        const reply = stripDownloadFields(await fetchJsonFromList(urls, undefined, '视频模板'));
        if (!alive.current) return;
        cacheList(chosen, reply);
        show(reply);
      } catch {
        const fallback = freshCachedList(chosen);
        if (!alive.current) return;
        if (fallback) show(fallback);
        else {
          setOnline([]);
          setOptions([]);
          setLoadFailed(true);
        }
      } finally {
        if (alive.current) setLoading(false);
      }
    },
    [refreshInstallMap],
  );

  useEffect(() => {
    if (source === 'local') void loadLocalVideoTemplates();
    else if (source === 'online') void loadVideoTemplates(false, category);
  }, [source, category, loadLocalVideoTemplates, loadVideoTemplates]);

  const installVideoTemplate = async (item: VideoTemplateItem): Promise<TemplateInstallInfo | null> => {
    const name = displayName(item);
    if (!gateCheck()) return null;
    if (!beginDownload(`正在下载并安装：${name}`)) return null;
    clearError();
    clearNotice();
    setInstalling(`video:${item.slug}`);
    try {
      const grant = await apiRequest<{ download_url?: string; sha256?: string }>('/api/templates/download', {
        method: 'POST',
        body: { type: 'video_template', slug: item.slug, purpose: 'normal' },
        token,
      });
      const folderName = templateFolderName(item);
      const installed = await bridge.invoke<{ cache_path?: string; target_path?: string }>('install_online_preset', {
        downloadUrl: grant.download_url,
        sha256: grant.sha256 || item.sha256 || null,
        folderName,
        customDir: null,
        syncToJianying: false,
        installKind: 'video_template',
      });
      const templatePath = installed.cache_path || installed.target_path || '';
      const saved = await bridge.invoke<{ config_path: string; tool_dir: string; skill_dir: string }>(
        'save_video_template_config',
        {
          slug: folderName,
          templateName: item.name || folderName,
          templateDir: templatePath,
          templateConfigJson: JSON.stringify(item.template_config ?? {}),
        },
      );
      const info: TemplateInstallInfo = {
        templatePath,
        configPath: saved.config_path,
        toolDir: saved.tool_dir,
        skillDir: saved.skill_dir,
      };
      setInstallMap({ ...mapRef.current, [item.slug]: info });
      void refreshInstallMap([item]);
      showNotice(`视频模板“${name}”已下载到 Tarvo 。`);
      return info;
    } catch (err) {
      showError(err);
      return null;
    } finally {
      setInstalling(null);
      endDownload();
    }
  };

  const copyVideoTemplatePrompt = async (item: VideoTemplateItem) => {
    setMenu(null);
    let facts: TemplateInstallInfo | null = installMap[item.slug]?.configPath ? installMap[item.slug] : null;
    if (!facts && item.template_config_file) {
      facts = {
        templatePath: item.template_dir ?? '',
        configPath: item.template_config_file,
        toolDir: item.tool_dir ?? undefined,
        skillDir: item.skill_dir ?? undefined,
      };
    }
    if (!facts) facts = await installVideoTemplate(item);
    if (!facts?.configPath) return;
    const prompt = videoTemplatePrompt(item, facts.configPath, {
      agentContextFile: snapshot?.agent_context_file,
      libraryLine: await readPromptLibraryLine(bridge),
    });
    const ok = await copyPromptText(prompt, { notice: showNotice, error: showError }, '视频模板 Agent 提示词已复制。');
    if (ok) {
      setCopied({
        title: '提示词已复制',
        message: `视频模板“${displayName(item)}”的提示词已复制。`,
        detail: PROMPT_NEXT_STEP,
      });
    }
  };

  const openEditor = (item: VideoTemplateItem) => {
    setMenu(null);
    lastScroll = window.scrollY;
    rememberVideoTemplateTab('local');
    openDraftTemplateEditor(item.slug, displayName(item));
  };

  const openMenu = (event: MouseEvent, item: VideoTemplateItem) => {
    event.preventDefault();
    event.stopPropagation();
    setMenu({ template: item, x: event.clientX, y: event.clientY });
  };

  const confirmDelete = async () => {
    const item = deleting;
    setDeleting(null);
    setMenu(null);
    if (!item) return;
    try {
      const reply = await bridge.invoke<{ templates?: VideoTemplateItem[] }>('delete_local_video_template', {
        slug: item.slug,
      });
      setLocal(Array.isArray(reply?.templates) ? reply.templates : []);
      showNotice('本地视频模板已删除。');
    } catch (err) {
      showError(err);
    }
  };

  const refresh = () => {
    if (source === 'local') void loadLocalVideoTemplates();
    else if (source === 'online') {
      dropCachedList(category);
      void loadVideoTemplates(true, category);
    }
  };

  const openImport = () => {
    if (!gateCheck()) return;
    importer.start();
  };

  const addButton = (
    <button className="button" type="button" title="添加本地模板" onClick={openImport}>
      添加模板
    </button>
  );

  const list = source === 'local' ? local : online;

  return (
    <div className="video-templates">
      <div className="video-templates-toolbar">
        <div className="video-templates-tabs" role="tablist" aria-label="视频模板来源">
          {TABS.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              aria-selected={source === tab.id}
              className={source === tab.id ? 'button active' : 'button'}
              onClick={() => setSource(tab.id)}
            >
              {tab.label}
            </button>
          ))}
        </div>
        {source === 'online' ? (
          <select className="select-input" aria-label="模板分类" value={category} onChange={(event) => setCategory(event.target.value)}>
            <option value="">全部</option>
            {options.map((option) => (
              <option key={option.id} value={option.id}>
                {option.name}
              </option>
            ))}
          </select>
        ) : null}
        {source === 'local' ? addButton : null}
        <button className="button"
          type="button"
          aria-label="刷新视频模板"
          title={source === 'settings' ? '剪辑设置无需刷新' : loading ? '加载中' : '刷新'}
          disabled={source === 'settings'}
          onClick={refresh}
        >
          {loading ? '加载中' : '刷新'}
        </button>
      </div>
      {loading ? <p className="video-templates-loading">正在筛选视频模板...</p> : null}
      {source === 'settings' ? (
        <EditingSettingsPanel />
      ) : list.length === 0 && !loading ? (
        source === 'local' ? (
          <div className="video-templates-empty">
            <p>暂无本地 AI 模板</p>
            {addButton}
          </div>
        ) : loadFailed ? (
          <ListLoadFailure text={TEMPLATES_FAILED} onRetry={refresh} />
        ) : (
          <p className="video-templates-empty">暂无在线视频模板，后台上传发布后会展示在这里。</p>
        )
      ) : (
        <ul className="video-template-grid">
          {list.map((item) => {
            const key = `video:${item.slug}`;
            const kind = templateKind(item, installMap[item.slug]);
            const cover = mediaSrc(item.cover_url, bridge.convertFileSrc) ?? '/background.jpg';
            const preview = mediaSrc(item.preview_url, bridge.convertFileSrc);
            const installed = !!installMap[item.slug]?.templatePath;
            return (
              <li
                key={item.slug}
                className="video-template-card"
                data-slug={item.slug}
                onContextMenu={(event) => openMenu(event, item)}
              >
                <TemplateCardFrame
                  item={item}
                  className="video-template-cover"
                  role="button"
                  tabIndex={0}
                  title={aiEnabled ? '右键复制 Agent 提示词' : PROMPT_OFF}
                  onClick={() => preview && setPlaying(playing === key ? null : key)}
                  onKeyDown={(event) => {
                    if ((event.key === 'Enter' || event.key === ' ') && preview) setPlaying(playing === key ? null : key);
                  }}
                >
                  {playing === key && preview ? (
                    <video src={preview} poster={cover} autoPlay playsInline onEnded={() => setPlaying(null)} />
                  ) : (
                    <img src={cover} alt="" />
                  )}
                  <span className="video-template-ribbon">{kindRibbon(kind)}</span>
                  {preview ? (
                    <button
                      type="button"
                      className="button video-template-enlarge"
                      aria-label={`放大预览：${displayName(item)}`}
                      onClick={(event) => {
                        event.stopPropagation();
                        pillRef.current = event.currentTarget;
                        setPlaying(null);
                        setEnlarged(item);
                      }}
                    >
                      放大预览
                    </button>
                  ) : null}
                </TemplateCardFrame>
                <div className="video-template-row">
                  <strong className="video-template-name">{displayName(item)}</strong>
                  <span
                    className="video-template-info"
                    aria-label="视频模板信息"
                    title={[`标题 ${titleCount(item)} 个`, `字幕样式 ${styleCount(item)} 组`, ...(item.tags ?? []).slice(0, 4)].join('\n')}
                  >
                    i
                  </span>
                </div>
                <div className="video-template-actions">
                  {source === 'online' ? (
                    <>
                      <span className="video-template-badge">{installed ? '已安装' : '模板'}</span>
                      <button className="button"
                        type="button"
                        disabled={installing === key || busyLabel !== null}
                        onClick={() => void installVideoTemplate(item)}
                      >
                        {installing === key ? '安装中' : installed ? '重新安装' : '安装模板'}
                      </button>
                    </>
                  ) : (
                    <>
                      <span className="video-template-badge">本地模板</span>
                      <button className="button" type="button" onClick={() => openEditor(item)}>
                        模板结构
                      </button>
                    </>
                  )}
                  <button className="button"
                    type="button"
                    title={aiEnabled ? '复制 Agent 提示词' : PROMPT_OFF}
                    disabled={!aiEnabled}
                    onClick={() => void copyVideoTemplatePrompt(item)}
                  >
                    复制提示词
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {menu ? (
        <ContextMenu
          at={menu}
          size={{ width: 240, height: source === 'local' ? 310 : 230 }}
          closeOnScroll
          className="video-template-menu"
          onClose={() => setMenu(null)}
        >
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenu(null);
              void copyPromptText(displayName(menu.template), { notice: showNotice, error: showError }, '视频模板名称已复制。');
            }}
          >
            {displayName(menu.template)}
          </button>
          {aiEnabled ? (
            <button type="button" role="menuitem" onClick={() => void copyVideoTemplatePrompt(menu.template)}>
              复制提示词
              <small>复制后发送给 Codex、Workbuddy 开始剪辑</small>
            </button>
          ) : (
            <p>开启 AI 剪辑后可复制提示词。</p>
          )}
          {source === 'local' ? (
            <>
              <button type="button" role="menuitem" onClick={() => openEditor(menu.template)}>
                编辑模板结构
              </button>
              <button type="button" role="menuitem" onClick={() => setDeleting(menu.template)}>
                删除模板
              </button>
            </>
          ) : null}
        </ContextMenu>
      ) : null}
      {deleting ? (
        <Modal
          title="删除本地视频模板？"
          onClose={() => {
            setDeleting(null);
            setMenu(null);
          }}
          actions={
            <>
              <button className="button"
                type="button"
                onClick={() => {
                  setDeleting(null);
                  setMenu(null);
                }}
              >
                取消
              </button>
              <button type="button" className="button primary danger" onClick={() => void confirmDelete()}>
                确认删除
              </button>
            </>
          }
        >
          <p>只会删除 Tarvo 保存的视频模板参数和记录，不会删除剪映中的原预设。</p>
        </Modal>
      ) : null}
      {enlarged ? (
        <TemplatePreviewDialog
          name={displayName(enlarged)}
          src={mediaSrc(enlarged.preview_url, bridge.convertFileSrc) ?? ''}
          kind={templateKind(enlarged, installMap[enlarged.slug])}
          onClose={() => {
            setEnlarged(null);
            pillRef.current?.focus();
          }}
        />
      ) : null}
      {importer.open ? (
        <TemplateImportDialog
          kind="video"
          presets={importer.presets}
          scanning={importer.scanning}
          busy={importer.busy}
          results={importer.results}
          question={importer.question}
          onRefresh={() => void importer.refresh()}
          onSubmit={async (paths) => {
            const added = (await importer.submit(paths)) as VideoTemplateItem[];
            if (added.length === 0 || !alive.current) return;
            setLocal((current) => mergeTemplates(current, added));
            setCategory('');
            setSource('local');
            showNotice(`已添加 ${added.length} 个本地AI模板。`);
          }}
          onClose={() => importer.setOpen(false)}
        />
      ) : null}
      {copied ? <PromptCopiedDialog copied={copied} onClose={() => setCopied(null)} /> : null}
    </div>
  );
}
