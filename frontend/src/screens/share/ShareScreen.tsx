import { useCallback, useEffect, useState, type DragEvent } from 'react';
import { useKeptState } from '../../state/keptState';
import { webServiceBaseUrls } from '../../api/baseUrls';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { useNavigation } from '../../shell/navigation';
import { errorText } from '../../api/errors';
import { useNotices } from '../../state/notices';
import { useSession } from '../../state/session';
import { droppedPaths } from '../sucai/model';
import {
  lastComponent,
  parseUploadRecords,
  recordLine,
  runShareUploads,
  uploadMessage,
  uploadStatusLabel,
  type ShareUploadRecord,
} from './model';
import './share.css';

const SIGN_IN_FIRST = '请先登录用户中心后再上传预设。';

export function ShareScreen() {
  const bridge = useBridge();
  const { token } = useSession();
  const { navigate } = useNavigation();
  const { showError } = useNotices();
  const [paths, setPaths] = useKeptState<string[]>('share.paths', []);
  const [note, setNote] = useKeptState('share.note', '');
  const [isOriginal, setIsOriginal] = useKeptState('share.original', false);
  const [uploading, setUploading] = useState(false);
  const [message, setMessage] = useState('');
  const [records, setRecords] = useState<ShareUploadRecord[]>([]);
  const [dragging, setDragging] = useState(false);
  const signedIn = Boolean(token);

  const loadRecords = useCallback(async () => {
    if (!token) {
      setRecords([]);
      return;
    }
    try {
      setRecords(parseUploadRecords(await apiRequest('/api/share-uploads/me?page=1&page_size=50', { token })));
    } catch (err) {
      // The list on screen stays as it was.
      console.warn('share uploads could not be read', err);
    }
  }, [token]);

  useEffect(() => {
    void loadRecords();
  }, [loadRecords]);

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragging(false);
    const data = event.dataTransfer;
    const files = Array.from(data.files ?? []) as unknown as { path?: string }[];
    const dropped = droppedPaths(files, data.getData('text/uri-list'), data.getData('text/plain'));
    if (dropped.length > 0) setPaths(dropped);
  };

  const choose = async () => {
    try {
      const chosen = await bridge.dialog.open({ directory: true, multiple: true, title: '选择要分享的预设' });
      if (chosen && chosen.length > 0) setPaths(chosen);
    } catch (err) {
      showError(err);
    }
  };

  const submit = async () => {
    if (!signedIn) {
      navigate('account');
      showError(SIGN_IN_FIRST);
      return;
    }
    const chosen = paths.map((p) => p.trim()).filter(Boolean);
    if (chosen.length === 0) {
      setMessage('请先选择预设文件夹或 zip 文件。');
      return;
    }
    setMessage(`正在上传 ${chosen.length} 个预设，请稍候...`);
    setUploading(true);
    try {
      const result = await runShareUploads((name, args) => bridge.invoke(name, args), {
        paths: chosen,
        baseUrls: webServiceBaseUrls(),
        token,
        note,
        isOriginal,
      });
      if (result.ok > 0) {
        setPaths([]);
        setNote('');
        setIsOriginal(false);
        void loadRecords();
      }
      setMessage(uploadMessage(result));
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setUploading(false);
    }
  };

  return (
    <div className="screen share-screen">
      {!signedIn ? (
        <section className="card share-signin">
          <p>登录后才能分享预设，并查看自己的上传记录。</p>
          <button type="button" className="button primary" onClick={() => navigate('account')}>
            去登录
          </button>
        </section>
      ) : null}

      <section className="card" aria-label="上传预设">
        <h2>分享预设</h2>
        <p className="share-lead">把自己做的剪映预设分享给青禾 Tarvo，管理员整理后会收录到在线预设。</p>
        <div
          className={dragging ? 'share-drop dragging' : 'share-drop'}
          data-testid="share-drop"
          onDragEnter={(event) => {
            event.preventDefault();
            setDragging(true);
          }}
          onDragOver={(event) => event.preventDefault()}
          onDragLeave={() => setDragging(false)}
          onDrop={onDrop}
        >
          <strong>拖入预设文件夹</strong>
          {paths.length > 0 ? (
            <p className="share-chosen">{paths.map(lastComponent).join('、')}</p>
          ) : (
            <ol className="share-steps">
              <li>进入青禾 Tarvo 的设置页</li>
              <li>在“剪映预设保存位置”中打开目录</li>
              <li>拖入要分享的预设目录文件夹</li>
              <li>不会上传原始素材，只抽帧封面上传</li>
            </ol>
          )}
          <button type="button" className="button" onClick={() => void choose()}>
            选择预设文件夹
          </button>
        </div>
        <label className="share-note">
          <span>备注</span>
          <textarea className="text-input"
            value={note}
            disabled={!signedIn || uploading}
            placeholder="可选：简单说明上传的批预设适合什么场景"
            onChange={(event) => setNote(event.target.value)}
          />
        </label>
        <label className="share-original">
          <input
            type="checkbox"
            checked={isOriginal}
            disabled={!signedIn || uploading}
            onChange={(event) => setIsOriginal(event.target.checked)}
          />
          这是我制作的<strong>原创预设</strong>
        </label>
        <div className="share-actions">
          <button
            type="button"
            className="button primary"
            disabled={!signedIn || uploading}
            onClick={() => void submit()}
          >
            {uploading ? '上传中' : '提交上传'}
          </button>
          {message ? (
            <p className="share-message" role="status">
              {message}
            </p>
          ) : null}
        </div>
      </section>

      <section className="card" aria-label="我的上传记录">
        <div className="card-header">
          <h2>我的上传记录</h2>
          <span className="pill">{records.length > 0 ? `${records.length} 条记录` : '暂无记录'}</span>
        </div>
        {records.length === 0 ? (
          <p className="share-empty">{signedIn ? '还没有上传记录。' : '登录后可以查看自己的上传记录。'}</p>
        ) : (
          <ul className="share-records">
            {records.map((record, index) => (
              <li key={record.id || index} className={record.status === 'rejected' ? 'share-record error' : 'share-record'}>
                <div>
                  <strong>{record.originalName || '未命名预设'}</strong>
                  <p>{recordLine(record)}</p>
                </div>
                <span className="pill">{uploadStatusLabel(record.status)}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
