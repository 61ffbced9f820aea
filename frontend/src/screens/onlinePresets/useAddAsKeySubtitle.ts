import { useState } from 'react';
import { useBridge } from '../../bridge';
import { useBusy } from '../../state/busy';
import { useNotices } from '../../state/notices';
import { useInstallProgress } from '../../state/progressContext';
import { useSession } from '../../state/session';
import { changeAiPresetIndex, putAiPreset, useAiPresetIndex } from '../../state/presets/aiPresetIndex';
import { localisePaths, type PresetItem } from '../../state/presets/model';
import type { PresetAnalysis } from '../../state/presets/records';
import { downloadOnlinePreset, installPlace } from '../../state/presets/service';

/**
 * A preset made a key-subtitle preset for AI editing: downloaded for it when
 * it is not on this machine, analysed, and refused without usable text slots.
 */
export function useAddAsKeySubtitle(places: Record<string, string>, scanCache: () => Promise<void>, closeMenu: () => void) {
  const bridge = useBridge();
  const { showError, clearError, showNotice, clearNotice } = useNotices();
  const { beginDownload, endDownload } = useBusy();
  const { setStepRunning } = useInstallProgress();
  const { token } = useSession();
  const aiIndex = useAiPresetIndex();
  const [adding, setAdding] = useState('');

  const addAsKeySubtitle = async (item: PresetItem) => {
    closeMenu();
    if (adding) return;
    setAdding(item.key);
    clearError();
    clearNotice();
    let claimed = false;
    try {
      const entry = aiIndex.index.presets.find((p) => p.preset_id === item.key);
      let folder = entry?.preset_path || (item.source === 'online' ? installPlace(item, places) : item.folderPath);
      let target = item;
      if (!folder && item.source === 'online') {
        if (!beginDownload(`正在下载到 AI 剪辑：${item.name}`)) return;
        claimed = true;
        setStepRunning('presets', true);
        folder = (
          await downloadOnlinePreset(bridge, item, { sync: false, purpose: 'ai_recommended', customDir: null, token: token || null })
        ).folder;
        await scanCache();
      }
      if (!folder) throw new Error('未找到可用于 AI 剪辑的预设目录。');
      if (item.source === 'online') {
        const copy = await bridge.invoke<{ preset_path?: string; cover_path?: string | null; preview_path?: string | null }>(
          'cache_local_preset_as_ai_preset',
          { presetDir: folder, presetName: item.name },
        );
        folder = copy.preset_path || folder;
        target = { ...item, coverPath: copy.cover_path || item.coverPath, previewPath: copy.preview_path || item.previewPath };
      }
      const analysis = await bridge.invoke<PresetAnalysis>('analyze_ai_preset_from_dir', {
        presetDir: folder,
        presetName: item.folderName || item.name,
      });
      target = { ...localisePaths(target, folder), analysis, aiEditingReady: true };
      if (!analysis.slot_count) {
        showNotice('该预设未检测到可替换文字槽，不能添加为重点字幕预设。');
        return;
      }
      if (!analysis.slot_max_chars?.length) {
        showNotice('该预设未检测到文字槽字数上限，不能添加为重点字幕预设。');
        return;
      }
      const finalFolder = folder;
      await changeAiPresetIndex(bridge, (index) => putAiPreset(index, target, finalFolder, true));
      showNotice('已添加为重点字幕预设。');
    } catch (err) {
      showError(err);
    } finally {
      setAdding('');
      if (claimed) {
        setStepRunning('presets', false);
        endDownload();
      }
    }
  };

  return { adding, addAsKeySubtitle };
}
