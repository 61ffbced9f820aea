import { useEffect, useState } from 'react';
import { useBridge } from '../../bridge';
import { errorText } from '../../api/errors';
import type { LibraryProblems, PresetCandidate, UnreadablePackage } from './library';
import { ConfirmDialog } from '../../components/ConfirmDialog';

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

export interface Problems {
  warnings: string[];
  unreadable: UnreadablePackage[];
}

/**
 * A library dialog's state: the library and the preset candidates, loaded
 * together once per opening; `show` takes every later answer of a command.
 * Only a listing reads every package, so only its answer replaces what could
 * not be read; other answers add the notices they carry. `relist` lists
 * again (after a delete, so a removed package's warning goes with it).
 */
export function useResourceLibrary<T extends LibraryProblems>(listCommand: string, candidatesCommand: string, onLibrary?: (library: T) => void) {
  const bridge = useBridge();
  const work = useDialogWork();
  const [library, setLibrary] = useState<T | null>(null);
  const [candidates, setCandidates] = useState<PresetCandidate[]>([]);
  const [problems, setProblems] = useState<Problems>({ warnings: [], unreadable: [] });
  const show = (next: T, listing = false) => {
    setLibrary(next);
    onLibrary?.(next);
    const warnings = next.warnings ?? [];
    setProblems((previous) =>
      listing
        ? { warnings, unreadable: next.unreadable_packages ?? [] }
        : { warnings: [...previous.warnings, ...warnings], unreadable: previous.unreadable },
    );
  };
  const relist = async () => show(await bridge.invoke<T>(listCommand), true);
  useEffect(() => {
    void work.run(async () => {
      const [next, found] = await Promise.all([
        bridge.invoke<T>(listCommand),
        bridge.invoke<{ presets: PresetCandidate[] }>(candidatesCommand),
      ]);
      show(next, true);
      setCandidates(found.presets ?? []);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per opening: the dialog mounts when it opens
  }, []);
  return { ...work, library, candidates, show, relist, problems };
}

/** The library's warnings: a set-aside index, packages that could not be read. */
export function LibraryWarnings({ warnings }: { warnings: string[] }) {
  if (warnings.length === 0) return null;
  return (
    <ul className="resource-warnings" aria-label="资源库提醒">
      {warnings.map((warning, index) => (
        <li key={index}>{warning}</li>
      ))}
    </ul>
  );
}

/**
 * The end of a package card's header: the mark of a package that could not
 * be read, and its delete (a built-in package only offers one when its copy
 * cannot be read).
 */
export function PackageCardDelete({
  pkg,
  unreadable,
  title,
  busy,
  onDelete,
}: {
  pkg: { package_id: string; name: string; source_type: string };
  unreadable: boolean;
  title: string;
  busy: boolean;
  onDelete(target: { package_id: string; name: string; builtin: boolean }): void;
}) {
  const builtin = pkg.source_type === 'builtin';
  return (
    <>
      {unreadable ? <span className="resource-unreadable">无法读取</span> : null}
      {builtin && !unreadable ? null : (
        <button
          className="button"
          type="button"
          title={title}
          aria-label={`删除 ${pkg.name}`}
          disabled={busy}
          onClick={() => onDelete({ package_id: pkg.package_id, name: pkg.name, builtin })}
        >
          删除
        </button>
      )}
    </>
  );
}

/**
 * Packages that could not be read and have no record to show (a damaged
 * built-in copy on a fresh library): each with its reason and a delete.
 */
export function UnreadableCards({
  unreadable,
  listed,
  busy,
  onDelete,
}: {
  unreadable: UnreadablePackage[];
  listed: string[];
  busy: boolean;
  onDelete(pkg: UnreadablePackage): void;
}) {
  return (
    <>
      {unreadable
        .filter((pkg) => !listed.includes(pkg.package_id))
        .map((pkg) => (
          <section className="resource-card unreadable" key={pkg.package_id} aria-label={pkg.name}>
            <header>
              <strong>{pkg.name}</strong>
              <span className="resource-meta">无法读取：{pkg.reason}</span>
              <button type="button" aria-label={`删除 ${pkg.name}`} disabled={busy} onClick={() => onDelete(pkg)}>
                删除
              </button>
            </header>
          </section>
        ))}
    </>
  );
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
    <ConfirmDialog title={title} label="确认删除" busyLabel="删除中" busy={busy} onConfirm={onConfirm} onClose={onCancel}>
      <p>{text}</p>
    </ConfirmDialog>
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
