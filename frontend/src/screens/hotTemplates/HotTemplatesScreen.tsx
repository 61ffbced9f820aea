import { useCallback, useEffect, useMemo, useState, type MouseEvent } from 'react';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { TemplatePreviewDialog } from '../../components/TemplatePreviewDialog';
import { PromptCopiedDialog } from '../../components/PromptCopiedDialog';
import { TemplateImportFlow, mergeTemplates, useTemplateImport } from '../../components/templateImport';
import { isAiEditingEnabled } from '../../state/agentContextSync';
import { useBusy } from '../../state/busy';
import { readMirroredSetting } from '../../state/clientSettings';
import { useNotices } from '../../state/notices';
import { useGateCheck } from '../../state/session';
import { HotTemplateCard } from './HotTemplateCard';
import { DeleteLocalTemplateDialog, HotTemplateMenu, type Menu } from './HotTemplateMenu';
import { HotToolbar } from './HotToolbar';
import { useHotPreview } from './useHotPreview';
import { useHotTemplateInstall } from './useHotTemplateInstall';
import { useHotTemplateList } from './useHotTemplateList';
import {
  MAX_BATCH,
  cacheKey,
  hasMorePages,
  musicNamesOf,
  parseLocalTemplates,
  removeCachedList,
  type HotTemplateItem,
} from './model';
import './hotTemplates.css';
import { mediaSrc } from '../../bridge/media';
import { clearRequestedTab, requestedTab } from '../../state/requestedTab';

type Source = 'online' | 'local';

export function HotTemplatesScreen() {
  const bridge = useBridge();
  const { showToast, showNotice, showError } = useNotices();
  const busy = useBusy();
  const gateCheck = useGateCheck();
  const aiEnabled = isAiEditingEnabled();
  const [source, setSource] = useState<Source>(() => requestedTab('hotTemplates') ?? 'online');
  useEffect(() => clearRequestedTab('hotTemplates'), []);
  const [category, setCategory] = useState('');
  const {
    shown,
    categories,
    localList,
    setLocalList,
    loading,
    loadingMore,
    loadError,
    installMap,
    updateInstallMap,
    refreshInstalls,
    loadPage,
    loadLocal,
    startOver,
  } = useHotTemplateList(showNotice);
  const [menu, setMenu] = useState<Menu | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const { installing, installHotTemplate, copyHotTemplatePrompt, copyHotTemplateBatchPrompt, copied, setCopied } =
    useHotTemplateInstall(updateInstallMap, refreshInstalls, closeMenu);
  const importer = useTemplateImport('hot', readMirroredSetting('korrindo.customPresetDir').trim() || null);
  const { playing, musicPlaying, music, stopPreview, togglePreview, enlarged, openEnlarged, closeEnlarged } = useHotPreview();
  const [multi, setMulti] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [pendingDelete, setPendingDelete] = useState<HotTemplateItem | null>(null);

  // A change of source or category starts over and makes older loads stale.
  useEffect(() => {
    setSelected([]);
    startOver(category);
    if (source === 'local') void loadLocal();
    else void loadPage(category, false, false);
  }, [source, category, startOver, loadLocal, loadPage]);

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

  const busyInstalling = installing !== null || busy.busyLabel !== null;

  return (
    <div className="hot-templates">
      <HotToolbar
        source={source}
        category={category}
        categories={categories}
        multi={multi}
        hasItems={items.length > 0}
        loading={loading || loadingMore}
        addButton={addButton}
        onSource={(tab) => {
          setMulti(false);
          setSource(tab);
        }}
        onCategory={setCategory}
        onToggleMulti={() => {
          setMulti((on) => !on);
          setSelected([]);
        }}
        onRefresh={refresh}
      />
      {source === 'online' && loading ? <div className="hot-loading">正在筛选爆款模板...</div> : null}
      {multi ? (
        <div className="hot-batch-bar">
          <button className="button" type="button" disabled={selected.length < 2} onClick={() => void copyHotTemplateBatchPrompt(items.filter((item) => selected.includes(item.slug)))}>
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
          return (
            <HotTemplateCard
              key={key}
              item={item}
              source={source}
              multi={multi}
              selected={selected.includes(item.slug)}
              playing={playing === key}
              installed={!!installMap[item.slug]?.templatePath}
              installing={installing === key}
              busyInstalling={busyInstalling}
              aiEnabled={aiEnabled}
              musicPlaying={musicPlaying}
              music={music}
              onToggleSelected={toggleSelected}
              onTogglePreview={togglePreview}
              onStopPreview={stopPreview}
              onEnlarge={openEnlarged}
              onMenu={openMenu}
              onInstall={(template) => void installHotTemplate(template)}
              onCopyPrompt={(template) => void copyHotTemplatePrompt(template)}
            />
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
        <HotTemplateMenu
          menu={menu}
          source={source}
          aiEnabled={aiEnabled}
          onClose={() => setMenu(null)}
          onCopyName={(item) => void copyName(item)}
          onCopyPrompt={(item) => void copyHotTemplatePrompt(item)}
          onDelete={(item) => {
            setPendingDelete(item);
            setMenu(null);
          }}
        />
      ) : null}

      {pendingDelete ? (
        <DeleteLocalTemplateDialog onCancel={() => setPendingDelete(null)} onConfirm={() => void confirmDelete()} />
      ) : null}
      {enlarged ? (
        <TemplatePreviewDialog
          name={enlarged.name || enlarged.slug}
          src={mediaSrc(enlarged.preview_url, bridge.convertFileSrc) ?? ''}
          kind="hot"
          music={music}
          musicNames={musicNamesOf(enlarged)}
          onClose={closeEnlarged}
        />
      ) : null}
      {copied ? <PromptCopiedDialog copied={copied} onClose={() => setCopied(null)} /> : null}
      <TemplateImportFlow<HotTemplateItem>
        kind="hot"
        importer={importer}
        onAdded={(added) => {
          setLocalList((current) => mergeTemplates(current, added));
          setCategory('');
          setMulti(false);
          setSource('local');
          showNotice(`已添加 ${added.length} 个本地爆款模板。`);
        }}
      />
    </div>
  );
}
