import { useCallback, useState, type ReactNode } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { saveAgentContextFile } from '../../state/agentContext';
import { readMirroredSetting, saveMirroredSetting } from '../../state/clientSettings';
import { errorText } from '../../api/errors';
import { useNotices } from '../../state/notices';
import { ServiceEditor } from './ServiceEditor';
import {
  entryFromTemplate,
  entryKey,
  entryToSave,
  findByType,
  readEntries,
  replaceEntry,
  type ServiceEntry,
  type ServiceType,
} from './model';

type Open =
  | { kind: 'editor'; entry: ServiceEntry; fromOptional: boolean }
  | { kind: 'optional' }
  | { kind: 'delete'; entry: ServiceEntry; fromOptional: boolean }
  | null;

export interface AiServices {
  thirdPartyApis: ServiceEntry[];
  openThirdPartyApiByType(type: ServiceType): void;
  openVideoOptionalAiServiceByType(type: ServiceType): void;
  openVideoOptionalAiServiceById(id: string): void;
  addVideoOptionalCustomAiService(): void;
  deleteVideoOptionalAiServiceById(id: string): void;
  openOptionalServices(): void;
  /** The open dialog, to be rendered by the screen that uses the hook. */
  dialogs: ReactNode;
}

const copy = (entry: ServiceEntry): ServiceEntry => ({ ...entry, parameters: entry.parameters.map((p) => ({ ...p })) });

export function useAiServices(): AiServices {
  const bridge = useBridge();
  const { showNotice } = useNotices();
  const [entries, setEntries] = useState<ServiceEntry[]>(() => readEntries(readMirroredSetting('korrindo.thirdPartyApis')));
  const [open, setOpen] = useState<Open>(null);
  const [deleteError, setDeleteError] = useState('');

  const store = useCallback(
    async (next: ServiceEntry[], fallback: string) => {
      try {
        await saveMirroredSetting(bridge, 'korrindo.thirdPartyApis', JSON.stringify(next));
      } catch (err) {
        throw new Error(errorText(err, fallback), { cause: err });
      }
      setEntries(next);
      // The agent reads its services from agent-context.json.
      saveAgentContextFile(bridge).catch((err) => console.warn('save_agent_context_file failed', err));
    },
    [bridge],
  );

  const closeTo = (fromOptional: boolean) => setOpen(fromOptional ? { kind: 'optional' } : null);

  const editByType = (type: ServiceType, fromOptional: boolean) => {
    const found = findByType(entries, type);
    setOpen({ kind: 'editor', entry: found ? copy(found) : entryFromTemplate(type), fromOptional });
  };

  const editById = (id: string, fromOptional: boolean) => {
    const found = entries.find((e) => e.id === id);
    if (found) setOpen({ kind: 'editor', entry: copy(found), fromOptional });
  };

  const askDelete = (id: string, fromOptional: boolean) => {
    const found = entries.find((e) => e.id === id);
    setDeleteError('');
    if (found) setOpen({ kind: 'delete', entry: found, fromOptional });
  };

  const saveEntry = async (entry: ServiceEntry, fromOptional: boolean) => {
    const checked = entryToSave(entry);
    if ('error' in checked) throw new Error(checked.error);
    await store(replaceEntry(entries, checked.entry), 'AI 服务接口设置保存失败。');
    closeTo(fromOptional);
    showNotice('AI 服务接口设置已保存。');
  };

  const confirmDelete = async (entry: ServiceEntry, fromOptional: boolean) => {
    const name = entry.name.trim() || '未命名服务';
    try {
      await store(
        entries.filter((e) => e.id !== entry.id),
        '删除失败。',
      );
    } catch (err) {
      setDeleteError(errorText(err));
      return;
    }
    closeTo(fromOptional);
    showNotice(`已删除 AI 服务：${name}`);
  };

  let dialogs: ReactNode = null;
  if (open?.kind === 'editor') {
    const { entry, fromOptional } = open;
    dialogs = (
      <ServiceEditor
        key={entry.id}
        entry={entry}
        existing={entries.some((e) => e.id === entry.id)}
        onSave={(next) => saveEntry(next, fromOptional)}
        onClose={() => closeTo(fromOptional)}
      />
    );
  } else if (open?.kind === 'delete') {
    const { entry, fromOptional } = open;
    const name = entry.name.trim() || '未命名服务';
    dialogs = (
      <Modal
        className="confirm"
        title="删除 AI 服务？"
        onClose={() => closeTo(fromOptional)}
        actions={
          <>
            <button type="button" className="button" onClick={() => closeTo(fromOptional)}>
              取消
            </button>
            <button type="button" className="button primary danger" onClick={() => void confirmDelete(entry, fromOptional)}>
              确认删除
            </button>
          </>
        }
      >
        <p>{`确定删除“${name}”吗？删除后不会再发送给 Agent。`}</p>
        {deleteError ? (
          <p className="error-line" role="alert">
            {deleteError}
          </p>
        ) : null}
      </Modal>
    );
  } else if (open?.kind === 'optional') {
    const pexels = findByType(entries, 'pexels');
    const customs = entries.filter((e) => e.type === 'custom');
    dialogs = (
      <Modal
        title="可选 AI 服务接口"
        subtitle="Pexels、即梦、Minimax、音乐生成、视频生成等扩展服务。"
        onClose={() => setOpen(null)}
        closeLabel="关闭可选 AI 服务"
        className="optional-services"
      >
        <div className="warning-box">
          <span>密钥会发送给 Agent，请谨慎填写</span>
          <button
            type="button"
            className="button"
            onClick={() => setOpen({ kind: 'editor', entry: entryFromTemplate('custom'), fromOptional: true })}
          >
            添加自定义 API
          </button>
        </div>
        <ul className="service-list">
          <li className="service-row" data-service="pexels">
            <div className="row-text">
              <strong>Pexels 免费商用素材 API</strong>
              <p>固定素材接口 · 用于联网搜索下载图片和视频素材</p>
            </div>
            <span className={pexels && entryKey(pexels) ? 'pill on' : 'pill'}>{pexels && entryKey(pexels) ? '已填写' : '待填写'}</span>
            <button type="button" className="button" onClick={() => editByType('pexels', true)}>
              {pexels ? '编辑' : '配置'}
            </button>
          </li>
          {customs.map((entry) => (
            <li key={entry.id} className="service-row" data-service={entry.id}>
              <div className="row-text">
                <strong>{entry.name.trim() || '自定义 API'}</strong>
                <p>{`自定义 API · ${entry.parameters.length} 个参数`}</p>
              </div>
              <button type="button" className="button" onClick={() => editById(entry.id, true)}>
                编辑
              </button>
              <button type="button" className="button" onClick={() => askDelete(entry.id, true)}>
                删除
              </button>
            </li>
          ))}
        </ul>
        {customs.length === 0 ? <p className="empty-line">还没有配置自定义 AI 服务。</p> : null}
      </Modal>
    );
  }

  return {
    thirdPartyApis: entries,
    openThirdPartyApiByType: (type) => editByType(type, false),
    openVideoOptionalAiServiceByType: (type) => editByType(type, true),
    openVideoOptionalAiServiceById: (id) => editById(id, true),
    addVideoOptionalCustomAiService: () => setOpen({ kind: 'editor', entry: entryFromTemplate('custom'), fromOptional: true }),
    deleteVideoOptionalAiServiceById: (id) => askDelete(id, true),
    openOptionalServices: () => setOpen({ kind: 'optional' }),
    dialogs,
  };
}
