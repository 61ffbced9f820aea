import { APP_VERSION } from '../settings';
import { useUpdate } from '../state/updateContext';
import { Modal } from './Modal';

/** Shown over any screen when a newer version is out. */
export function UpdatePrompt() {
  const { info, available, promptOpen, downloading, status, postpone, downloadUpdate } = useUpdate();
  if (!promptOpen || !available || !info) return null;
  const mandatory = info.mandatory;

  return (
    <Modal
      className="update-prompt"
      title={`发现新版本 v${info.latestVersion}`}
      subtitle={`当前版本 v${APP_VERSION}`}
      // The download keeps running either way; closing mid-download would hide its outcome.
      onClose={mandatory ? undefined : () => downloading || postpone()}
      closeLabel="稍后提醒"
      actions={
        <>
          {mandatory ? null : (
            <button type="button" className="button" disabled={downloading} onClick={postpone}>
              稍后提醒
            </button>
          )}
          <button type="button" className="button primary" disabled={downloading} onClick={() => void downloadUpdate()}>
            {downloading ? '下载中...' : '立即更新'}
          </button>
        </>
      }
    >
      {info.notes.length > 0 ? (
        <div className="update-notes">
          {info.notes.map((note, index) => (
            <p key={index}>{`- ${note}`}</p>
          ))}
        </div>
      ) : (
        <div className="update-notes">
          <p className="strong">建议更新到最新版本</p>
          <p>新版本包含功能优化和问题修复。</p>
        </div>
      )}
      {status ? <p className="update-status">{status}</p> : null}
    </Modal>
  );
}
