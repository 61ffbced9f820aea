import { useCallback, useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { useNotices } from '../../state/notices';
import { materialKeywords, replyWarnings, splitKeywords, type SucaiMaterial } from './model';
import { useHint } from './useHint';
import { mediaSrc } from '../../bridge/media';

export interface MaterialActions {
  /** Each answers whether the change was made; a failure is already shown as the library message. */
  save(material: SucaiMaterial, summary: string, keywords: string[]): Promise<boolean>;
  reset(material: SucaiMaterial): Promise<boolean>;
  remove(material: SucaiMaterial): Promise<boolean>;
}

/** Editing, re-analysing and deleting one material; the reply's status goes to `onChanged`. */
export function useMaterialActions(onChanged?: (reply: unknown) => void | Promise<void>): MaterialActions {
  const bridge = useBridge();
  const { showNotice, showSucaiMessage } = useNotices();
  const attempt = useCallback(
    async (command: string, args: Record<string, unknown>, notice: string) => {
      try {
        const reply = await bridge.invoke(command, args);
        await onChanged?.(reply);
        showNotice(notice);
        const warnings = replyWarnings(reply);
        if (warnings) showSucaiMessage(warnings);
        return true;
      } catch (err) {
        showSucaiMessage(err);
        return false;
      }
    },
    [bridge, onChanged, showSucaiMessage, showNotice],
  );
  return {
    save: (m, summary, keywords) =>
      attempt(
        'update_sucai_material',
        { materialId: m.id, summary, keywords, qualityScore: m.quality_score ?? null },
        '素材修改已保存，后续需要重新更新索引。',
      ),
    reset: (m) => attempt('reset_sucai_material_analysis', { materialId: m.id }, '素材已改为待分析，可重新发送给 Agent 处理。'),
    remove: (m) => attempt('delete_sucai_material', { materialId: m.id }, `已删除素材：${m.file_name || m.id}`),
  };
}

type Busy = '' | 'save' | 'reset' | 'delete';

/** "素材详情": the user's corrections of a material, a new analysis, or its removal. */
export function MaterialDialog({
  material,
  actions,
  onClose,
  onDeleted,
}: {
  material: SucaiMaterial;
  actions: MaterialActions;
  onClose: () => void;
  onDeleted?: () => void;
}) {
  const bridge = useBridge();
  const [summary, setSummary] = useState(material.summary ?? '');
  const [keywords, setKeywords] = useState(() => materialKeywords(material).join('、'));
  const [busy, setBusy] = useState<Busy>('');
  const [confirm, setConfirm] = useState<'' | 'reset' | 'delete'>('');
  const [hint, showHint] = useHint();
  const src = material.path ? (mediaSrc(material.path, bridge.convertFileSrc) ?? '') : '';

  const run = async (what: Exclude<Busy, ''>, work: () => Promise<boolean>) => {
    setBusy(what);
    const done = await work();
    setBusy('');
    if (done) {
      if (what === 'delete') onDeleted?.();
      onClose();
    }
  };
  const save = () => {
    const text = summary.trim();
    if (!text) {
      showHint('请先填写素材描述。');
      return;
    }
    void run('save', () => actions.save(material, text, splitKeywords(keywords)));
  };

  const confirmation =
    confirm === 'reset'
      ? {
          title: '重新分析这个素材？',
          text: '会清空当前描述、标签、片段和向量，把它改为待分析。下次发送给 Agent 时会重新处理。',
          label: '确认重新分析',
          busyLabel: '处理中',
          action: () => run('reset', () => actions.reset(material)),
        }
      : confirm === 'delete'
        ? {
            title: '删除这个素材？',
            text: '会永久删除素材库中的本地文件及其记录；素材库外的原始来源文件不受影响。',
            label: '确认删除',
            busyLabel: '删除中',
            action: () => run('delete', () => actions.remove(material)),
          }
        : null;

  return (
    <>
      <Modal
        title="素材详情"
        closeLabel="关闭素材详情"
        className="sucai-material-dialog"
        onClose={busy || confirm ? undefined : onClose}
        unsaved={summary !== (material.summary ?? '') || keywords !== materialKeywords(material).join('、')}
        actions={
          <>
            <button type="button" className="button danger" disabled={Boolean(busy)} onClick={() => setConfirm('delete')}>
              删除素材
            </button>
            <button type="button" className="button" disabled={Boolean(busy)} onClick={() => setConfirm('reset')}>
              重新分析
            </button>
            <button type="button" className="button primary" disabled={Boolean(busy)} onClick={save}>
              {busy === 'save' ? '保存中' : '保存修改'}
            </button>
          </>
        }
      >
        <p>文件名称：{material.file_name}</p>
        <p>原始文件：{material.original_file_name || '未记录'}</p>
        <div className="sucai-material-media">
          {!src ? (
            <p>没有可预览的素材文件</p>
          ) : material.type === 'video' ? (
            <video src={src} controls aria-label={`素材视频 ${material.file_name}`} />
          ) : (
            <img src={src} alt={material.file_name} />
          )}
        </div>
        <label className="sucai-field">
          <span>描述</span>
          <textarea className="text-input" rows={3} value={summary} placeholder="写一句话描述这个素材" onChange={(e) => setSummary(e.target.value)} />
        </label>
        <label className="sucai-field">
          <span>标签</span>
          <textarea className="text-input"
            rows={2}
            value={keywords}
            placeholder="多个标签可用逗号、顿号或换行分隔"
            onChange={(e) => setKeywords(e.target.value)}
          />
        </label>
        {hint ? <p className="sucai-hint">{hint}</p> : null}
      </Modal>
      {confirmation ? (
        <Modal
          title={confirmation.title}
          onClose={busy ? undefined : () => setConfirm('')}
          actions={
            <>
              <button type="button" className="button" disabled={Boolean(busy)} onClick={() => setConfirm('')}>
                取消
              </button>
              <button
                type="button"
                className="button danger"
                disabled={Boolean(busy)}
                onClick={() => void confirmation.action().finally(() => setConfirm(''))}
              >
                {busy ? confirmation.busyLabel : confirmation.label}
              </button>
            </>
          }
        >
          <p>{confirmation.text}</p>
        </Modal>
      ) : null}
    </>
  );
}
