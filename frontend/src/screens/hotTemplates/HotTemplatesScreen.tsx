import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { TEMPLATES_FAILED } from '../../components/ListLoadFailure';
import { copyText } from '../../bridge/clipboard';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import { TemplateCardFrame } from '../../components/TemplateCardFrame';
import { TemplatePreviewDialog } from '../../components/TemplatePreviewDialog';
import {
  BATCH_PROMPT_NEXT_STEP,
  PROMPT_NEXT_STEP,
  PromptCopiedDialog,
  type PromptCopied,
} from '../../components/PromptCopiedDialog';
import { TemplateImportDialog, localListWarnings, mergeTemplates, useTemplateImport } from '../../components/templateImport';
import { copyPromptText, hotTemplateBatchPrompt, hotTemplatePrompt } from '../../state/agentPrompts';
import { isAiEditingEnabled, useAgentContext } from '../../state/agentContextSync';
import { useBusy } from '../../state/busy';
import { readMirroredSetting } from '../../state/clientSettings';
import { useNotices } from '../../state/notices';
import { useGateCheck, useSession } from '../../state/session';
import { readPromptLibraryLine } from '../../state/sucaiContext';
import { DemoMusicController } from './demoMusic';
import {
  MAX_BATCH,
  PAGE_SIZE,
  cacheKey,
  cardTags,
  hasMorePages,
  mergeBySlug,
  musicNamesOf,
  parseHotTemplateList,
  parseLocalTemplates,
  readCachedList,
  readInstallMap,
  refreshInstallMap,
  removeCachedList,
  slotCounts,
  templateFolderName,
  writeCachedList,
  writeInstallMap,
  type CategoryOption,
  type HotTemplateItem,
  type HotTemplateList,
  type TemplateInstallInfo,
} from './model';
import './hotTemplates.css';
import { mediaSrc } from '../../bridge/media';
import { clearRequestedTab, requestedTab } from '../../state/requestedTab';

type Source = 'online' | 'local';

interface Shown {
  key: string;
  data: HotTemplateList;
}

interface Menu {
  item: HotTemplateItem;
  x: number;
  y: number;
}

const PROMPT_OFF = '开启 AI 剪辑后可复制提示词';
const FIRST_PAGE_FAILED = TEMPLATES_FAILED;
const NEXT_PAGE_FAILED = '加载更多失败，请重试。';

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function HotTemplatesScreen() {
  const bridge = useBridge();
  const { showToast, showNotice, showError, clearError, clearNotice } = useNotices();
  const busy = useBusy();
  const session = useSession();
  const gateCheck = useGateCheck();
  const { snapshot } = useAgentContext();
  const aiEnabled = isAiEditingEnabled();
  const [source, setSource] = useState<Source>(() => requestedTab('hotTemplates') ?? 'online');
  useEffect(() => clearRequestedTab('hotTemplates'), []);
  const [category, setCategory] = useState('');
  const [shown, setShown] = useState<Shown | null>(null);
  const [categories, setCategories] = useState<CategoryOption[]>([]);
  const [localList, setLocalList] = useState<HotTemplateItem[]>([]);
  const importer = useTemplateImport('hot', readMirroredSetting('korrindo.customPresetDir').trim() || null);
  const [loading, setLoading] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [loadError, setLoadError] = useState<{ text: string; append: boolean } | null>(null);
  const [multi, setMulti] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [installMap, setInstallMap] = useState<Record<string, TemplateInstallInfo>>(() => readInstallMap());
  const [playing, setPlaying] = useState<string | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [pendingDelete, setPendingDelete] = useState<HotTemplateItem | null>(null);
  const [copied, setCopied] = useState<PromptCopied | null>(null);
  const [enlarged, setEnlarged] = useState<HotTemplateItem | null>(null);
  const pillRef = useRef<HTMLButtonElement | null>(null);

  const [musicPlaying, setMusicPlaying] = useState(false);
  const music = useMemo(() => new DemoMusicController(undefined, setMusicPlaying), []);
  const sequence = useRef(0);
  const currentKey = useRef(cacheKey(''));
  const inFlight = useRef(false);
  const shownRef = useRef<Shown | null>(null);
  shownRef.current = shown;

  useEffect(() => () => music.dispose(), [music]);

  const updateInstallMap = useCallback((next: Record<string, TemplateInstallInfo>) => {
    setInstallMap(next);
    writeInstallMap(next);
  }, []);

  const refreshInstalls = useCallback(
    async (templates: HotTemplateItem[]) => {
      let next: Record<string, TemplateInstallInfo>;
      try {
        next = refreshInstallMap(readInstallMap(), templates, await bridge.invoke('scan_hot_template_cache'));
      } catch {
        next = {};
      }
      updateInstallMap(next);
    },
    [bridge, updateInstallMap],
  );

  const loadPage = useCallback(
    async (forCategory: string, force: boolean, append: boolean) => {
      const key = cacheKey(forCategory);
      if (key !== currentKey.current) return;
      const last = shownRef.current;
      if (append) {
        if (inFlight.current || !last || last.key !== key) return;
        if (!hasMorePages(last.data.pagination.page, last.data.pagination.total)) return;
      }
      const seq = ++sequence.current;
      if (!append && !force) {
        const cached = readCachedList(key);
        if (cached) {
          setShown({ key, data: cached });
          setCategories(cached.category_options);
          void refreshInstalls(cached.templates);
          return;
        }
      }
      inFlight.current = true;
      if (append) setLoadingMore(true);
      else setLoading(true);
      setLoadError(null);
      const page = append && last ? last.data.pagination.page + 1 : 1;
      const query = new URLSearchParams({ page: String(page), page_size: String(PAGE_SIZE) });
      if (forCategory) query.set('category', forCategory);
      try {
        const reply = parseHotTemplateList(await apiRequest(`/api/hot-templates?${query.toString()}`));
        if (seq !== sequence.current || key !== currentKey.current) return;
        const data: HotTemplateList =
          append && last ? { ...reply, templates: mergeBySlug(last.data.templates, reply.templates) } : reply;
        setShown({ key, data });
        setCategories(data.category_options);
        void refreshInstalls(data.templates);
        writeCachedList(key, data);
      } catch {
        if (seq !== sequence.current || key !== currentKey.current) return;
        setLoadError({ text: append ? NEXT_PAGE_FAILED : FIRST_PAGE_FAILED, append });
      } finally {
        if (seq === sequence.current) {
          inFlight.current = false;
          setLoading(false);
          setLoadingMore(false);
        }
      }
    },
    [refreshInstalls],
  );

  const loadLocal = useCallback(async () => {
    try {
      const reply = await bridge.invoke('list_local_hot_templates');
      setLocalList(parseLocalTemplates(reply));
      const told = localListWarnings(reply);
      if (told) showNotice(told);
    } catch {
      setLocalList([]);
    }
  }, [bridge, showNotice]);

  // A change of source or category starts over and makes older loads stale.
  useEffect(() => {
    setSelected([]);
    setLoadError(null);
    setLoading(false);
    setLoadingMore(false);
    inFlight.current = false;
    sequence.current += 1;
    currentKey.current = cacheKey(category);
    if (source === 'local') void loadLocal();
    else void loadPage(category, false, false);
  }, [source, category, loadLocal, loadPage]);

  const items: HotTemplateItem[] = useMemo(() => {
    if (source === 'local') return localList;
    return shown && shown.key === cacheKey(category) ? shown.data.templates : [];
  }, [source, localList, shown, category]);

  // A selected slug that leaves the list leaves the selection.
  useEffect(() => {
    setSelected((current) => current.filter((slug) => items.some((item) => item.slug === slug)));
  }, [items]);

  const pagination = source === 'online' && shown && shown.key === cacheKey(category) ? shown.data.pagination : null;
  const morePages = !!pagination && hasMorePages(pagination.page, pagination.total);

  const refresh = () => {
    if (source === 'local') {
      void loadLocal();
      return;
    }
    removeCachedList(cacheKey(category));
    void loadPage(category, true, false);
  };

  const togglePreview = (item: HotTemplateItem) => {
    const key = `hot:${item.slug}`;
    if (playing === key) {
      music.stop();
      setPlaying(null);
    } else {
      music.prepare();
      setPlaying(key);
    }
  };

  // Opening the large preview stops the card's own; the click unlocks the music.
  const openEnlarged = (item: HotTemplateItem, pill: HTMLButtonElement) => {
    pillRef.current = pill;
    music.stop();
    setPlaying(null);
    music.prepare();
    setEnlarged(item);
  };

  const toggleSelected = (slug: string) => {
    setSelected((current) => {
      if (current.includes(slug)) return current.filter((s) => s !== slug);
      if (current.length >= MAX_BATCH) {
        showToast('一次最多选择 10 个爆款模板。');
        return current;
      }
      return [...current, slug];
    });
  };

  const installHotTemplate = async (item: HotTemplateItem): Promise<TemplateInstallInfo | null> => {
    if (!gateCheck()) return null;
    if (!busy.beginDownload(`正在下载并安装：${item.name || item.slug}`)) return null;
    clearError();
    clearNotice();
    setInstalling(`hot:${item.slug}`);
    try {
      const grant = await apiRequest<Record<string, unknown>>('/api/templates/download', {
        method: 'POST',
        body: { type: 'hot_template', slug: item.slug, purpose: 'normal' },
        token: session.token || null,
      });
      const folderName = templateFolderName(item);
      const installed = await bridge.invoke<Record<string, unknown>>('install_online_preset', {
        downloadUrl: grant.download_url,
        sha256: grant.sha256 ?? item.sha256 ?? null,
        folderName,
        customDir: null,
        syncToJianying: false,
        installKind: 'hot_template',
      });
      const templateDir = String(installed.cache_path ?? installed.target_path ?? '');
      const saved = await bridge.invoke<Record<string, unknown>>('save_hot_template_config', {
        slug: folderName,
        templateName: item.name || folderName,
        templateDir,
        templateConfigJson: JSON.stringify(isObject(item.template_config) ? item.template_config : {}),
      });
      const info: TemplateInstallInfo = {
        templatePath: templateDir,
        configPath: String(saved.config_path ?? ''),
        toolDir: String(saved.tool_dir ?? ''),
        skillDir: String(saved.skill_dir ?? ''),
      };
      updateInstallMap({ ...readInstallMap(), [item.slug]: info });
      void refreshInstalls([item]);
      showNotice('模板已下载到 Tarvo ，复制 Agent 提示词后即可开始创作。');
      return info;
    } catch (err) {
      showError(err);
      return null;
    } finally {
      setInstalling(null);
      busy.endDownload();
    }
  };

  // The install map's entry with a configuration, else a local record's own.
  const installFacts = (item: HotTemplateItem): TemplateInstallInfo | null => {
    const entry = readInstallMap()[item.slug];
    if (entry?.configPath) return entry;
    if (item.template_config_file) {
      return {
        templatePath: item.template_dir ?? '',
        configPath: item.template_config_file,
        toolDir: item.tool_dir,
        skillDir: item.skill_dir,
      };
    }
    return null;
  };

  const promptContext = async () => ({
    agentContextFile: snapshot?.agent_context_file,
    libraryLine: await readPromptLibraryLine(bridge),
  });

  const copyHotTemplatePrompt = async (item: HotTemplateItem) => {
    setMenu(null);
    const facts = installFacts(item) ?? (await installHotTemplate(item));
    if (!facts?.configPath) return;
    const prompt = hotTemplatePrompt(item, facts.configPath, await promptContext());
    if (await copyPromptText(prompt, { notice: showNotice, error: showError }, 'Agent 提示词已复制。')) {
      setCopied({
        title: '提示词已复制',
        message: `爆款模板“${item.name || item.slug}”的提示词已复制。`,
        detail: PROMPT_NEXT_STEP,
      });
    }
  };

  const copyHotTemplateBatchPrompt = async () => {
    const chosen = items.filter((item) => selected.includes(item.slug));
    if (chosen.length < 2) {
      showToast('请至少选择 2 个爆款模板。');
      return;
    }
    // One after the other: the busy guard lets one installation run at a time.
    for (const item of chosen) {
      const facts = installFacts(item) ?? (await installHotTemplate(item));
      if (!facts?.configPath) {
        showError(`模板“${item.name || item.slug}”下载失败，暂时无法复制批量提示词。`);
        return;
      }
    }
    const prompt = hotTemplateBatchPrompt(chosen, await promptContext());
    const notice = `已复制 ${chosen.length} 个模板的批量提示词。`;
    if (await copyPromptText(prompt, { notice: showNotice, error: showError }, notice)) {
      setCopied({
        title: '批量提示词已复制',
        message: `已复制 ${chosen.length} 个爆款模板的批量提示词。`,
        detail: BATCH_PROMPT_NEXT_STEP,
      });
    }
  };

  const openMenu = (event: MouseEvent, item: HotTemplateItem) => {
    event.preventDefault();
    if (multi) return;
    setMenu({ item, x: event.clientX, y: event.clientY });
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

  const copyName = async (item: HotTemplateItem) => {
    setMenu(null);
    try {
      await copyText(item.name || item.slug);
      showNotice('模板名称已复制。');
    } catch (err) {
      showError(err);
    }
  };

  const confirmDelete = async () => {
    const item = pendingDelete;
    setPendingDelete(null);
    if (!item) return;
    try {
      setLocalList(parseLocalTemplates(await bridge.invoke('delete_local_hot_template', { slug: item.slug })));
      showNotice('本地爆款模板已删除。');
    } catch (err) {
      showError(err);
    }
  };

  const onCoverKey = (event: KeyboardEvent, action: () => void) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      action();
    }
  };

  const busyInstalling = installing !== null || busy.busyLabel !== null;

  return (
    <div className="hot-templates">
      <div className="hot-toolbar">
        <div className="hot-tabs" role="tablist" aria-label="爆款模板来源">
          {(['online', 'local'] as const).map((tab) => (
            <button
              key={tab}
              type="button"
              role="tab"
              aria-selected={source === tab}
              className={source === tab ? 'button active' : 'button'}
              onClick={() => {
                setMulti(false);
                setSource(tab);
              }}
            >
              {tab === 'online' ? '在线模板' : '本地模板'}
            </button>
          ))}
        </div>
        {source === 'online' ? (
          <label className="hot-category">
            <span>爆款模板分类</span>
            <select className="select-input" aria-label="爆款模板分类" value={category} onChange={(e) => setCategory(e.target.value)}>
              <option value="">全部</option>
              {categories.map((option) => (
                <option key={option.id} value={option.id}>
                  {option.name}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        {source === 'online' || items.length > 0 ? (
          <button
            type="button"
            className={multi ? 'button active' : 'button'}
            onClick={() => {
              setMulti((on) => !on);
              setSelected([]);
            }}
          >
            多选
          </button>
        ) : null}
        {source === 'local' ? addButton : null}
        <button className="button"
          type="button"
          aria-label="刷新爆款模板"
          title={loading || loadingMore ? '加载中' : '刷新'}
          disabled={source === 'online' && (loading || loadingMore)}
          onClick={refresh}
        >
          刷新
        </button>
      </div>
      {source === 'online' && loading ? <div className="hot-loading">正在筛选爆款模板...</div> : null}
      {multi ? (
        <div className="hot-batch-bar">
          <button className="button" type="button" disabled={selected.length < 2} onClick={() => void copyHotTemplateBatchPrompt()}>
            复制批量提示词
          </button>
          <button className="button" type="button" onClick={() => setMulti(false)}>
            取消
          </button>
          <span>已选择 {selected.length} 个</span>
        </div>
      ) : null}

      {items.length === 0 && !loading && !loadError ? (
        <div className="hot-empty">
          {source === 'local' ? (
            <>
              <p>暂无本地爆款模板</p>
              {addButton}
            </>
          ) : (
            '当前分类下没有匹配的爆款模板，换个分类看看吧。'
          )}
        </div>
      ) : null}

      <div className="hot-grid">
        {items.map((item) => {
          const key = `hot:${item.slug}`;
          const counts = slotCounts(item);
          const tags = cardTags(item.tags, source === 'local' ? '本地模板' : '');
          const names = musicNamesOf(item);
          const isPlaying = playing === key;
          const isSelected = selected.includes(item.slug);
          const installed = !!installMap[item.slug]?.templatePath;
          const name = item.name || item.slug;
          const onCover = () => (multi ? toggleSelected(item.slug) : togglePreview(item));
          return (
            <article
              key={key}
              className={`hot-card${isSelected ? ' selected' : ''}`}
              data-slug={item.slug}
              onContextMenu={(e) => openMenu(e, item)}
              onClick={multi ? () => toggleSelected(item.slug) : undefined}
            >
              <TemplateCardFrame
                item={item}
                className="hot-cover"
                role="button"
                tabIndex={0}
                aria-label={isPlaying ? `停止预览：${name}` : `播放预览：${name}`}
                title={aiEnabled ? '右键复制 Agent 提示词' : PROMPT_OFF}
                onClick={(e) => {
                  e.stopPropagation();
                  onCover();
                }}
                onKeyDown={(e) => onCoverKey(e, onCover)}
              >
                {isPlaying && item.preview_url ? (
                  <video
                    src={mediaSrc(item.preview_url, bridge.convertFileSrc) ?? undefined}
                    poster={mediaSrc(item.cover_url, bridge.convertFileSrc) ?? '/background.jpg'}
                    autoPlay
                    muted
                    playsInline
                    ref={(video) => {
                      if (video) music.attach(video);
                    }}
                    onEnded={() => {
                      music.stop();
                      setPlaying(null);
                    }}
                    onError={() => {
                      music.stop();
                      setPlaying(null);
                    }}
                  />
                ) : (
                  <img src={mediaSrc(item.cover_url, bridge.convertFileSrc) ?? '/background.jpg'} alt="" />
                )}
                {item.preview_url ? (
                  <button
                    type="button"
                    className="button hot-enlarge"
                    aria-label={`放大预览：${name}`}
                    onClick={(e) => {
                      e.stopPropagation();
                      openEnlarged(item, e.currentTarget);
                    }}
                    onKeyDown={(e) => e.stopPropagation()}
                  >
                    放大预览
                  </button>
                ) : null}
                {multi ? (
                  <button
                    type="button"
                    className="hot-check"
                    aria-label={isSelected ? '取消选择模板' : '选择模板'}
                    aria-pressed={isSelected}
                    onClick={(e) => {
                      e.stopPropagation();
                      toggleSelected(item.slug);
                    }}
                  />
                ) : null}
              </TemplateCardFrame>
              {isPlaying ? (
                <p className="hot-caption" data-demo-music={musicPlaying ? 'playing' : 'stopped'}>
                  预览使用示例音乐，仅供参考~{names.length > 0 ? ` 原BGM：${names.join('、')}` : ''}
                </p>
              ) : null}
              <div className="hot-info">
                <h3>{name}</h3>
                <div className="hot-info-tip" role="note" aria-label="模板信息">
                  <span>文字 {counts.texts} 段</span>
                  <span>素材 {counts.media} 个</span>
                  {tags.map((tag) => (
                    <span key={tag} className="hot-tag">
                      {tag}
                    </span>
                  ))}
                  {names.length > 0 ? <span>{names.join('、')}</span> : null}
                </div>
              </div>
              <div className="hot-actions">
                {source === 'online' ? (
                  <>
                    <span className="hot-badge">{installed ? '已安装' : '模板'}</span>
                    <button className="button"
                      type="button"
                      disabled={installing === key || busyInstalling}
                      onClick={(e) => {
                        e.stopPropagation();
                        void installHotTemplate(item);
                      }}
                    >
                      {installing === key ? '安装中' : installed ? '重新安装' : '安装模板'}
                    </button>
                  </>
                ) : (
                  <span className="hot-badge">本地模板</span>
                )}
                <button className="button"
                  type="button"
                  title={aiEnabled ? '复制 Agent 提示词' : PROMPT_OFF}
                  disabled={!aiEnabled}
                  onClick={(e) => {
                    e.stopPropagation();
                    void copyHotTemplatePrompt(item);
                  }}
                >
                  复制提示词
                </button>
              </div>
            </article>
          );
        })}
      </div>

      {source === 'online' ? (
        <div className="hot-pagination">
          {loadError ? <span className="hot-error">{loadError.text}</span> : null}
          {!loading && items.length > 0 && pagination ? (
            <span>
              已加载 {items.length} / {pagination.total} 个模板
            </span>
          ) : null}
          {!loading && (morePages || loadError) ? (
            <button className="button"
              type="button"
              disabled={loadingMore}
              onClick={() => void loadPage(category, true, !!loadError?.append || (!loadError && morePages))}
            >
              {loadingMore ? '加载中…' : loadError ? '重试' : '加载更多'}
            </button>
          ) : null}
        </div>
      ) : null}

      {menu ? (
        <ContextMenu
          at={menu}
          size={{ width: 240, height: source === 'local' ? 310 : 230 }}
          className="hot-menu"
          onClose={() => setMenu(null)}
        >
          <button type="button" role="menuitem" onClick={() => void copyName(menu.item)}>
            {menu.item.name || menu.item.slug}
          </button>
          {aiEnabled ? (
            <button type="button" role="menuitem" onClick={() => void copyHotTemplatePrompt(menu.item)}>
              复制提示词
              <small>复制后发送给 Codex、Workbuddy 开始剪辑</small>
            </button>
          ) : (
            <p>开启 AI 剪辑后可复制提示词。</p>
          )}
          {source === 'local' ? (
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setPendingDelete(menu.item);
                setMenu(null);
              }}
            >
              删除模板
            </button>
          ) : null}
        </ContextMenu>
      ) : null}

      {pendingDelete ? (
        <Modal
          title="删除本地爆款模板？"
          onClose={() => setPendingDelete(null)}
          actions={
            <>
              <button className="button" type="button" onClick={() => setPendingDelete(null)}>
                取消
              </button>
              <button type="button" className="button danger" onClick={() => void confirmDelete()}>
                确认删除
              </button>
            </>
          }
        >
          <p>只会删除 Tarvo 保存的模板参数和记录，不会删除剪映中的原预设。</p>
        </Modal>
      ) : null}
      {enlarged ? (
        <TemplatePreviewDialog
          name={enlarged.name || enlarged.slug}
          src={mediaSrc(enlarged.preview_url, bridge.convertFileSrc) ?? ''}
          kind="hot"
          music={music}
          musicNames={musicNamesOf(enlarged)}
          onClose={() => {
            setEnlarged(null);
            pillRef.current?.focus();
          }}
        />
      ) : null}
      {copied ? <PromptCopiedDialog copied={copied} onClose={() => setCopied(null)} /> : null}
      {importer.open ? (
        <TemplateImportDialog
          kind="hot"
          presets={importer.presets}
          scanning={importer.scanning}
          busy={importer.busy}
          results={importer.results}
          question={importer.question}
          onRefresh={() => void importer.refresh()}
          onSubmit={async (paths) => {
            const added = (await importer.submit(paths)) as HotTemplateItem[];
            if (added.length === 0) return;
            setLocalList((current) => mergeTemplates(current, added));
            setCategory('');
            setMulti(false);
            setSource('local');
            showNotice(`已添加 ${added.length} 个本地爆款模板。`);
          }}
          onClose={() => importer.setOpen(false)}
        />
      ) : null}
    </div>
  );
}
