import { useState } from 'react';
import { useBridge } from '../bridge';
import { Modal } from '../components/Modal';
import { useNotices } from '../state/notices';

/** The confirmation before JianyingPro is (re)started; it cannot be dismissed while the restart runs. */
export function RestartJianyingDialog({ onClose }: { onClose(): void }) {
  const bridge = useBridge();
  const { showError, showNotice } = useNotices();
  const [running, setRunning] = useState(false);

  const confirm = async () => {
    if (running) return;
    setRunning(true);
    try {
      const reply = await bridge.invoke<unknown>('restart_jianying');
      showNotice(typeof reply === 'string' ? reply : String(reply ?? ''));
    } catch (err) {
      showError(err);
    }
    // Closed either way: the answer shows in the notice dock behind the dialog.
    setRunning(false);
    onClose();
  };

  const dismiss = running ? undefined : onClose;
  return (
    <Modal
      className="confirm"
      title="打开/重启剪映"
      onClose={dismiss}
      actions={
        <>
          <button type="button" className="button" disabled={running} onClick={onClose}>
            取消
          </button>
          <button type="button" className="button primary" disabled={running} onClick={() => void confirm()}>
            {running ? '打开/重启中...' : '确认'}
          </button>
        </>
      }
    >
      <p>请确认是否立即重启剪映？（如果当前已有打开项目，会自动关闭）</p>
    </Modal>
  );
}
