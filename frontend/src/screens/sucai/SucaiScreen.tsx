import { useState } from 'react';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { saveAgentContextFile } from '../../state/agentContext';
import { useNotices } from '../../state/notices';
import { readStored } from '../../state/storage';
import {
  count,
  DEFAULT_LIBRARY_KEY,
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
import { clipQuery, rememberSearch } from './browser';
import { AddMaterialsDialog } from './AddMaterialsDialog';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { GuideDialog } from './LibraryDialogs';
import { LibraryMoreMenu } from './LibraryMoreMenu';
import { MaterialBrowser, type SearchRequest } from './MaterialBrowser';
import { SucaiSettingsTab } from './SucaiSettingsTab';
import { useHint } from './useHint';
import { useMaterialIndex } from './useMaterialIndex';
import { useMaterialSources } from './useMaterialSources';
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
  const [thumbnailRequest, setThumbnailRequest] = useState(0);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ imported: number; skipped: number }>({ imported: 0, skipped: 0 });
  const waiting = library.pending_source_count || 0;
  const analysed = library.analyzed_count || 0;
  const indexLabel = analysed > (library.embedded_count || 0) ? '生成索引' : '更新索引';

  const { indexing, buildIndex } = useMaterialIndex(sucai, library, () => setDialog(null));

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

  const { sources, setSources, hint, showHint, pick } = useMaterialSources(dialog === 'add');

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
          <LibraryMoreMenu
            library={library}
            indexing={indexing}
            indexLabel={indexLabel}
            onIndex={() => setDialog('index')}
            onThumbnails={() => setThumbnailRequest((n) => n + 1)}
            onDelete={() => setDialog('delete')}
          />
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
        <AddMaterialsDialog
          library={library}
          busy={busy}
          sources={sources}
          hint={hint}
          onSources={setSources}
          onPick={(directory) => void pick(directory)}
          onImport={() => void importSources()}
          onClose={() => setDialog(null)}
        />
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
      {dialog === 'guide' ? <GuideDialog onClose={() => setDialog(null)} /> : null}
      {dialog === 'clear' ? (
        <ConfirmDialog
          title="清除待整理素材？"
          label="确认清除"
          busyLabel="清除中"
          busy={busy}
          onConfirm={() => void clearPending()}
          onClose={() => setDialog(null)}
        >
          <p>{`将移除“${library.name}”中 ${waiting} 个待整理素材记录， 不会删除已经整理的素材，也不会删除电脑上的原始文件。`}</p>
        </ConfirmDialog>
      ) : null}
      {dialog === 'delete' ? (
        <ConfirmDialog
          title="删除素材库？"
          label="确认删除"
          busyLabel="删除中"
          busy={busy}
          onConfirm={() => void deleteLibrary()}
          onClose={() => setDialog(null)}
        >
          <p>{`确定删除“${library.name}”吗？会删除客户端中的素材库记录；如果素材文件在客户端素材库目录中，也会一并删除。不会删除用户原始素材目录。`}</p>
        </ConfirmDialog>
      ) : null}
    </section>
  );
}
