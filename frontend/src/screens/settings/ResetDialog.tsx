import { useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { useNotices } from '../../state/notices';
import { OptionGroup } from './OptionGroup';
import { RESET_OPTIONS, defaultResetOptions, type ResetOptions } from './model';

export interface ResetDialogProps {
  options: ResetOptions;
  onOptionsChange(options: ResetOptions): void;
  /** After a reset: the data-root path, the runtimes and the material library are read again. */
  afterReset(): Promise<void>;
  onClose(): void;
}

export function ResetDialog({ options, onOptionsChange, afterReset, onClose }: ResetDialogProps) {
  const bridge = useBridge();
  const { showError, showNotice } = useNotices();
  const [confirming, setConfirming] = useState(false);
  const [resetting, setResetting] = useState(false);
  const nothingTicked = RESET_OPTIONS.every((option) => !options[option.key]);

  const reset = async () => {
    setResetting(true);
    try {
      const reply = await bridge.invoke<unknown>('reset_local_data', { options: { ...options } });
      showNotice(typeof reply === 'string' ? reply : String(reply ?? ''));
    } catch (err) {
      showError(err);
      setResetting(false);
      return;
    }
    setConfirming(false);
    onOptionsChange(defaultResetOptions());
    onClose();
    try {
      await afterReset();
    } catch (err) {
      showError(err);
    } finally {
      setResetting(false);
    }
  };

  return (
    <>
      <Modal title="重置本地数据" subtitle="清空已下载模板、运行环境和本地索引" onClose={onClose} closeLabel="关闭设置">
        <OptionGroup title="模板与预设" group="templates" options={RESET_OPTIONS} ticked={options} onChange={onOptionsChange} />
        <OptionGroup title="运行环境" group="runtimes" options={RESET_OPTIONS} ticked={options} onChange={onOptionsChange} />
        <p className="dialog-note">本地模板和运行环境删除后需要重新下载或重新生成。</p>
        <div className="modal-actions">
          <button
            type="button"
            className="button primary danger"
            disabled={nothingTicked || resetting}
            onClick={() => setConfirming(true)}
          >
            {resetting ? '重置中' : '准备重置'}
          </button>
        </div>
      </Modal>
      {confirming ? (
        <Modal
          className="confirm"
          title="确认重置本地数据？"
          actions={
            <>
              <button type="button" className="button" disabled={resetting} onClick={() => setConfirming(false)}>
                取消
              </button>
              <button type="button" className="button primary danger" disabled={resetting} onClick={() => void reset()}>
                {resetting ? '重置中' : '确认重置'}
              </button>
            </>
          }
        >
          <p>这会删除你勾选的本地数据。已下载模板、运行环境或本地模板删除后，需要重新下载、重新安装或重新生成。</p>
        </Modal>
      ) : null}
    </>
  );
}
