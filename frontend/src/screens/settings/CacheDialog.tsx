import { useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { saveAgentContextFile } from '../../state/agentContext';
import { useNotices } from '../../state/notices';
import { OptionGroup } from './OptionGroup';
import { runAfterCacheCleared } from './cacheHooks';
import { CACHE_OPTIONS, type CacheOptions } from './cacheOptions';

export interface CacheDialogProps {
  dataRoot: string;
  refreshDataRoot(): Promise<string>;
  options: CacheOptions;
  onOptionsChange(options: CacheOptions): void;
  onClose(): void;
}

export function CacheDialog({ dataRoot, refreshDataRoot, options, onOptionsChange, onClose }: CacheDialogProps) {
  const bridge = useBridge();
  const { showError, showNotice } = useNotices();
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);
  const nothingTicked = CACHE_OPTIONS.every((option) => !options[option.key]);

  const openFolder = async () => {
    try {
      const path = await refreshDataRoot();
      await bridge.invoke('open_local_folder', { path });
    } catch (err) {
      showError(err);
    }
  };

  const clear = async () => {
    setClearing(true);
    try {
      const reply = await bridge.invoke<unknown>('clear_cache', { options: { ...options } });
      // The clean-up deleted agent-context.json and nothing else writes it
      // again: the agent would be left without its index.
      if (options.agent_context) {
        await saveAgentContextFile(bridge).catch((err) => console.warn('agent-context.json could not be rewritten', err));
      }
      showNotice(typeof reply === 'string' ? reply : String(reply ?? ''));
      setConfirming(false);
    } catch (err) {
      // The confirmation stays, so the user can retry or cancel.
      showError(err);
      setClearing(false);
      return;
    }
    try {
      await refreshDataRoot();
      await runAfterCacheCleared(bridge, options);
    } catch (err) {
      showError(err);
    } finally {
      setClearing(false);
    }
  };

  return (
    <>
      <Modal title="缓存与临时文件" subtitle="管理下载包、临时任务和测试文件" onClose={onClose} closeLabel="关闭设置">
        <section className="dialog-row">
          <div className="row-text">
            <h3>应用数据目录</h3>
            <p className="path-text">{dataRoot || '保存模板、缓存、索引和运行环境数据'}</p>
          </div>
          <button type="button" className="button" onClick={() => void openFolder()}>
            打开目录
          </button>
        </section>
        <OptionGroup title="安全清理" group="safe" options={CACHE_OPTIONS} ticked={options} onChange={onOptionsChange} />
        <OptionGroup title="高级清理" group="advanced" options={CACHE_OPTIONS} ticked={options} onChange={onOptionsChange} />
        <div className="modal-actions">
          <button
            type="button"
            className="button primary"
            disabled={nothingTicked || clearing}
            onClick={() => setConfirming(true)}
          >
            {clearing ? '清理中' : '准备清理'}
          </button>
        </div>
      </Modal>
      {confirming ? (
        <Modal
          className="confirm"
          title="清理缓存与临时文件？"
          actions={
            <>
              <button type="button" className="button" disabled={clearing} onClick={() => setConfirming(false)}>
                取消
              </button>
              <button type="button" className="button primary" disabled={clearing} onClick={() => void clear()}>
                {clearing ? '清理中' : '确认清理'}
              </button>
            </>
          }
        >
          <p>将按你在“缓存与临时文件”中勾选的项目进行清理，不会删除模板、素材库、运行环境本体和剪映草稿。</p>
        </Modal>
      ) : null}
    </>
  );
}
