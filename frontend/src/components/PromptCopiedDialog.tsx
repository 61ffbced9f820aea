import { Modal } from './Modal';

export const PROMPT_NEXT_STEP = '现在请前往 Agent，例如 Workbuddy Codex，把提示词粘贴进去开始生成剪映草稿。';
export const BATCH_PROMPT_NEXT_STEP =
  '现在请前往 Agent，例如 Workbuddy Codex，把提示词粘贴进去。Agent 会按每个模板分别创作文案并生成多个草稿。';

export interface PromptCopied {
  title: string;
  message: string;
  detail: string;
}

/** Shown after a template prompt was copied: where to paste it. */
export function PromptCopiedDialog({ copied, onClose }: { copied: PromptCopied; onClose(): void }) {
  return (
    <Modal
      title={copied.title}
      onClose={onClose}
      closeLabel="关闭提示"
      className="prompt-copied"
      actions={
        <button type="button" className="button primary" onClick={onClose}>
          OK 知道了
        </button>
      }
    >
      <p>{copied.message}</p>
      <section className="prompt-next">
        <h3>下一步，发送给 Agent</h3>
        <p>{copied.detail}</p>
      </section>
    </Modal>
  );
}
