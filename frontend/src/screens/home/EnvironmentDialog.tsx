import { useState } from 'react';
import { copyText } from '../../bridge/clipboard';
import { Modal } from '../../components/Modal';
import { CheckIcon } from '../../components/icons';
import { useInstallProgress } from '../../state/progressContext';
import { progressText } from '../../state/progress';
import {
  ENVIRONMENT_STEPS,
  progressPercent,
  setupSummary,
  STATUS_WORDS,
  stepStatus,
  type RuntimeState,
  type StepDefinition,
  type StepStatus,
} from '../../state/runtimes';
import { useRuntimes } from '../../state/runtimesContext';
import { useGateCheck } from '../../state/session';
import { useNotices } from '../../state/notices';

/** A failed step must stand out from the ones still waiting. */
const STATUS_PILL: Record<StepStatus, string> = {
  success: 'on',
  failed: 'failed',
  cancelled: '',
  installing: 'busy',
  checking: 'busy',
  update: 'attention',
  pending: '',
};

export interface EnvironmentView {
  step: StepDefinition;
  /** The step's purpose for the state at hand. */
  description: string;
  status: StepStatus;
  error: string;
  /** Why a cancelled step stopped: told plainly, not as an error. */
  note: string;
  progress: string;
  percent: number | null;
  /** Its download is under way and can be stopped. */
  cancellable: boolean;
}

/** What each step row shows, from the held state and the shell's progress payloads. */
export function useEnvironmentSteps(): { state: RuntimeState; steps: EnvironmentView[] } {
  const { state } = useRuntimes();
  const { payloads, cancellable } = useInstallProgress();
  const steps = ENVIRONMENT_STEPS.map((step) => {
    const status = stepStatus(step, state);
    const raw = payloads[step.id];
    const payload = status === 'installing' && raw && raw !== state.staleProgress[step.id] ? raw : undefined;
    return {
      step,
      description: step.describe?.(state) ?? step.description,
      status,
      error: status === 'failed' ? (state.stepErrors[step.id] ?? '') : '',
      note: status === 'cancelled' ? (state.stepErrors[step.id] ?? '') : '',
      progress: payload ? progressText(payload) : '',
      percent: progressPercent(payload),
      cancellable: payload !== undefined && cancellable(step.id),
    };
  });
  return { state, steps };
}

export function useSetupSummary() {
  const { state, steps } = useEnvironmentSteps();
  return {
    state,
    steps,
    // Work a reload found running is a run as well: its end is waited for.
    summary: setupSummary(
      steps.map((view) => view.status),
      state.setupRunning || state.restoredSteps.length > 0,
      steps.map((view) => view.step.needed),
    ),
  };
}

export function EnvironmentDialog({ onClose }: { onClose(): void }) {
  const { store } = useRuntimes();
  const { cancelDownload } = useInstallProgress();
  const { showError } = useNotices();
  const { state, steps, summary } = useSetupSummary();
  const gateCheck = useGateCheck();
  const [copied, setCopied] = useState<{ step: string; text: string } | null>(null);
  const running = state.setupRunning || state.restoredSteps.length > 0;

  const start = () => {
    if (!gateCheck()) return;
    setCopied(null);
    void store.runSetup();
  };

  const copy = async (step: string, error: string) => {
    try {
      await copyText(error);
      setCopied({ step, text: '已复制' });
    } catch {
      setCopied({ step, text: '复制失败，请选中文字复制' });
    }
  };

  return (
    <Modal
      className="environment-dialog"
      title="配置 AI 剪辑环境"
      subtitle="自动检查并依次安装 AI 剪辑用到的本地资源。标为“必需”的两项是生成草稿所需；另外两项来自青禾服务，可选。"
      // A run goes on when the dialog closes: the notice dock keeps its
      // progress and its cancel on every page.
      onClose={onClose}
      actions={
        <>
          <span className="environment-detail">{summary.detail}</span>
          {summary.ready ? (
            <button type="button" className="button primary" onClick={onClose}>
              完成
            </button>
          ) : (
            <button type="button" className="button primary" disabled={running || summary.checking} onClick={start}>
              {running ? '配置中' : summary.button}
            </button>
          )}
        </>
      }
    >
      <ul className="environment-steps">
        {steps.map(({ step, description, status, error, note, progress, percent, cancellable }) => (
          <li key={step.id} className={`environment-step ${status}`} data-step={step.id}>
            <span className="step-icon" aria-hidden="true">
              {status === 'installing' || status === 'checking' ? (
                <span className="spinner" />
              ) : status === 'success' ? (
                <CheckIcon size={16} />
              ) : status === 'failed' ? (
                '!'
              ) : (
                '•'
              )}
            </span>
            <div className="step-text">
              <h3>{step.title}</h3>
              <p>
                <span className="step-need">{step.needed ? '必需' : '可选 · 青禾服务'}</span>
                {description}
              </p>
              {progress ? <p className="step-progress">{progress}</p> : null}
              {note ? <p className="step-progress">{note}</p> : null}
              {percent !== null ? (
                <progress aria-label={`${step.title}下载进度`} max={100} value={percent} />
              ) : null}
              {cancellable ? (
                <button type="button" className="link-button step-cancel" onClick={() => void cancelDownload(step.id).catch(showError)}>
                  取消下载
                </button>
              ) : null}
              {error ? (
                <div className="step-error">
                  <p role="alert">{error}</p>
                  <button
                    type="button"
                    className="link-button"
                    title="复制完整错误"
                    aria-label={`复制${step.title}完整错误`}
                    onClick={() => void copy(step.id, error)}
                  >
                    复制错误
                  </button>
                  {copied?.step === step.id ? <span className="copy-feedback">{copied.text}</span> : null}
                </div>
              ) : null}
            </div>
            <span className={`pill ${STATUS_PILL[status]}`}>{STATUS_WORDS[status]}</span>
          </li>
        ))}
      </ul>
    </Modal>
  );
}
