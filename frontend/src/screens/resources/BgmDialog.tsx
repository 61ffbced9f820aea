import { useEffect, useRef, useState } from 'react';
import { copyText } from '../../bridge/clipboard';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { ConfirmDelete, LibraryWarnings, PackageCardDelete, PresetImportRow, StatusToggle, UnreadableCards, useDialogWork, useResourceLibrary } from './ResourceParts';
import { droppedPaths, formatPlayTime, type BgmItem, type BgmLibrary } from './library';
import './resources.css';
import { mediaSrc } from '../../bridge/media';

/** The music library dialog; `onLibrary` hears every library it loads. */
export function BgmDialog({ onClose, onLibrary }: { onClose(): void; onLibrary?(library: BgmLibrary): void }) {
  const bridge = useBridge();
  const { busy, message, run, library, candidates, show, relist, problems } = useResourceLibrary<BgmLibrary>(
    'list_user_bgm_library',
    'list_bgm_preset_candidates',
    onLibrary,
  );
  const [deleting, setDeleting] = useState<{ package_id: string; name: string; builtin: boolean } | null>(null);
  const unreadable = problems.unreadable.map((pkg) => pkg.package_id);
  const [localOpen, setLocalOpen] = useState(false);

  const packages = library?.resource_packages ?? [];
  const items = library?.items ?? [];
  const resourceCount = packages.reduce((sum, pkg) => sum + pkg.resources.length, 0);

  return (
    <>
      <Modal
        title="BGM 背景音乐"
        subtitle="这里只负责导入、解析和管理音乐；实际剪辑使用规则后续统一设置。"
        closeLabel="关闭 BGM 背景音乐"
        onClose={onClose}
        className="resource-dialog"
        actions={
          <button type="button" className="button primary" onClick={onClose}>
            完成
          </button>
        }
      >
        <PresetImportRow
          candidates={candidates}
          busy={busy}
          onImport={(presetDir) =>
            void run(async () => {
              show(await bridge.invoke<BgmLibrary>('import_bgm_resource_preset', { presetDir }));
              return '剪映 BGM 资源已解析并写入索引；暂未接入实际剪辑使用。';
            })
          }
        />
        <button className="button" type="button" onClick={() => setLocalOpen(true)}>
          添加本地 MP3{items.length > 0 ? ` ${items.length} 首` : ''}
        </button>
        <div className="resource-summary">
          <span>剪映资源 {resourceCount} 首</span>
          <span>本地音乐 {items.length} 首</span>
        </div>
        {message ? <p className="resource-message">{message}</p> : null}
        <LibraryWarnings warnings={problems.warnings} />
        {packages.length === 0 && problems.unreadable.length === 0 && !busy ? (
          <p className="resource-empty">还没有剪映 BGM 资源，可选择包含音乐的组合预设进行解析。</p>
        ) : null}
        <div className="resource-cards">
          {packages.map((pkg) => (
            <section className="resource-card" key={pkg.package_id} aria-label={pkg.name}>
              <header>
                <strong>{pkg.name}</strong>
                <span className="resource-meta">
                  {pkg.source_type === 'builtin' ? '软件默认' : '用户自定义'} · {pkg.resources.length} 首
                </span>
                <StatusToggle
                  enabled={pkg.enabled}
                  disabled={busy}
                  label={`${pkg.name} ${pkg.enabled ? '已启用' : '已停用'}`}
                  onToggle={() =>
                    void run(async () =>
                      show(
                        await bridge.invoke<BgmLibrary>('set_bgm_resource_package_enabled', {
                          packageId: pkg.package_id,
                          enabled: !pkg.enabled,
                        }),
                      ),
                    )
                  }
                />
                <PackageCardDelete
                  pkg={pkg}
                  unreadable={unreadable.includes(pkg.package_id)}
                  title="删除这个 BGM 资源索引"
                  busy={busy}
                  onDelete={setDeleting}
                />
              </header>
              <ul className="resource-names">
                {pkg.resources.map((resource, index) => (
                  <li key={`${resource.bgm_ref}-${index}`}>{resource.name}</li>
                ))}
              </ul>
            </section>
          ))}
          <UnreadableCards
            unreadable={problems.unreadable}
            listed={packages.map((pkg) => pkg.package_id)}
            busy={busy}
            onDelete={(pkg) => setDeleting({ package_id: pkg.package_id, name: pkg.name, builtin: pkg.package_id.startsWith('bgm:builtin:') })}
          />
        </div>
      </Modal>
      {deleting ? (
        <ConfirmDelete
          title={deleting.builtin ? '删除无法读取的内置音乐？' : '删除这个 BGM 资源索引？'}
          text={
            deleting.builtin
              ? `将删除“${deleting.name}”无法读取的副本，之后会从安装包重新复制。`
              : `将移除“${deleting.name}”的解析记录，不会删除剪映中的原个人预设。`
          }
          busy={busy}
          onCancel={() => setDeleting(null)}
          onConfirm={() =>
            void run(async () => {
              show(await bridge.invoke<BgmLibrary>('delete_bgm_resource_package', { packageId: deleting.package_id }));
              await relist();
              return `已删除资源索引：${deleting.name}`;
            }).then(() => setDeleting(null))
          }
        />
      ) : null}
      {localOpen && library ? (
        <LocalBgmDialog library={library} onLibrary={show} onClose={() => setLocalOpen(false)} />
      ) : null}
    </>
  );
}

function LocalBgmDialog({
  library,
  onLibrary,
  onClose,
}: {
  library: BgmLibrary;
  onLibrary(library: BgmLibrary): void;
  onClose(): void;
}) {
  const bridge = useBridge();
  const { busy, message, setMessage, run } = useDialogWork();
  const [dragging, setDragging] = useState(false);
  const [deleting, setDeleting] = useState<BgmItem | null>(null);

  const importPaths = (paths: string[]) => {
    if (paths.length === 0) return;
    void run(async () => {
      onLibrary(await bridge.invoke<BgmLibrary>('import_user_bgm_files', { paths }));
      return 'BGM 已保存到用户数据目录。';
    });
  };
  const importRef = useRef(importPaths);
  importRef.current = importPaths;

  // The window's drag and drop, while this dialog is open: files dropped
  // anywhere on it are imported.
  useEffect(() => {
    const over = (event: DragEvent) => {
      event.preventDefault();
      setDragging(true);
    };
    const leave = (event: DragEvent) => {
      event.preventDefault();
      setDragging(false);
    };
    const drop = (event: DragEvent) => {
      event.preventDefault();
      setDragging(false);
      importRef.current(droppedPaths(event.dataTransfer));
    };
    window.addEventListener('dragenter', over);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', over);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, []);

  const pick = async () => {
    const paths = await bridge.dialog.open({
      multiple: true,
      filters: [{ name: '背景音乐', extensions: ['mp3', 'wav', 'm4a', 'aac'] }],
    });
    if (paths) importPaths(paths);
  };

  const copyName = async (item: BgmItem) => {
    try {
      await copyText(item.name);
      setMessage(`已复制：${item.name}`);
    } catch {
      setMessage('复制失败，请手动选择文件名。');
    }
  };

  return (
    <>
      <Modal
        title="本地 MP3"
        subtitle="拖入用户自己的音乐并保存到 Tarvo 用户数据中。"
        closeLabel="关闭本地 BGM 管理"
        onClose={onClose}
        className="resource-dialog"
        actions={
          <button type="button" className="button primary" onClick={onClose}>
            完成
          </button>
        }
      >
        <button
          type="button"
          className={dragging ? 'resource-drop active' : 'resource-drop'}
          disabled={busy}
          onClick={() => void pick()}
        >
          <strong>{busy ? '正在处理音乐…' : '把音乐拖到这里'}</strong>
          <span>也可以点击选择 MP3、WAV、M4A 或 AAC</span>
        </button>
        {message ? <p className="resource-message">{message}</p> : null}
        {library.items.length === 0 && !busy ? <p className="resource-empty">还没有本地 BGM，拖入音乐即可自动保存。</p> : null}
        <ul className="resource-music-list">
          {library.items.map((item) => (
            <li key={item.bgm_id}>
              <button className="button" type="button" title="复制文件名" aria-label={`复制 ${item.name}`} onClick={() => void copyName(item)}>
                复制
              </button>
              <span className="resource-music-name">{item.name}</span>
              <MiniPlayer name={item.name} src={(mediaSrc(item.file_path, bridge.convertFileSrc) ?? '')} />
              <button className="button" type="button" title="删除这首 BGM" aria-label={`删除 ${item.name}`} disabled={busy} onClick={() => setDeleting(item)}>
                删除
              </button>
            </li>
          ))}
        </ul>
      </Modal>
      {deleting ? (
        <ConfirmDelete
          title="删除这首 BGM？"
          text={`将从用户 BGM 库和本地托管目录中删除“${deleting.name}”。`}
          busy={busy}
          onCancel={() => setDeleting(null)}
          onConfirm={() =>
            void run(async () => onLibrary(await bridge.invoke<BgmLibrary>('delete_user_bgm', { bgmId: deleting.bgm_id }))).then(() =>
              setDeleting(null),
            )
          }
        />
      ) : null}
    </>
  );
}

function MiniPlayer({ name, src }: { name: string; src: string }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(Number.NaN);
  const toggle = () => {
    const element = audio.current;
    if (!element) return;
    if (element.paused) void element.play().catch(() => setPlaying(false));
    else element.pause();
  };
  return (
    <span className="resource-player">
      <audio
        ref={audio}
        src={src}
        preload="metadata"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={(event) => setPosition(event.currentTarget.currentTime)}
        onLoadedMetadata={(event) => setDuration(event.currentTarget.duration)}
      />
      <button className="button" type="button" aria-label={`${playing ? '暂停' : '播放'} ${name}`} onClick={toggle}>
        {playing ? '暂停' : '播放'}
      </button>
      <span className="resource-time">
        {formatPlayTime(position)} / {formatPlayTime(duration)}
      </span>
    </span>
  );
}
