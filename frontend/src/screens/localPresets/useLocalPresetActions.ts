import { useState } from 'react';
import { errorText } from '../../api/errors';
import { useBridge } from '../../bridge';
import { readMirroredSetting } from '../../state/clientSettings';
import { useNotices } from '../../state/notices';
import { changeAiPresetIndex, currentAiPresetIndex, loadAiPresetIndex, putAiPreset } from '../../state/presets/aiPresetIndex';
import { listedItem } from '../../state/presets/model';
import type { PresetListEntry } from '../../state/presets/records';
import { importKeySubtitlePresets, keySubtitleImportRunning, textSlotProblem } from '../presets/keySubtitleImport';
import { presetKey } from './model';

export interface SavedTemplate {
  kind: 'hot' | 'video';
  templateKind: string;
  warnings: string[];
}

export function customDirArg(): string | null {
  return readMirroredSetting('korrindo.customPresetDir').trim() || null;
}

// How the client refuses to replace a library template without the user's word.
const EXISTING_TEMPLATE_PREFIX = '模板库中已有同名模板：';

/** A local preset made a key-subtitle preset for AI editing; `adding` is the key of the one under way. */
export function useAddAsKeySubtitle(closeMenu: () => void) {
  const bridge = useBridge();
  const { showError, clearError, showNotice, clearNotice } = useNotices();
  const [adding, setAdding] = useState('');

  // One add at a time. A preset with a folder goes through the key-subtitle
  // import (copied and analysed natively); one without is analysed where the
  // AI preset index has it.
  const addAsKeySubtitle = async (preset: PresetListEntry) => {
    if (adding || keySubtitleImportRunning()) return;
    const item = listedItem('local', preset);
    setAdding(item.key);
    // The outcome of an earlier add never stands beside this one's.
    clearError();
    clearNotice();
    try {
      await loadAiPresetIndex(bridge);
      if (preset.folder_path) {
        const { results, added } = await importKeySubtitlePresets(bridge, [preset.folder_path], {
          customDir: customDirArg(),
          preset,
          onNotice: showNotice,
        });
        const warnings = results.filter((result) => result.ok).flatMap((result) => result.warnings ?? []);
        if (results.length > 0 && added.length === 0) showError(results[0].message ?? '');
        else if (added.length > 0 && warnings.length > 0) showNotice(`已添加为重点字幕预设。提示：${warnings.join('；')}`);
        return;
      }
      const entry = currentAiPresetIndex().index.presets.find((p) => p.preset_id === item.key);
      const folder = entry?.preset_path || preset.folder_path;
      if (!folder) {
        showError('未找到可用于 AI 剪辑的预设目录。');
        return;
      }
      const analysis = await bridge.invoke<PresetListEntry['analysis']>('analyze_ai_preset_from_dir', {
        presetDir: folder,
        presetName: preset.folder_name || preset.name,
      });
      const problem = textSlotProblem(analysis);
      if (problem) {
        showNotice(problem);
        return;
      }
      const ready = { ...item, folderPath: folder, analysis, aiEditingReady: true };
      await changeAiPresetIndex(bridge, (index) => putAiPreset(index, ready, folder, true));
      showNotice('已添加为重点字幕预设。');
    } catch (err) {
      showError(err);
    } finally {
      setAdding('');
      closeMenu();
    }
  };

  return { adding, addAsKeySubtitle };
}

/** A local preset saved as a hot or AI template; `saved` is what the last save made. */
export function useSaveAsTemplate(closeMenu: () => void) {
  const bridge = useBridge();
  const { showError } = useNotices();
  const [templateSave, setTemplateSave] = useState('');
  const [saved, setSaved] = useState<SavedTemplate | null>(null);

  const saveAsTemplate = async (preset: PresetListEntry, kind: 'hot' | 'video') => {
    if (templateSave) return;
    setTemplateSave(`${kind}:${presetKey('local', preset)}`);
    type Saved = { template_kind?: string; import_warnings?: string[] };
    const command = kind === 'hot' ? 'save_local_preset_as_hot_template' : 'save_local_preset_as_video_template';
    const args = { presetDir: preset.folder_path, templateName: preset.name };
    try {
      let record: Saved;
      try {
        record = await bridge.invoke<Saved>(command, args);
      } catch (err) {
        // A library template of the same folder name is replaced only when the user says so.
        const text = errorText(err);
        if (!text.startsWith(EXISTING_TEMPLATE_PREFIX)) throw err;
        if (!window.confirm(`${text}\n确定用“${preset.name}”替换它吗？`)) return;
        record = await bridge.invoke<Saved>(command, { ...args, replaceExisting: true });
      }
      setSaved({ kind, templateKind: record?.template_kind ?? '', warnings: record?.import_warnings ?? [] });
    } catch (err) {
      showError(err);
    } finally {
      setTemplateSave('');
      closeMenu();
    }
  };

  return { templateSave, saveAsTemplate, saved, setSaved };
}
