import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { ListLoadFailure, TEMPLATES_FAILED } from '../../components/ListLoadFailure';
import { useBridge } from '../../bridge';
import { PromptCopiedDialog } from '../../components/PromptCopiedDialog';
import { TemplatePreviewDialog } from '../../components/TemplatePreviewDialog';
import { TemplateImportFlow, mergeTemplates, useTemplateImport } from '../../components/templateImport';
import { copyPromptText } from '../../state/agentPrompts';
import { isAiEditingEnabled } from '../../state/agentContextSync';
import { useBusy } from '../../state/busy';
import { readMirroredSetting } from '../../state/clientSettings';
import { useNotices } from '../../state/notices';
import { useGateCheck } from '../../state/session';
import { openDraftTemplateEditor } from '../draftTemplateEditor';
import { EditingSettingsPanel } from './EditingSettingsPanel';
import { VideoTemplateCard } from './VideoTemplateCard';
import { useVideoTemplateInstall } from './useVideoTemplateInstall';
import { useVideoTemplateList } from './useVideoTemplateList';
import { DeleteLocalVideoTemplateDialog, VideoTemplateMenu, type Menu } from './VideoTemplateMenu';
import {
  displayName,
  dropCachedList,
  templateKind,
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

let lastScroll = 0;

export function VideoTemplatesScreen() {
  const bridge = useBridge();
  const gateCheck = useGateCheck();
  const { busyLabel } = useBusy();
  const { showError, showNotice } = useNotices();
  const [source, setSourceState] = useState<TemplateSource>(() => requestedTab('videoTemplates') ?? lastVideoTemplateTab());
  useEffect(() => {
    if (requestedTab('videoTemplates')) rememberVideoTemplateTab('local');
    clearRequestedTab('videoTemplates');
  }, []);
  const [category, setCategory] = useState('');
  const {
    online,
    local,
    setLocal,
    options,
    loading,
    loadFailed,
    installMap,
    mapRef,
    setInstallMap,
    refreshInstallMap,
    loadLocalVideoTemplates,
    loadVideoTemplates,
  } = useVideoTemplateList(showNotice);
  const [menu, setMenu] = useState<Menu | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const { installing, installVideoTemplate, copyVideoTemplatePrompt, copied, setCopied } = useVideoTemplateInstall(
    installMap,
    mapRef,
    setInstallMap,
    refreshInstallMap,
    closeMenu,
  );
  const [playing, setPlaying] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<VideoTemplateItem | null>(null);
  const [enlarged, setEnlarged] = useState<VideoTemplateItem | null>(null);
  const pillRef = useRef<HTMLButtonElement | null>(null);
  const aiEnabled = isAiEditingEnabled();
  const importer = useTemplateImport('video', readMirroredSetting('korrindo.customPresetDir').trim() || null);

  useEffect(() => {
    if (lastScroll) {
      const y = lastScroll;
      lastScroll = 0;
      requestAnimationFrame(() => requestAnimationFrame(() => window.scrollTo(0, y)));
    }
  }, []);

  const setSource = (next: TemplateSource) => {
    rememberVideoTemplateTab(next);
    setSourceState(next);
    setMenu(null);
  };

  useEffect(() => {
    if (source === 'local') void loadLocalVideoTemplates();
    else if (source === 'online') void loadVideoTemplates(false, category);
  }, [source, category, loadLocalVideoTemplates, loadVideoTemplates]);

  const openEditor = (item: VideoTemplateItem) => {
    setMenu(null);
    lastScroll = window.scrollY;
    rememberVideoTemplateTab('local');
    openDraftTemplateEditor(item.slug, displayName(item));
  };

  const openEnlarged = (item: VideoTemplateItem, pill: HTMLButtonElement) => {
    pillRef.current = pill;
    setPlaying(null);
    setEnlarged(item);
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
            return (
              <VideoTemplateCard
                key={item.slug}
                item={item}
                source={source === 'local' ? 'local' : 'online'}
                install={installMap[item.slug]}
                playing={playing === key}
                installing={installing === key}
                busyInstalling={busyLabel !== null}
                aiEnabled={aiEnabled}
                onPlaying={setPlaying}
                onEnlarge={openEnlarged}
                onMenu={openMenu}
                onInstall={(template) => void installVideoTemplate(template)}
                onOpenEditor={openEditor}
                onCopyPrompt={(template) => void copyVideoTemplatePrompt(template)}
              />
            );
          })}
        </ul>
      )}
      {menu ? (
        <VideoTemplateMenu
          menu={menu}
          source={source}
          aiEnabled={aiEnabled}
          onClose={() => setMenu(null)}
          onCopyName={(template) => {
            setMenu(null);
            void copyPromptText(displayName(template), { notice: showNotice, error: showError }, '视频模板名称已复制。');
          }}
          onCopyPrompt={(template) => void copyVideoTemplatePrompt(template)}
          onOpenEditor={openEditor}
          onDelete={setDeleting}
        />
      ) : null}
      {deleting ? (
        <DeleteLocalVideoTemplateDialog
          onCancel={() => {
            setDeleting(null);
            setMenu(null);
          }}
          onConfirm={() => void confirmDelete()}
        />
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
      <TemplateImportFlow<VideoTemplateItem>
        kind="video"
        importer={importer}
        onAdded={(added) => {
          setLocal((current) => mergeTemplates(current, added));
          setCategory('');
          setSource('local');
          showNotice(`已添加 ${added.length} 个本地AI模板。`);
        }}
      />
      {copied ? <PromptCopiedDialog copied={copied} onClose={() => setCopied(null)} /> : null}
    </div>
  );
}
