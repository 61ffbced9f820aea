import { useEffect, useState } from 'react';
import { useBridge } from '../../bridge';
import { Modal } from '../../components/Modal';
import { errorText } from '../../state/errors';
import type { PresetCandidate } from './library';

/** The busy flag and the one message line every resource dialog has. */
export function useDialogWork() {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const run = async (work: () => Promise<string | void>, options: { keepMessage?: boolean } = {}) => {
    if (!options.keepMessage) setMessage('');
    setBusy(true);
    try {
      const done = await work();
      if (done) setMessage(done);
      return true;
    } catch (err) {
      setMessage(errorText(err));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, message, setMessage, run };
}

/**
 * A library dialog's state: the library and the preset candidates, loaded
 * together once per opening; `show` takes every later answer of a command.
 */
export function useResourceLibrary<T>(listCommand: string, candidatesCommand: string, onLibrary?: (library: T) => void) {
  const bridge = useBridge();
  const work = useDialogWork();
  const [library, setLibrary] = useState<T | null>(null);
  const [candidates, setCandidates] = useState<PresetCandidate[]>([]);
  const show = (next: T) => {
    setLibrary(next);
    onLibrary?.(next);
  };
  useEffect(() => {
    void work.run(async () => {
      const [next, found] = await Promise.all([
        bridge.invoke<T>(listCommand),
        bridge.invoke<{ presets: PresetCandidate[] }>(candidatesCommand),
      ]);
      show(next);
      setCandidates(found.presets ?? []);
    });
  }, []);
  return { ...work, library, candidates, show };
}

/** The row that imports a combination preset picked among the candidates. */
export function PresetImportRow({
  candidates,
  busy,
  onImport,
}: {
  candidates: PresetCandidate[];
  busy: boolean;
  onImport(presetDir: string): void;
}) {
  const [chosen, setChosen] = useState('');
  return (
    <div className="resource-import-row">
      <select className="select-input" aria-label="剪映个人组合预设" value={chosen} onChange={(event) => setChosen(event.target.value)}>
        <option value="">选择剪映个人组合预设…</option>
        {candidates.map((candidate) => (
          <option key={candidate.folder_path} value={candidate.folder_path}>
            {candidate.name || candidate.folder_name}
          </option>
        ))}
      </select>
      <button type="button" className="button primary" disabled={busy || !chosen} onClick={() => onImport(chosen)}>
        {busy ? '处理中' : '加载解析'}
      </button>
    </div>
  );
}

export function ConfirmDelete({
  title,
  text,
  busy,
  onCancel,
  onConfirm,
}: {
  title: string;
  text: string;
  busy: boolean;
  onCancel(): void;
  onConfirm(): void;
}) {
  return (
    <Modal
      title={title}
      onClose={busy ? undefined : onCancel}
      actions={
        <>
          <button className="button" type="button" disabled={busy} onClick={onCancel}>
            取消
          </button>
          <button type="button" className="button danger" disabled={busy} onClick={onConfirm}>
            {busy ? '删除中' : '确认删除'}
          </button>
        </>
      }
    >
      <p>{text}</p>
    </Modal>
  );
}

export function StatusToggle({ enabled, disabled, label, onToggle }: { enabled: boolean; disabled: boolean; label: string; onToggle(): void }) {
  return (
    <button
      type="button"
      className={enabled ? 'button resource-toggle on' : 'button resource-toggle'}
      aria-pressed={enabled}
      aria-label={label}
      disabled={disabled}
      onClick={onToggle}
    >
      {enabled ? '已启用' : '已停用'}
    </button>
  );
}
