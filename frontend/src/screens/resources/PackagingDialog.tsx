import { useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { useTabs } from '../../components/Tabs';
import { ConfirmDelete, LibraryWarnings, PackageCardDelete, PresetImportRow, StatusToggle, UnreadableCards, useResourceLibrary } from './ResourceParts';
import { kindLabel, PACKAGING_KINDS, type PackagingKind, type PackagingLibrary } from './library';
import './resources.css';

/** The packaging resource dialog; `onLibrary` hears every library it loads. */
export function PackagingDialog({ onClose, onLibrary }: { onClose(): void; onLibrary?(library: PackagingLibrary): void }) {
  const bridge = useBridge();
  const { busy, message, run, library, candidates, show, relist, problems } = useResourceLibrary<PackagingLibrary>(
    'list_packaging_resource_library',
    'list_packaging_preset_candidates',
    onLibrary,
  );
  const [deleting, setDeleting] = useState<{ package_id: string; name: string; builtin: boolean } | null>(null);
  const unreadable = problems.unreadable.map((pkg) => pkg.package_id);
  const [details, setDetails] = useState(false);
  const [tab, setTab] = useState<PackagingKind | 'all'>('all');
  const kindTabs = [{ kind: 'all' as const, label: '全部' }, ...PACKAGING_KINDS];
  const tabs = useTabs(kindTabs.map((entry) => entry.kind), tab, setTab);

  const packages = library?.packages ?? [];
  const enabled = packages.filter((pkg) => pkg.enabled);
  const shown = enabled.flatMap((pkg) =>
    pkg.resources.filter((resource) => tab === 'all' || resource.kind === tab).map((resource) => ({ pkg, resource })),
  );
  // The switches keep the message line: it reports the last import or delete.
  const toggle = (command: string, args: Record<string, unknown>) =>
    void run(async () => show(await bridge.invoke<PackagingLibrary>(command, args)), { keepMessage: true });

  return (
    <>
      <Modal
        title="音效花字包装"
        subtitle="这里只负责导入、解析和管理资源；实际剪辑使用规则后续单独设置。"
        closeLabel="关闭音效花字包装"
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
              show(await bridge.invoke<PackagingLibrary>('import_packaging_resource_preset', { presetDir }));
              return '包装资源已解析并保存到用户数据目录。';
            })
          }
        />
        {message ? <p className="resource-message">{message}</p> : null}
        <LibraryWarnings warnings={problems.warnings} />
        <div className="resource-cards">
          {packages.map((pkg) => (
            <section className="resource-card" key={pkg.package_id} aria-label={pkg.name}>
              <header>
                <strong>{pkg.name}</strong>
                <span className="resource-meta">{pkg.source_type === 'builtin' ? '软件默认' : '用户自定义'}</span>
                <StatusToggle
                  enabled={pkg.enabled}
                  disabled={busy}
                  label={`${pkg.name} ${pkg.enabled ? '已启用' : '已停用'}`}
                  onToggle={() => toggle('set_packaging_resource_package_enabled', { packageId: pkg.package_id, enabled: !pkg.enabled })}
                />
                <PackageCardDelete
                  pkg={pkg}
                  unreadable={unreadable.includes(pkg.package_id)}
                  title="删除这个用户资源包"
                  busy={busy}
                  onDelete={setDeleting}
                />
              </header>
              <div className="resource-counts">
                {PACKAGING_KINDS.map(({ kind, label }) => (
                  <span key={kind}>
                    {label} {pkg.counts?.[kind] ?? 0}
                  </span>
                ))}
              </div>
            </section>
          ))}
          <UnreadableCards
            unreadable={problems.unreadable}
            listed={packages.map((pkg) => pkg.package_id)}
            busy={busy}
            onDelete={(pkg) => setDeleting({ package_id: pkg.package_id, name: pkg.name, builtin: pkg.package_id.startsWith('packaging:builtin:') })}
          />
        </div>
        <button className="button" type="button" onClick={() => setDetails((open) => !open)}>
          {details ? '收起资源明细' : '展开资源明细'}
        </button>
        {details ? (
          <div className="resource-details">
            <div className="resource-tabs" aria-label="资源类型" {...tabs.listProps}>
              {kindTabs.map(({ kind, label }) => (
                <button className="button" type="button" key={kind} {...tabs.tabProps(kind)}>
                  {label}
                </button>
              ))}
            </div>
            <div {...tabs.panelProps}>
              {enabled.length === 0 ? (
                <p className="resource-empty">当前没有启用的包装资源包。</p>
              ) : (
                <ul className="resource-grid">
                  {shown.map(({ pkg, resource }, index) => (
                    <li key={`${resource.resource_ref}-${index}`}>
                      <strong>{resource.name}</strong>
                      <StatusToggle
                        enabled={resource.enabled}
                        disabled={busy}
                        label={`${resource.name} ${resource.enabled ? '已启用' : '已停用'}`}
                        onToggle={() =>
                          toggle('set_packaging_resource_enabled', { resourceRef: resource.resource_ref, enabled: !resource.enabled })
                        }
                      />
                      <span className="resource-meta">
                        {pkg.name} · {kindLabel(resource.kind)}
                      </span>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </div>
        ) : null}
      </Modal>
      {deleting ? (
        <ConfirmDelete
          title={deleting.builtin ? '删除无法读取的内置包装资源？' : '删除用户包装资源？'}
          text={
            deleting.builtin
              ? `将删除“${deleting.name}”无法读取的副本，之后会从安装包重新复制。`
              : `将删除“${deleting.name}”及其解析出的全部资源记录，不会删除剪映中的原个人预设。`
          }
          busy={busy}
          onCancel={() => setDeleting(null)}
          onConfirm={() =>
            void run(async () => {
              show(await bridge.invoke<PackagingLibrary>('delete_packaging_resource_package', { packageId: deleting.package_id }));
              await relist();
              return `已删除：${deleting.name}`;
            }).then(() => setDeleting(null))
          }
        />
      ) : null}
    </>
  );
}
