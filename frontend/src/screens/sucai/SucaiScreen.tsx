import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { copyText } from '../../bridge/clipboard';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { useNavigation } from '../../shell/navigation';
import { ContextMenu } from '../../components/ContextMenu';
import { Modal } from '../../components/Modal';
import { saveAgentContextFile } from '../../state/agentContext';
import { useNotices } from '../../state/notices';
import { useSession } from '../../state/session';
import { readStored } from '../../state/storage';
import {
  appendPaths,
  count,
  DEFAULT_LIBRARY_KEY,
  droppedPaths,
  libraryPrompt,
  libraryStateText,
  organisePrompt,
  replyWarnings,
  SELECTED_COLLECTION_KEY,
  SELECTED_LIBRARY_KEY,
  sourceLines,
  storeSelection,
  type SucaiImportResult,
  type SucaiLibrary,
} from './model';
import { clipQuery, embeddingsToSave, indexRequestId, rememberSearch, type EmbeddingItem } from './browser';
import { MaterialBrowser, type SearchRequest } from './MaterialBrowser';
import { SucaiSettingsTab } from './SucaiSettingsTab';
import { useHint } from './useHint';
import { useSucai, type SucaiState } from './useSucai';
import './sucai.css';

type Tab = 'libraries' | 'search' | 'settings';
type Dialog = 'create' | 'add' | 'result' | 'analysis' | 'index' | 'clear' | 'delete' | 'guide' | null;

export function SucaiScreen() {
  const sucai = useSucai();
  const [tab, setTab] = useState<Tab>('libraries');
  const [openId, setOpenId] = useState<string | null>(() => readStored(SELECTED_LIBRARY_KEY));
  const open = sucai.status?.libraries.find((l) => l.id === openId) ?? null;
  // The search tab stays mounted once used, so its results survive tab changes.
  const [searchUsed, setSearchUsed] = useState(false);
  const [searchRequest, setSearchRequest] = useState<SearchRequest | null>(null);
  const searchAll = (query: string) => {
    setSearchRequest((held) => ({ query, version: (held?.version ?? 0) + 1 }));
    setSearchUsed(true);
    setTab('search');
  };

  const openLibrary = (id: string | null) => {
    setOpenId(id);
    storeSelection(SELECTED_LIBRARY_KEY, id);
    if (!id) storeSelection(SELECTED_COLLECTION_KEY, null);
  };

  return (
    <div className="screen sucai-screen">
      <div className="sucai-tabs" role="tablist" aria-label="素材库页面">
        {(
          [
            ['libraries', '我的素材库'],
            ['search', '搜索'],
            ['settings', '设置'],
          ] as const
        ).map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={tab === id ? 'sucai-tab active' : 'sucai-tab'}
            onClick={() => {
              setTab(id);
              if (id === 'search') setSearchUsed(true);
              if (id === 'settings') openLibrary(null);
            }}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === 'settings' ? (
        <SucaiSettingsTab sucai={sucai} />
      ) : tab === 'search' ? null : open ? (
        <LibraryPage sucai={sucai} library={open} onBack={() => openLibrary(null)} onDeleted={() => openLibrary(null)} />
      ) : (
        <LibraryList sucai={sucai} onOpen={openLibrary} onSearch={searchAll} />
      )}
      {searchUsed ? (
        <section className="card sucai-search-tab" hidden={tab !== 'search'}>
          <div className="card-body">
            <MaterialBrowser
              library={null}
              libraries={sucai.status?.libraries ?? []}
              visible={tab === 'search'}
              request={searchRequest}
              refreshKey={sucai.status}
              onChanged={(reply) => sucai.adopt(reply)}
            />
          </div>
        </section>
      ) : null}
    </div>
  );
}

function usePrompts(sucai: SucaiState) {
  const bridge = useBridge();
  const { showNotice, showSucaiMessage } = useNotices();
  const copyLibraryPrompt = async (library: SucaiLibrary) => {
    try {
      const file = await saveAgentContextFile(bridge);
      await copyText(libraryPrompt(file, library));
      showNotice(`素材库“${library.name}”提示词已复制，可以发送给 Agent 使用。`);
    } catch (err) {
      showSucaiMessage(err);
    }
  };
  const copyOrganisePrompt = async (library: SucaiLibrary) => {
    const file = await saveAgentContextFile(bridge);
    await copyText(organisePrompt(file, sucai.status?.db_path ?? '', library));
  };
  return { copyLibraryPrompt, copyOrganisePrompt };
}

function LibraryList({
  sucai,
  onOpen,
  onSearch,
}: {
  sucai: SucaiState;
  onOpen: (id: string) => void;
  onSearch: (query: string) => void;
}) {
  const [searchText, setSearchText] = useState('');
  const bridge = useBridge();
  const { showNotice, showSucaiMessage } = useNotices();
  const { copyLibraryPrompt } = usePrompts(sucai);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [hint, showHint] = useHint();
  const [defaultId, setDefaultId] = useState(() => readStored(DEFAULT_LIBRARY_KEY));
  const libraries = sucai.status?.libraries ?? [];

  const create = async () => {
    if (!name.trim()) {
      showHint('请先填写素材库名称。');
      return;
    }
    setBusy(true);
    try {
      const reply = await bridge.invoke<{ library_id: string }>('create_sucai_library', { name });
      await sucai.adopt(reply);
      showNotice('素材库已创建，可以进入详情页添加素材。');
      setCreating(false);
      setName('');
      onOpen(reply.library_id);
    } catch (err) {
      showSucaiMessage(err);
    } finally {
      setBusy(false);
    }
  };

  const createButton = (
    <button type="button" className="button primary" onClick={() => setCreating(true)}>
      创建素材库
    </button>
  );

  return (
    <>
      <section className="card">
        <div className="card-header">
          <div>
            <h2>我的素材库</h2>
            <p>素材库中的素材可供 Agent 匹配使用</p>
          </div>
          <div className="sucai-actions">
            {createButton}
            <button type="button" className="button" onClick={() => void sucai.refresh()}>
              刷新
            </button>
          </div>
        </div>
        {libraries.length > 0 ? (
          <form
            className="card-body sucai-search-box"
            role="search"
            onSubmit={(event) => {
              event.preventDefault();
              const text = clipQuery(searchText.trim());
              if (text) rememberSearch(text);
              onSearch(text);
            }}
          >
            <input className="text-input"
              aria-label="搜索全部素材库"
              value={searchText}
              placeholder="搜索全部素材库中的画面…"
              onChange={(event) => setSearchText(clipQuery(event.target.value))}
            />
            <button type="submit" className="button primary">
              搜索素材
            </button>
          </form>
        ) : null}
        {libraries.length === 0 && !sucai.loading ? (
          <div className="card-body sucai-empty">
            <h3>还没有素材库</h3>
            <p>先创建一个素材库，再进入详情页添加素材。</p>
            {createButton}
          </div>
        ) : (
          <div className="card-body sucai-cards">
            {libraries.map((library) => (
              <article key={library.id} className="sucai-card" data-library={library.id}>
                <div className="row-title">
                  <h3>{library.name}</h3>
                  <span className="pill">{libraryStateText(library)}</span>
                </div>
                <p>
                  {count(library.material_count)} 个正式素材 / {count(library.pending_source_count)} 个待整理
                </p>
                <div className="sucai-actions">
                  <button type="button" className="button primary" onClick={() => onOpen(library.id)}>
                    进入素材库
                  </button>
                  <button type="button" className="button" onClick={() => void copyLibraryPrompt(library)}>
                    复制提示词
                  </button>
                  {defaultId === library.id ? (
                    <span className="pill on">默认素材库</span>
                  ) : (
                    <button
                      type="button"
                      className="button"
                      onClick={() => {
                        storeSelection(DEFAULT_LIBRARY_KEY, library.id);
                        setDefaultId(library.id);
                        showNotice('已设为 AI 默认素材库。');
                      }}
                    >
                      设为默认
                    </button>
                  )}
                </div>
              </article>
            ))}
          </div>
        )}
      </section>
      {creating ? (
        <Modal
          title="创建素材库"
          closeLabel="关闭素材库面板"
          onClose={() => setCreating(false)}
          actions={
            <button type="button" className="button primary" disabled={busy} onClick={() => void create()}>
              创建并进入详情页
            </button>
          }
        >
          <label className="sucai-field">
            <span>给素材库取个名字</span>
            <input className="text-input"
              value={name}
              placeholder="云南旅游素材"
              onChange={(event) => setName(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === 'Enter') void create();
              }}
            />
          </label>
          {hint ? <p className="sucai-hint">{hint}</p> : null}
        </Modal>
      ) : null}
    </>
  );
}

function LibraryPage({
  sucai,
  library,
  onBack,
  onDeleted,
}: {
  sucai: SucaiState;
  library: SucaiLibrary;
  onBack: () => void;
  onDeleted: () => void;
}) {
  const bridge = useBridge();
  const { showNotice, showSucaiMessage } = useNotices();
  const { copyOrganisePrompt } = usePrompts(sucai);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [moreOpen, setMoreOpen] = useState(false);
  const more = useRef<HTMLDivElement>(null);
  const [thumbnailRequest, setThumbnailRequest] = useState(0);
  const [sources, setSources] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ imported: number; skipped: number }>({ imported: 0, skipped: 0 });
  const [hint, showHint] = useHint();
  const waiting = library.pending_source_count || 0;
  const session = useSession();
  const { navigate } = useNavigation();
  const { showError } = useNotices();
  const [indexing, setIndexing] = useState(false);
  const analysed = library.analyzed_count || 0;
  const indexLabel = analysed > (library.embedded_count || 0) ? '生成索引' : '更新索引';

  // The vectors of the open library (and its selected collection) through the
  // web service's embedding endpoint, stored by the client.
  const buildIndex = async () => {
    const token = session.token.trim();
    if (!token) {
      // Shown on the account page the user is sent to.
      showError('请先登录后再生成素材向量。');
      setDialog(null);
      navigate('account');
      return;
    }
    setIndexing(true);
    try {
      const listed = await bridge.invoke<{ items: EmbeddingItem[] }>('list_sucai_embedding_items', {
        libraryId: library.id,
        collectionId: readStored(SELECTED_COLLECTION_KEY),
        limit: 100,
      });
      const items = listed.items ?? [];
      if (items.length === 0) {
        showNotice('没有需要向量化的素材。');
        setDialog(null);
        return;
      }
      const answer = await apiRequest('/api/sucai/embeddings', {
        method: 'POST',
        token,
        body: { request_id: indexRequestId(), purpose: 'material_index', items: items.map(({ id, text }) => ({ id, text })) },
      });
      const toSave = embeddingsToSave(items, answer);
      const saved = await bridge.invoke<{ saved?: number }>('save_sucai_embeddings', toSave);
      setDialog(null);
      showNotice(`已更新 ${count(saved.saved ?? toSave.items.length)} 个素材的智能索引。`);
      await sucai.refresh();
    } catch (err) {
      showSucaiMessage(err);
      void session.refreshProfile().catch(() => undefined);
    } finally {
      setIndexing(false);
    }
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (err) {
      showSucaiMessage(err);
    } finally {
      setBusy(false);
    }
  };

  const addPaths = useCallback(
    (paths: string[]) => {
      if (paths.length === 0) showHint('没有读取到路径，可以直接粘贴完整路径。');
      else setSources((field) => appendPaths(field, paths));
    },
    [showHint],
  );

  // Anything dropped on the page while the add dialog is open is a source.
  const adding = dialog === 'add';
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

  const importSources = () =>
    run(async () => {
      const lines = sourceLines(sources);
      if (lines.length === 0) {
        showHint('请先选择、拖入或粘贴素材来源路径。');
        return;
      }
      const reply = await bridge.invoke<SucaiImportResult>('import_sucai_materials', {
        libraryId: library.id,
        sourcePaths: lines,
      });
      const imported = reply.imported_count ?? reply.copied_count ?? 0;
      const skipped = reply.skipped_count ?? 0;
      showNotice(`已添加 ${imported} 个待整理素材，跳过 ${skipped} 个重复或无效素材。`);
      await sucai.adopt(reply);
      setSources('');
      showNotice('素材已添加到待整理列表，可以复制提示词给 Agent 开始整理。');
      setResult({ imported, skipped });
      setDialog('result');
    });

  const copyAndClose = () =>
    run(async () => {
      await copyOrganisePrompt(library);
      setDialog(null);
      showNotice('开始整理提示词已复制，可以直接粘贴给 Agent。');
    });

  const clearPending = () =>
    run(async () => {
      const reply = await bridge.invoke<{ cleared_count: number }>('clear_sucai_pending_sources', { libraryId: library.id });
      await sucai.adopt(reply);
      setDialog(null);
      showNotice(`已清除 ${reply.cleared_count} 个待整理素材。`);
    });

  const deleteLibrary = () =>
    run(async () => {
      const reply = await bridge.invoke('delete_sucai_library', { libraryId: library.id });
      if (readStored(DEFAULT_LIBRARY_KEY) === library.id) storeSelection(DEFAULT_LIBRARY_KEY, null);
      await sucai.adopt(reply);
      setDialog(null);
      showNotice(`已删除素材库：${library.name}`);
      // A folder another library or material still names was kept.
      const warnings = replyWarnings(reply);
      if (warnings) showSucaiMessage(warnings);
      onDeleted();
    });

  const confirmDialog = (title: string, text: string, label: string, busyLabel: string, action: () => void) => (
    <Modal
      title={title}
      onClose={busy ? undefined : () => setDialog(null)}
      actions={
        <>
          <button type="button" className="button" disabled={busy} onClick={() => setDialog(null)}>
            取消
          </button>
          <button type="button" className="button danger" disabled={busy} onClick={action}>
            {busy ? busyLabel : label}
          </button>
        </>
      }
    >
      <p>{text}</p>
    </Modal>
  );

  return (
    <section className="card sucai-library" data-library={library.id}>
      <div className="card-header">
        <div className="sucai-actions">
          <button type="button" className="button" onClick={onBack}>
            返回素材库
          </button>
          <div>
            <div className="row-title">
              <h2>{library.name}</h2>
              <span className="pill">{libraryStateText(library)}</span>
            </div>
            <p className="path-text">{library.root_path}</p>
          </div>
        </div>
        <div className="sucai-actions">
          <button type="button" className="button" onClick={() => void sucai.refresh()}>
            刷新素材库
          </button>
          <button type="button" className="button" onClick={() => setDialog('guide')}>
            使用指南
          </button>
        </div>
      </div>
      <div className="card-body">
        <div className="sucai-figures">
          <span className="sucai-figure">
            待整理 {count(waiting)}
            {waiting > 0 ? (
              <button type="button" className="link-button" onClick={() => setDialog('clear')}>
                清除
              </button>
            ) : null}
          </span>
          <span className="sucai-figure">已整理 {count(library.material_count)}</span>
          <span className="sucai-figure">
            可匹配 {count(library.embedded_count)} / {count(library.analyzed_count)}
          </span>
        </div>
        <div className="sucai-actions">
          <button type="button" className="button primary" onClick={() => setDialog('add')}>
            添加素材
          </button>
          <button
            type="button"
            className="button"
            disabled={library.material_count === 0 && waiting === 0}
            onClick={() => setDialog('analysis')}
          >
            开始分析
          </button>
          <div
            className="sucai-more"
            ref={more}
            onMouseEnter={() => setMoreOpen(true)}
            onMouseLeave={() => setMoreOpen(false)}
            onBlur={(event) => {
              if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setMoreOpen(false);
            }}
            onKeyDown={(event) => {
              if (event.key === 'Escape') setMoreOpen(false);
            }}
          >
            <button type="button" className="button" aria-expanded={moreOpen} onClick={() => setMoreOpen(true)}>
              更多
            </button>
            {moreOpen ? (
              <ContextMenu className="sucai-menu" within={more} onClose={() => setMoreOpen(false)}>
                <button
                  type="button"
                  role="menuitem"
                  className="button"
                  disabled={indexing}
                  onClick={() => {
                    setMoreOpen(false);
                    setDialog('index');
                  }}
                >
                  {indexing ? '索引处理中…' : indexLabel}
                </button>
                <button
                  type="button"
                  role="menuitem"
                  className="button"
                  disabled={library.material_count === 0}
                  onClick={() => {
                    setMoreOpen(false);
                    setThumbnailRequest((n) => n + 1);
                  }}
                >
                  补全缩略图
                </button>
                <button type="button" role="menuitem" className="button danger" onClick={() => setDialog('delete')}>
                  删除此素材库
                </button>
              </ContextMenu>
            ) : null}
          </div>
        </div>
        <MaterialBrowser
          library={library}
          libraries={sucai.status?.libraries ?? []}
          visible
          refreshKey={library}
          thumbnailRequest={thumbnailRequest}
          onChanged={(reply) => sucai.adopt(reply)}
        />
      </div>

      {dialog === 'add' ? (
        <Modal
          title="添加素材"
          subtitle={`当前素材库：${library.name}`}
          closeLabel="关闭素材库面板"
          onClose={busy ? undefined : () => setDialog(null)}
          actions={
            <button type="button" className="button primary" disabled={busy} onClick={() => void importSources()}>
              {busy ? '添加中...' : '添加素材'}
            </button>
          }
        >
          <p>素材会先登记到待整理列表，处理完成后才保存到正式素材库。</p>
          <div className="sucai-drop" data-testid="sucai-drop">
            把文件或文件夹拖到这里
            <div className="sucai-actions">
              <button type="button" className="button" onClick={() => void pick(false)}>
                选择文件
              </button>
              <button type="button" className="button" onClick={() => void pick(true)}>
                选择文件夹
              </button>
            </div>
          </div>
          <label className="sucai-field">
            <span>素材来源路径</span>
            <textarea className="text-input"
              rows={5}
              value={sources}
              placeholder="等待拖入目录..."
              onChange={(event) => setSources(event.target.value)}
            />
          </label>
          {hint ? <p className="sucai-hint">{hint}</p> : null}
        </Modal>
      ) : null}
      {dialog === 'result' ? (
        <Modal
          title="开始整理"
          subtitle={
            `已添加 ${result.imported} 个待整理素材` +
            (result.skipped > 0 ? `，跳过 ${result.skipped} 个重复或无效素材。` : '。')
          }
          closeLabel="关闭素材库面板"
          onClose={() => setDialog(null)}
          actions={
            <>
              <button
                type="button"
                className="button"
                onClick={() => {
                  setDialog('add');
                  showHint('上一批素材已添加，可以继续选择下一批。');
                }}
              >
                继续添加素材
              </button>
              <button type="button" className="button primary" disabled={busy} onClick={() => void copyAndClose()}>
                复制提示词
              </button>
            </>
          }
        >
          <h3>继续添加，或发送给 Agent</h3>
          <p>可以继续分批添加素材；全部添加完成后，再复制提示词发送给 Agent 开始整理。</p>
        </Modal>
      ) : null}
      {dialog === 'analysis' ? (
        <Modal
          title="开始分析"
          closeLabel="关闭素材库面板"
          onClose={() => setDialog(null)}
          actions={
            <button type="button" className="button primary" disabled={busy} onClick={() => void copyAndClose()}>
              复制提示词
            </button>
          }
        >
          <p>复制提示词发送给 Agent，完成当前素材库还没有处理的素材。</p>
        </Modal>
      ) : null}
      {dialog === 'index' ? (
        <Modal
          title={indexLabel}
          closeLabel="关闭素材库面板"
          onClose={indexing ? undefined : () => setDialog(null)}
          actions={
            <button type="button" className="button primary" disabled={indexing || analysed === 0} onClick={() => void buildIndex()}>
              {indexing ? '处理中' : '开始更新'}
            </button>
          }
        >
          <p>{analysed > 0 ? '为已整理好的素材生成智能索引，方便后续匹配使用。' : '当前还没有已整理素材，请先添加素材并开始整理。'}</p>
        </Modal>
      ) : null}
      {dialog === 'guide' ? (
        <Modal title="使用指南" subtitle="素材库怎么用" closeLabel="关闭素材库面板" onClose={() => setDialog(null)}>
          <GuideStep title="创建素材库" text="创建素材库和进入素材详情页。" />
          <GuideStep title="添加素材" text="进入某个素材库后，拖入素材进行添加。" />
          <GuideStep title="分析素材" text="对添加的素材进行分析和处理。" />
        </Modal>
      ) : null}
      {dialog === 'clear'
        ? confirmDialog(
            '清除待整理素材？',
            `将移除“${library.name}”中 ${waiting} 个待整理素材记录， 不会删除已经整理的素材，也不会删除电脑上的原始文件。`,
            '确认清除',
            '清除中',
            () => void clearPending(),
          )
        : null}
      {dialog === 'delete'
        ? confirmDialog(
            '删除素材库？',
            `确定删除“${library.name}”吗？会删除客户端中的素材库记录；如果素材文件在客户端素材库目录中，也会一并删除。不会删除用户原始素材目录。`,
            '确认删除',
            '删除中',
            () => void deleteLibrary(),
          )
        : null}
    </section>
  );
}

function GuideStep({ title, text }: { title: string; text: ReactNode }) {
  return (
    <div className="sucai-guide-step">
      <h3>{title}</h3>
      <p>{text}</p>
    </div>
  );
}
