import { useEffect, useState } from 'react';
import { HelpButton, type HelpContent } from '../../components/HelpPopover';
import { Modal } from '../../components/Modal';
import { Switch } from '../../components/Switch';
import { useNotices } from '../../state/notices';
import { aiRuntimeUpdate, layoutStateLabel, type RuntimeState } from '../../state/runtimes';
import { openLayoutResources } from '../layout';
import { openCoverTemplates } from '../covers';
import { parseCoverLibrary } from '../covers/model';
import { useBridge } from '../../bridge';
import { openKeySubtitlePresets } from '../presets/open';
import { useRuntimes } from '../../state/runtimesContext';
import { readStored, writeStored } from '../../state/storage';
import './aiEditing.css';

export const AI_EDITING_KEY = 'korrindo.aiEditingEnabled';

export function readAiEditingEnabled(): boolean {
  return readStored(AI_EDITING_KEY) !== 'false';
}

const AI_RUNTIME_HELP: HelpContent = {
  title: 'AI 运行环境',
  subtitle: '给 Agent 使用的独立 Python 环境。',
  sections: [
    { heading: '有什么用', lines: ['用于稳定运行 Tarvo 的生成脚本。'] },
    { heading: '什么时候处理', lines: ['首次使用 AI 剪辑前建议安装。', '环境异常时可以重新安装或清空后再安装。'] },
  ],
};

type Confirm = 'reinstall' | 'clear' | null;

export function AiEditingDialog({
  enabled,
  onEnabledChange,
  onClose,
}: {
  enabled: boolean;
  onEnabledChange(enabled: boolean): void;
  onClose(): void;
}) {
  const { store, state } = useRuntimes();
  const { showNotice } = useNotices();
  const [confirm, setConfirm] = useState<Confirm>(null);
  const bridge = useBridge();
  // "管理" until the library is read (and when reading fails).
  const [coverPill, setCoverPill] = useState<{ label: string; ok: boolean }>({ label: '管理', ok: false });

  useEffect(() => {
    let alive = true;
    bridge
      .invoke('get_cover_template_library')
      .then((reply) => {
        const library = parseCoverLibrary(reply);
        const chosen = library.templates.find((t) => t.templateId === library.defaultTemplateId);
        if (alive) setCoverPill(chosen && library.defaultTemplateId ? { label: chosen.name, ok: true } : { label: '不使用', ok: false });
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [bridge]);

  useEffect(() => {
    void store.refresh();
  }, [store]);

  const update = aiRuntimeUpdate(state.ai, state.aiDescriptor);
  const aiInstalled = state.ai?.installed === true;
  const ffmpegInstalled = state.ffmpeg?.installed === true;
  const missing = !aiInstalled || !ffmpegInstalled;
  const installing = state.aiInstalling || state.ffmpegInstalling;
  const canInstall =
    ((aiInstalled && !update) || state.aiDescriptor?.enabled === true) &&
    (ffmpegInstalled || state.ffmpegDescriptor?.enabled === true);
  const label = installing ? '安装中' : update ? '更新运行环境' : missing ? '安装运行环境' : '重新安装';
  const blockedBy = installing || canInstall ? '' : installBlockedReason(state, aiInstalled && !update, ffmpegInstalled);

  const toggleEnabled = () => {
    const next = !enabled;
    writeStored(AI_EDITING_KEY, next ? 'true' : 'false');
    onEnabledChange(next);
    showNotice(next ? '已开启 AI 剪辑，请填写剪映草稿目录。' : '已关闭 AI 剪辑。');
  };

  const install = () => {
    if (!missing && !update) setConfirm('reinstall');
    else void store.installAiRuntime();
  };

  const confirmed = () => {
    const action = confirm;
    setConfirm(null);
    if (action === 'reinstall') void store.installAiRuntime({ force: true });
    else if (action === 'clear') void store.clearAiRuntime();
  };

  return (
    <>
      <Modal title="启动 AI 剪辑" subtitle="允许 Agent 调用青禾 Tarvo " onClose={onClose} closeLabel="关闭设置">
        <section className="dialog-row">
          <div className="row-text">
            <h3>开启 AI 剪辑</h3>
            <p>{enabled ? '当前已开启' : '当前未开启'}</p>
          </div>
          <Switch checked={enabled} label="开启 AI 剪辑" onChange={toggleEnabled} />
        </section>
        <section className="dialog-row" data-row="aiRuntime">
          <div className="row-text">
            <div className="row-title">
              <h3>AI 运行环境</h3>
              <HelpButton content={AI_RUNTIME_HELP} />
            </div>
            <p>
              {update
                ? '检测到运行环境更新或依赖缺失，请点击下方“更新运行环境”。'
                : '用于稳定生成剪映草稿，并安装视频处理组件'}
            </p>
          </div>
          <span className={aiInstalled ? 'pill on' : 'pill'}>{update ? '有更新' : aiInstalled ? '已安装' : '未安装'}</span>
        </section>
        <section className="dialog-row" data-row="ffmpeg">
          <div className="row-text">
            <h3>视频处理组件</h3>
            <p>用于分析和整理素材的视频处理组件</p>
          </div>
          <span className={ffmpegInstalled ? 'pill on' : 'pill'}>{ffmpegInstalled ? '已安装' : '未安装'}</span>
        </section>
        <section className="dialog-row" data-row="layout">
          <div className="row-text">
            <h3>画面版式模板</h3>
            <p>{layoutStateLabel(state.layout, state.layoutDescriptor)}</p>
          </div>
          <button
            type="button"
            className="button"
            onClick={() => {
              onClose();
              openLayoutResources();
            }}
          >
            管理版式
          </button>
        </section>
        <section className="dialog-row" data-row="covers">
          <div className="row-text">
            <h3>封面模板</h3>
            <p>可选通用封面模板，优先使用视频模板自带封面。</p>
          </div>
          <span className={coverPill.ok ? 'pill on' : 'pill'}>{coverPill.label}</span>
          <button
            type="button"
            className="button"
            onClick={() => {
              onClose();
              openCoverTemplates();
            }}
          >
            管理封面
          </button>
        </section>
        <section className="dialog-row" data-row="presets">
          <div className="row-text">
            <h3>重点字幕预设</h3>
            <p>AI 剪辑用来强调重点句的字幕预设</p>
          </div>
          <button
            type="button"
            className="button"
            onClick={() => {
              onClose();
              openKeySubtitlePresets();
            }}
          >
            管理预设
          </button>
        </section>
        {installing && state.stepText ? (
          <p className="runtime-step-text" role="status">
            <span className="spinner" aria-hidden="true" />
            {state.stepText}
          </p>
        ) : null}
        <div className="modal-actions">
          {blockedBy ? (
            <span className="install-blocked" id="ai-install-blocked" role="note">
              {blockedBy}
            </span>
          ) : null}
          {aiInstalled ? (
            <button type="button" className="button" disabled={installing} onClick={() => setConfirm('clear')}>
              清空环境
            </button>
          ) : null}
          <button
            type="button"
            className="button primary"
            disabled={installing || !canInstall}
            aria-describedby={blockedBy ? 'ai-install-blocked' : undefined}
            onClick={install}
          >
            {label}
          </button>
        </div>
      </Modal>
      {confirm ? (
        <Modal
          className="confirm"
          title={confirm === 'reinstall' ? '确认重新安装 AI 运行环境？' : '确认清空 AI 运行环境？'}
          actions={
            <>
              <button type="button" className="button" onClick={() => setConfirm(null)}>
                取消
              </button>
              <button type="button" className="button primary" onClick={confirmed}>
                {confirm === 'reinstall' ? '继续操作' : '确认清空'}
              </button>
            </>
          }
        >
          {confirm === 'reinstall' ? (
            <>
              <p>当前 AI 运行环境已经安装，重新安装会再次下载运行环境文件。</p>
              <p>如果环境可以正常使用，建议不要重复安装。</p>
            </>
          ) : (
            <>
              <p>这会删除本机已经安装好的 AI 运行环境。</p>
              <p>后续生成草稿前需要重新下载安装，建议只在环境异常时操作。</p>
            </>
          )}
        </Modal>
      ) : null}
    </>
  );
}

/**
 * Why the main button cannot run: the service offers no download for a part
 * that is missing or out of date, or its offer could not be read at all.
 */
function installBlockedReason(state: RuntimeState, aiReady: boolean, ffmpegReady: boolean): string {
  const reasons: string[] = [];
  if (!aiReady && state.aiDescriptor?.enabled !== true) {
    reasons.push(state.aiDescriptor ? '服务暂未提供 AI 运行环境下载' : '暂未获取到 AI 运行环境的下载信息');
  }
  if (!ffmpegReady && state.ffmpegDescriptor?.enabled !== true) {
    reasons.push(state.ffmpegDescriptor ? '服务暂未提供视频处理组件下载' : '暂未获取到视频处理组件的下载信息');
  }
  if (reasons.length === 0) return '';
  return `无法安装：${reasons.join('，')}。请检查网络后重新打开此窗口，或稍后再试。`;
}
