import { useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { Switch } from '../../components/Switch';
import { errorText } from '../../api/errors';
import { useNotices } from '../../state/notices';
import { count, readMatchingPolicy, saveMatchingPolicy, type MatchingPolicy, type SucaiStorageStatus } from './model';
import type { SucaiState } from './useSucai';

interface MoveResult {
  moved?: number;
  warnings?: string[];
  storage?: SucaiStorageStatus;
}

export function SucaiSettingsTab({ sucai }: { sucai: SucaiState }) {
  const bridge = useBridge();
  const { showNotice, showSucaiMessage } = useNotices();
  const [chosen, setChosen] = useState('');
  const [moving, setMoving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [confirmError, setConfirmError] = useState('');
  const [hint, setHint] = useState('');
  const [resultOpen, setResultOpen] = useState(false);
  const [policyOpen, setPolicyOpen] = useState(false);
  const [policy, setPolicy] = useState<MatchingPolicy>(readMatchingPolicy);
  const storage = sucai.storage;
  const hasMaterials = (storage?.material_count ?? 0) > 0;

  const choose = async () => {
    try {
      const paths = await bridge.dialog.open({ directory: true, title: '选择新的保存目录' });
      if (paths?.[0]) setChosen(paths[0]);
    } catch (err) {
      showSucaiMessage(err);
    }
  };

  const move = async () => {
    const dir = chosen.trim();
    if (!dir) {
      setHint('请先选择新的保存目录。');
      return;
    }
    setMoving(true);
    setConfirmError('');
    try {
      const reply = await bridge.invoke<MoveResult>('update_sucai_storage_dir', { newBaseDir: dir });
      if (reply.storage) sucai.setStorage(reply.storage);
      await sucai.adopt(reply);
      const warnings = reply.warnings ?? [];
      if (warnings.length > 0) showNotice(`素材库保存目录已更新，有 ${warnings.length} 条提醒，可检查原目录。`);
      else if ((reply.moved ?? 0) > 0) showNotice('素材库保存目录已更新，已有素材已复制到新目录。');
      else showNotice('素材库保存目录已更新。');
      setConfirming(false);
      setChosen('');
      if (hasMaterials) setResultOpen(true);
    } catch (err) {
      setConfirmError(errorText(err) || '保存目录没有更新，请检查后重试。');
      showSucaiMessage(err);
      await sucai.refresh();
    } finally {
      setMoving(false);
    }
  };

  const start = () => {
    if (!chosen.trim()) {
      setHint('请先选择新的保存目录。');
      return;
    }
    if (hasMaterials) {
      setConfirmError('');
      setConfirming(true);
    } else {
      void move();
    }
  };

  const openFolder = () => {
    if (!storage?.library_base_dir) {
      showSucaiMessage('还没有检测到素材库保存目录。');
      return;
    }
    bridge.invoke('open_local_folder', { path: storage.library_base_dir }).catch(showSucaiMessage);
  };

  const updatePolicy = (change: Partial<MatchingPolicy>) => {
    const next = { ...policy, ...change };
    setPolicy(next);
    saveMatchingPolicy(next);
  };

  return (
    <>
      <section className="card">
        <div className="card-header">
          <div>
            <h2>当前保存目录</h2>
            <p className="path-text" data-testid="sucai-base-dir">
              {storage?.library_base_dir || '未设置'}
            </p>
          </div>
          <button type="button" className="button" onClick={() => void choose()}>
            更换目录
          </button>
        </div>
        {chosen ? (
          <div className="card-body">
            <p>
              新保存目录 <span className="path-text">{chosen}</span>
            </p>
            <button type="button" className="button primary" disabled={moving || !chosen} onClick={start}>
              {moving ? '保存中...' : hasMaterials ? '开始更换目录' : '保存目录'}
            </button>
          </div>
        ) : null}
        {hint ? <p className="sucai-hint">{hint}</p> : null}
      </section>
      <section className="card">
        <div className="card-header">
          <div>
            <h2>已有素材</h2>
            <p>
              {count(storage?.library_count)} 个素材库 / {count(storage?.material_count)} 个素材
            </p>
          </div>
          <button type="button" className="button" onClick={openFolder}>
            打开目录
          </button>
        </div>
      </section>
      <section className="card">
        <div className="card-header">
          <div>
            <div className="row-title">
              <h2>素材去重</h2>
              <span className={policy.enabled ? 'pill on' : 'pill'}>{policy.enabled ? '已开启' : '已关闭'}</span>
            </div>
            <p>{policy.enabled ? '已开启，批量生成时减少重复使用相同画面。' : '已关闭，按最佳匹配结果选择素材。'}</p>
          </div>
          <button type="button" className="button" onClick={() => setPolicyOpen(true)}>
            设置
          </button>
        </div>
      </section>

      {confirming ? (
        <Modal
          title="确认更换保存目录？"
          onClose={moving ? undefined : () => setConfirming(false)}
          actions={
            <>
              <button type="button" className="button" disabled={moving} onClick={() => setConfirming(false)}>
                取消
              </button>
              <button type="button" className="button primary" disabled={moving} onClick={() => void move()}>
                {moving ? '处理中' : '确认移动'}
              </button>
            </>
          }
        >
          <p>素材会复制到新的空目录，数据库会同步更新。旧目录中的素材不会自动删除，你可以手动处理。</p>
          {confirmError ? <p className="sucai-error">{confirmError}</p> : null}
        </Modal>
      ) : null}
      {resultOpen ? (
        <Modal
          title="保存目录已更新"
          onClose={() => setResultOpen(false)}
          actions={
            <button type="button" className="button primary" onClick={() => setResultOpen(false)}>
              知道了
            </button>
          }
        >
          <p>素材库已复制到新的保存目录，数据库路径已同步更新。</p>
        </Modal>
      ) : null}
      {policyOpen ? (
        <PolicyDialog policy={policy} onChange={updatePolicy} onClose={() => setPolicyOpen(false)} />
      ) : null}
    </>
  );
}

function Choice<T extends string | number>({
  name,
  value,
  options,
  onChange,
}: {
  name: string;
  value: T;
  options: readonly (readonly [T, string, string?])[];
  onChange: (value: T) => void;
}) {
  return (
    <div className="option-group" role="radiogroup" aria-label={name}>
      {options.map(([option, label, detail]) => (
        <label key={String(option)} className="check-row">
          <input type="radio" name={name} checked={value === option} onChange={() => onChange(option)} />
          <span>
            {label}
            {detail ? <small> {detail}</small> : null}
          </span>
        </label>
      ))}
    </div>
  );
}

function PolicyDialog({
  policy,
  onChange,
  onClose,
}: {
  policy: MatchingPolicy;
  onChange: (change: Partial<MatchingPolicy>) => void;
  onClose: () => void;
}) {
  const bridge = useBridge();
  const { showNotice } = useNotices();
  const [clearing, setClearing] = useState(false);
  // The usage records of every library: the reuse policy starts afresh.
  const clearUsage = async () => {
    if (!window.confirm('确定清空所有素材库的使用记录吗？这不会删除素材或分析数据。')) return;
    setClearing(true);
    try {
      const reply = await bridge.invoke<{ deleted_count: number }>('clear_sucai_usage_history', { libraryId: null });
      showNotice(`已清空 ${reply.deleted_count} 条素材使用记录。`);
    } catch (err) {
      showNotice(`清空素材使用记录失败：${errorText(err)}`);
    } finally {
      setClearing(false);
    }
  };
  return (
    <Modal
      title="素材去重"
      subtitle="设置批量生成视频时如何减少重复画面。"
      closeLabel="关闭素材库面板"
      onClose={onClose}
      actions={
        <>
          <span className="sucai-footnote">清空记录不会删除素材或分析数据。</span>
          <button
            type="button"
            className="button"
            title="清空所有素材库的使用记录"
            disabled={clearing}
            onClick={() => void clearUsage()}
          >
            {clearing ? '清空中...' : '清空使用记录'}
          </button>
          <button type="button" className="button primary" onClick={onClose}>
            完成
          </button>
        </>
      }
    >
      <div className="tool-row">
        <div className="row-text">
          <div className="row-title">
            <h3>开启素材去重</h3>
            <span className={policy.enabled ? 'pill on' : 'pill'}>{policy.enabled ? '已开启' : '已关闭'}</span>
          </div>
          <p>关闭后，系统会按最佳匹配结果选择素材。</p>
        </div>
        <Switch checked={policy.enabled} label="开启素材去重" onChange={() => onChange({ enabled: !policy.enabled })} />
      </div>
      {policy.enabled ? (
        <>
          <h3>选择去重方式</h3>
          <Choice
            name="选择去重方式"
            value={policy.mode}
            onChange={(mode) => onChange({ mode })}
            options={[
              ['smart', '智能去重（推荐）', '优先使用没用过或使用较少的素材。'],
              ['recent', '最近视频不重复', '最近生成的视频用过的素材暂不再用。'],
              ['limit', '限制使用次数', '素材达到指定使用次数后自动排除。'],
            ]}
          />
          {policy.mode === 'recent' ? (
            <>
              <h3>不重复范围</h3>
              <p>在最近多少条成功生成的视频中不重复</p>
              <Choice
                name="不重复范围"
                value={policy.recent_video_count}
                onChange={(recent_video_count) => onChange({ recent_video_count })}
                options={[
                  [5, '最近 5 条视频'],
                  [10, '最近 10 条视频'],
                  [20, '最近 20 条视频'],
                ]}
              />
            </>
          ) : null}
          {policy.mode === 'limit' ? (
            <>
              <h3>最多使用次数</h3>
              <p>同一素材达到次数后自动排除</p>
              <Choice
                name="最多使用次数"
                value={policy.max_usage_count}
                onChange={(max_usage_count) => onChange({ max_usage_count })}
                options={[
                  [1, '1 次'],
                  [2, '2 次'],
                  [3, '3 次'],
                  [5, '5 次'],
                ]}
              />
            </>
          ) : null}
          <h3>素材不足时</h3>
          <Choice
            name="素材不足时"
            value={policy.fallback}
            onChange={(fallback) => onChange({ fallback })}
            options={[
              ['least_used', '使用重复次数最少的素材（推荐）'],
              ['manual', '不自动匹配，留给我手动选择'],
            ]}
          />
        </>
      ) : null}
    </Modal>
  );
}
