import { useEffect, useRef, useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { errorText } from '../../api/errors';
import { dropFilePaths, useDropZone } from './dropZone';
import { extensionPackagePath } from './model';

export interface SkillExtension {
  id: string;
  skill_name?: string;
  title?: string;
  description?: string;
  installed?: boolean;
  version?: string | null;
  install_dir?: string | null;
}

interface ExtensionList {
  extensions: SkillExtension[];
  warnings: string[];
}

function parseList(reply: unknown): ExtensionList {
  const value = (reply ?? {}) as { extensions?: unknown; warnings?: unknown };
  const extensions = Array.isArray(value.extensions)
    ? value.extensions.filter((e): e is SkillExtension => typeof e === 'object' && e !== null && typeof (e as SkillExtension).id === 'string')
    : [];
  const warnings = Array.isArray(value.warnings) ? value.warnings.filter((w): w is string => typeof w === 'string') : [];
  return { extensions, warnings };
}

const SAME_DROP_MS = 1500;

function titleOf(extension: SkillExtension): string {
  return extension.title || extension.skill_name || extension.id;
}

export function SkillExtensionsDialog({ onClose }: { onClose(): void }) {
  const bridge = useBridge();
  const [list, setList] = useState<ExtensionList>({ extensions: [], warnings: [] });
  const [busy, setBusy] = useState('正在读取扩展列表…');
  const [error, setError] = useState('');
  const [confirmId, setConfirmId] = useState<string | null>(null);
  const lastDrop = useRef<{ key: string; at: number } | null>(null);

  useEffect(() => {
    let alive = true;
    bridge
      .invoke('list_skill_extensions')
      .then((reply) => alive && setList(parseList(reply)))
      .catch((err) => alive && setError(`读取扩展列表失败：${errorText(err)}`))
      .finally(() => alive && setBusy(''));
    return () => {
      alive = false;
    };
  }, [bridge]);

  const install = async (zipPath: string, expectedId?: string) => {
    setError('');
    setBusy('正在安装扩展包，请稍候…');
    try {
      const args: Record<string, unknown> = { zipPath };
      if (expectedId) args.expectedId = expectedId;
      setList(parseList(await bridge.invoke('install_skill_extension', args)));
    } catch (err) {
      setError(`安装扩展包失败：${errorText(err)}`);
    } finally {
      setBusy('');
    }
  };

  const choose = async (expectedId?: string) => {
    if (busy) return;
    setError('');
    setBusy('请选择扩展包…');
    let paths: string[] | null;
    try {
      paths = await bridge.dialog.open({ multiple: false, title: '选择扩展包', filters: [{ name: '扩展包', extensions: ['zip'] }] });
    } catch (err) {
      setBusy('');
      setError(`安装扩展包失败：${errorText(err)}`);
      return;
    }
    setBusy('');
    if (!paths || paths.length === 0) return;
    const checked = extensionPackagePath(paths);
    if ('error' in checked) setError(checked.error);
    else await install(checked.path, expectedId);
  };

  const { over, zoneProps } = useDropZone((data) => {
    if (busy) return;
    const items = [...dropFilePaths(data), data.getData('text/uri-list') || data.getData('text/plain')].filter(Boolean);
    const checked = extensionPackagePath(items);
    if ('error' in checked) {
      setError(checked.error);
      return;
    }
    const key = checked.path.replace(/\\/g, '/').toLowerCase();
    const now = Date.now();
    if (lastDrop.current && lastDrop.current.key === key && now - lastDrop.current.at < SAME_DROP_MS) return;
    lastDrop.current = { key, at: now };
    void install(checked.path);
  });

  const uninstall = async (id: string) => {
    setConfirmId(null);
    setError('');
    setBusy('正在卸载扩展，请稍候…');
    try {
      setList(parseList(await bridge.invoke('uninstall_skill_extension', { id })));
    } catch (err) {
      setError(`卸载扩展失败：${errorText(err)}`);
    } finally {
      setBusy('');
    }
  };

  const disabled = busy !== '';

  return (
    <Modal
      title="扩展功能"
      subtitle="选择或拖入 ZIP 扩展包，系统会自动识别并安装或更新。"
      onClose={disabled ? undefined : onClose}
      closeLabel="关闭扩展功能"
      className="skill-extensions"
    >
      <div>
        <div {...zoneProps} data-testid="extension-drop-zone">
          <span>{over ? '松开以安装扩展包' : '将 ZIP 扩展包拖到这里'}</span>
          <button type="button" className="button" disabled={disabled} onClick={() => void choose()}>
            安装扩展包
          </button>
        </div>
        {busy ? (
          <p className="busy-line" role="status">
            {busy}
          </p>
        ) : null}
        {error ? (
          <p className="error-line" role="alert">
            {error}
          </p>
        ) : null}
        {list.extensions.length === 0 && !busy ? <p className="empty-line">暂无可用扩展。</p> : null}
        <ul className="extension-list">
          {list.extensions.map((extension) => (
            <li key={extension.id} className="extension-row" data-extension={extension.id}>
              <div className="row-title">
                <h3>{titleOf(extension)}</h3>
                <span className={extension.installed ? 'pill on' : 'pill'}>{extension.installed ? '已安装' : '未安装'}</span>
              </div>
              <p>{extension.description}</p>
              <details>
                <summary>{extension.version ? `v${extension.version} · 安装信息` : '安装信息'}</summary>
                <p>
                  目录：<span className="path-text">{extension.install_dir ?? ''}</span>
                </p>
              </details>
              {confirmId === extension.id ? (
                <div className="inline-confirm">
                  <span>{`确认卸载“${titleOf(extension)}”？之后可通过扩展包重新安装。`}</span>
                  <button type="button" className="button" disabled={disabled} onClick={() => setConfirmId(null)}>
                    取消
                  </button>
                  <button type="button" className="button danger" disabled={disabled} onClick={() => void uninstall(extension.id)}>
                    确认卸载
                  </button>
                </div>
              ) : (
                <div className="button-row">
                  <button type="button" className="button" disabled={disabled} onClick={() => void choose(extension.id)}>
                    {extension.installed ? '更新扩展包' : '安装扩展包'}
                  </button>
                  {extension.installed ? (
                    <button type="button" className="button" disabled={disabled} onClick={() => setConfirmId(extension.id)}>
                      卸载
                    </button>
                  ) : null}
                </div>
              )}
            </li>
          ))}
        </ul>
        {list.warnings.length > 0 ? (
          <section className="warning-box" aria-label="请注意">
            <h3>请注意</h3>
            <ul>
              {list.warnings.map((warning) => (
                <li key={warning}>{warning}</li>
              ))}
            </ul>
          </section>
        ) : null}
      </div>
    </Modal>
  );
}
