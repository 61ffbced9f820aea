import { useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { useNotices } from '../../state/notices';
import {
  materialDescription,
  materialKeywords,
  materialStatusText,
  materialTooltip,
  replyWarnings,
  runBatch,
  type SucaiMaterial,
} from './model';

/** The list view of the shown page: a row click opens the material dialog. */
export function MaterialTable({
  materials,
  libraryName,
  selected,
  onSelect,
  onOpen,
}: {
  materials: readonly SucaiMaterial[];
  libraryName?: string;
  selected: readonly string[];
  onSelect: (ids: string[]) => void;
  onOpen: (material: SucaiMaterial) => void;
}) {
  if (materials.length === 0) return <p className="sucai-empty-line">当前没有可展示的素材。</p>;
  const all = materials.every((m) => selected.includes(m.id));
  const toggle = (id: string) => onSelect(selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id]);
  return (
    <table className="sucai-table">
      <thead>
        <tr>
          <th>
            <input
              type="checkbox"
              aria-label="选择当前页素材"
              checked={all}
              onChange={() => onSelect(all ? [] : materials.map((m) => m.id))}
            />
          </th>
          <th>文件</th>
          <th>描述</th>
          <th>标签</th>
          <th>状态</th>
        </tr>
      </thead>
      <tbody>
        {materials.map((m) => {
          const tip = materialTooltip(m, libraryName);
          const name = m.file_name || m.id;
          return (
            <tr key={m.id} data-material={m.id} onClick={() => onOpen(m)}>
              <td title={tip} onClick={(event) => event.stopPropagation()}>
                <input type="checkbox" aria-label={`选择 ${name}`} checked={selected.includes(m.id)} onChange={() => toggle(m.id)} />
              </td>
              <td title={tip}>{name}</td>
              <td title={tip}>{materialDescription(m)}</td>
              <td title={tip}>{materialKeywords(m).join('、')}</td>
              <td title={tip}>{materialStatusText(m)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

type BatchKind = 'reset' | 'delete';

const BATCH = {
  reset: {
    title: '批量重新分析素材？',
    text: (n: number) => `确定将选中的 ${n} 个素材改为待分析吗？下次发送给 Agent 时会重新处理。`,
    label: '确认重新分析',
  },
  delete: {
    title: '批量删除素材？',
    text: (n: number) => `确定删除选中的 ${n} 个素材吗？会删除正式素材记录和素材库中的复制文件，不会删除你的原始素材。`,
    label: '确认删除',
  },
} as const;

interface BatchDeletion {
  deleted?: string[];
  failed?: { material_id: string; error: string }[];
}

/** "已选择 n 个" with the batch re-analysis and deletion of the selected materials. */
export function SelectionBar({
  selected,
  onDone,
}: {
  selected: readonly string[];
  /** After a run: the selection is cleared and the status read again. */
  onDone: () => void | Promise<void>;
}) {
  const bridge = useBridge();
  const { showNotice, showSucaiMessage } = useNotices();
  const [asking, setAsking] = useState<BatchKind | null>(null);
  const [busy, setBusy] = useState(false);
  if (selected.length === 0) return null;

  const run = async (kind: BatchKind) => {
    setBusy(true);
    let ok = 0;
    let failed: number;
    if (kind === 'reset') {
      ({ ok, failed } = await runBatch([...selected], (id) => bridge.invoke('reset_sucai_material_analysis', { materialId: id })));
    } else {
      // One call and one transaction for the whole selection; a refused
      // material is counted and the others are deleted.
      try {
        const reply = await bridge.invoke<BatchDeletion>('delete_sucai_materials', { materialIds: [...selected] });
        ok = reply.deleted?.length ?? 0;
        failed = reply.failed?.length ?? 0;
        const warnings = replyWarnings(reply);
        if (warnings) showSucaiMessage(warnings);
      } catch {
        failed = selected.length;
      }
    }
    await onDone();
    setBusy(false);
    setAsking(null);
    showNotice(`批量处理完成：成功 ${ok} 个，失败 ${failed} 个。`);
  };

  const batch = asking ? BATCH[asking] : null;
  return (
    <div className="sucai-selection-bar" role="region" aria-label="已选素材">
      <span>已选择 {selected.length} 个</span>
      <button type="button" className="button" onClick={() => setAsking('reset')}>
        重新分析
      </button>
      <button type="button" className="button danger" onClick={() => setAsking('delete')}>
        删除
      </button>
      {asking && batch ? (
        <Modal
          title={batch.title}
          onClose={busy ? undefined : () => setAsking(null)}
          actions={
            <>
              <button type="button" className="button" disabled={busy} onClick={() => setAsking(null)}>
                取消
              </button>
              <button type="button" className="button danger" disabled={busy} onClick={() => void run(asking)}>
                {busy ? '处理中' : batch.label}
              </button>
            </>
          }
        >
          <p>{batch.text(selected.length)}</p>
        </Modal>
      ) : null}
    </div>
  );
}
