import { useState } from 'react';
import { useBridge } from '../../bridge';
import { HelpButton, type HelpContent } from '../../components/HelpPopover';
import { Modal } from '../../components/Modal';
import { readMirroredSetting, saveMirroredSetting } from '../../state/clientSettings';
import { errorText } from '../../api/errors';
import { useNotices } from '../../state/notices';
import { linuxHelp, presetDirSaveDecision, type PresetScan } from './model';

const DRAFT_HELP: HelpContent = {
  title: '草稿保存位置',
  subtitle: 'AI 剪辑生成草稿后保存到这里。',
  sections: [
    { heading: '什么时候需要', lines: ['使用 AI 剪辑生成剪映草稿时需要设置。'] },
    { heading: '怎么填写', lines: ['打开剪映，进入全局设置。', '找到草稿保存位置，复制完整路径后填到这里。'] },
    ...linuxHelp(['Linux 上没有剪映：填写你自己的任意文件夹，草稿会保存在这里，再拷到装有剪映的电脑上。']),
  ],
};

const PRESET_HELP: HelpContent = {
  title: '预设保存位置',
  subtitle: '剪映个人预设的官方目录。',
  sections: [
    { heading: '什么时候需要', lines: ['手动剪辑时，预设下载同步到剪映时需要设置。'] },
    { heading: '怎么填写', lines: ['打开剪映，进入全局设置。', '找到预设保存位置，复制完整路径后填到这里。'] },
    ...linuxHelp([
      'Linux 上没有剪映：填写包含 Combination/Presets 的文件夹（例如从装有剪映的电脑拷来的），或直接填写 Combination/Presets 文件夹；不用时可以留空。',
    ]),
  ],
};

export interface PresetDirDialogProps {
  scan: PresetScan | null;
  /** Scans the local presets with the given custom folder (null: none) and keeps the answer. */
  rescan(customDir: string | null): Promise<PresetScan>;
  /** Called after either folder was stored. */
  onSaved(): void;
  onClose(): void;
}

function saveFailure(err: unknown, fallback: string): string {
  const text = errorText(err);
  return text || fallback;
}

export function PresetDirDialog({ scan, rescan, onSaved, onClose }: PresetDirDialogProps) {
  const bridge = useBridge();
  const { showError, showNotice, clearError } = useNotices();
  const [draftDir, setDraftDir] = useState(() => readMirroredSetting('korrindo.draftOutputDir'));
  const [presetDir, setPresetDir] = useState(() => readMirroredSetting('korrindo.customPresetDir'));
  const [saving, setSaving] = useState(false);
  const [missingDraftDir, setMissingDraftDir] = useState<string | null>(null);

  const open = async (path: string) => {
    try {
      await bridge.invoke('open_local_folder', { path });
    } catch (err) {
      showError(err);
    }
  };

  const saveDraftDir = async (create = false) => {
    const value = draftDir.trim();
    setSaving(true);
    clearError();
    try {
      // A relative path or a file is refused; a folder that is not there yet is made when the user says so.
      if (value && (await bridge.invoke<string>('check_draft_output_dir', { path: value, create })) === 'missing') {
        setMissingDraftDir(value);
        return;
      }
      const saved = await saveMirroredSetting(bridge, 'korrindo.draftOutputDir', value);
      setDraftDir(saved);
      showNotice(value ? '剪映草稿目录已保存。' : '已清空剪映草稿目录。');
      onSaved();
    } catch (err) {
      showError(saveFailure(err, '剪映草稿目录保存失败。'));
    } finally {
      setSaving(false);
    }
  };

  const savePresetDir = async () => {
    const value = presetDir.trim();
    setSaving(true);
    clearError();
    try {
      if (!value) {
        try {
          await saveMirroredSetting(bridge, 'korrindo.customPresetDir', '');
        } catch (err) {
          showError(saveFailure(err, '剪映预设目录保存失败。'));
          return;
        }
        setPresetDir('');
        showNotice('已清空手动目录，已重新检测。');
        onSaved();
        await rescan(null);
        return;
      }
      const reply = await rescan(value);
      const decision = presetDirSaveDecision(value, reply);
      if ('error' in decision) {
        showError(decision.error);
        return;
      }
      try {
        const saved = await saveMirroredSetting(bridge, 'korrindo.customPresetDir', decision.save);
        setPresetDir(saved);
      } catch (err) {
        showError(saveFailure(err, '剪映预设目录保存失败。'));
        return;
      }
      showNotice(decision.notice);
      onSaved();
    } catch (err) {
      showError(err);
    } finally {
      setSaving(false);
    }
  };

  const openDraftDir = () => {
    const path = draftDir.trim();
    if (!path) showError('请先填写剪映草稿目录。');
    else void open(path);
  };

  const openPresetDir = () => {
    const path = (scan?.exists && scan.preset_dir) || readMirroredSetting('korrindo.customPresetDir').trim();
    if (!path) showError('未找到剪映组合预设目录。');
    else void open(path);
  };

  return (
    <Modal title="剪映路径设置" subtitle="同步到剪映官方目录" onClose={onClose} closeLabel="关闭设置" className="settings-dirs">
      <DirSection
        label="草稿保存位置"
        help={DRAFT_HELP}
        placeholder="粘贴剪映草稿目录完整路径"
        value={draftDir}
        onChange={setDraftDir}
        onOpen={openDraftDir}
        saving={saving}
        onSave={() => void saveDraftDir()}
      />
      <DirSection
        label="预设保存位置"
        help={PRESET_HELP}
        placeholder="粘贴剪映预设目录完整路径"
        value={presetDir}
        onChange={setPresetDir}
        onOpen={openPresetDir}
        saving={saving}
        onSave={() => void savePresetDir()}
      />
      {missingDraftDir !== null ? (
        <Modal
          title="剪映草稿目录不存在"
          onClose={() => setMissingDraftDir(null)}
          actions={
            <>
              <button type="button" className="button" onClick={() => setMissingDraftDir(null)}>
                取消
              </button>
              <button
                type="button"
                className="button primary"
                onClick={() => {
                  setMissingDraftDir(null);
                  void saveDraftDir(true);
                }}
              >
                创建并保存
              </button>
            </>
          }
        >
          <p>没有找到文件夹 {missingDraftDir}。要现在创建它并保存为剪映草稿目录吗？</p>
        </Modal>
      ) : null}
    </Modal>
  );
}

interface DirSectionProps {
  label: string;
  help: HelpContent;
  placeholder: string;
  value: string;
  onChange(value: string): void;
  onOpen(): void;
  saving: boolean;
  onSave(): void;
}

function DirSection({ label, help, placeholder, value, onChange, onOpen, saving, onSave }: DirSectionProps) {
  return (
    <section className="dir-section" aria-label={label}>
      <div className="row-title">
        <h3>{label}</h3>
        <HelpButton content={help} />
        <button type="button" className="button" onClick={onOpen}>
          打开目录
        </button>
      </div>
      <div className="dir-row">
        <input className="text-input"
          type="text"
          aria-label={label}
          placeholder={placeholder}
          value={value}
          onChange={(event) => onChange(event.target.value)}
        />
        <button type="button" className="button primary" disabled={saving} onClick={onSave}>
          保存
        </button>
      </div>
    </section>
  );
}
