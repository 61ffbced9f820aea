import { useState, type RefObject } from 'react';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { PROMPT_NEXT_STEP, type PromptCopied } from '../../components/PromptCopiedDialog';
import { copyPromptText, videoTemplatePrompt } from '../../state/agentPrompts';
import { useAgentContext } from '../../state/agentContextSync';
import { useBusy } from '../../state/busy';
import { useNotices } from '../../state/notices';
import { useGateCheck, useSession } from '../../state/session';
import { readPromptLibraryLine } from '../../state/sucaiContext';
import { displayName, templateFolderName, type InstallMap, type TemplateInstallInfo, type VideoTemplateItem } from './model';

/**
 * Installing an online template and copying its Agent prompt, which needs it
 * installed: a template not installed yet is installed first.
 */
export function useVideoTemplateInstall(
  installMap: InstallMap,
  mapRef: RefObject<InstallMap>,
  setInstallMap: (next: InstallMap) => void,
  refreshInstallMap: (templates: readonly VideoTemplateItem[]) => Promise<void>,
  closeMenu: () => void,
) {
  const bridge = useBridge();
  const { token } = useSession();
  const gateCheck = useGateCheck();
  const { beginDownload, endDownload } = useBusy();
  const { showError, clearError, showNotice, clearNotice } = useNotices();
  const { snapshot } = useAgentContext();
  const [installing, setInstalling] = useState<string | null>(null);
  const [copied, setCopied] = useState<PromptCopied | null>(null);

  const installVideoTemplate = async (item: VideoTemplateItem): Promise<TemplateInstallInfo | null> => {
    const name = displayName(item);
    if (!gateCheck()) return null;
    if (!beginDownload(`正在下载并安装：${name}`)) return null;
    clearError();
    clearNotice();
    setInstalling(`video:${item.slug}`);
    try {
      const grant = await apiRequest<{ download_url?: string; sha256?: string }>('/api/templates/download', {
        method: 'POST',
        body: { type: 'video_template', slug: item.slug, purpose: 'normal' },
        token,
      });
      const folderName = templateFolderName(item);
      const installed = await bridge.invoke<{ cache_path?: string; target_path?: string }>('install_online_preset', {
        downloadUrl: grant.download_url,
        sha256: grant.sha256 || item.sha256 || null,
        folderName,
        customDir: null,
        syncToJianying: false,
        installKind: 'video_template',
      });
      const templatePath = installed.cache_path || installed.target_path || '';
      const saved = await bridge.invoke<{ config_path: string; tool_dir: string; skill_dir: string }>(
        'save_video_template_config',
        {
          slug: folderName,
          templateName: item.name || folderName,
          templateDir: templatePath,
          templateConfigJson: JSON.stringify(item.template_config ?? {}),
        },
      );
      const info: TemplateInstallInfo = {
        templatePath,
        configPath: saved.config_path,
        toolDir: saved.tool_dir,
        skillDir: saved.skill_dir,
      };
      setInstallMap({ ...mapRef.current, [item.slug]: info });
      void refreshInstallMap([item]);
      showNotice(`视频模板“${name}”已下载到 Tarvo 。`);
      return info;
    } catch (err) {
      showError(err);
      return null;
    } finally {
      setInstalling(null);
      endDownload();
    }
  };

  const copyVideoTemplatePrompt = async (item: VideoTemplateItem) => {
    closeMenu();
    let facts: TemplateInstallInfo | null = installMap[item.slug]?.configPath ? installMap[item.slug] : null;
    if (!facts && item.template_config_file) {
      facts = {
        templatePath: item.template_dir ?? '',
        configPath: item.template_config_file,
        toolDir: item.tool_dir ?? undefined,
        skillDir: item.skill_dir ?? undefined,
      };
    }
    if (!facts) facts = await installVideoTemplate(item);
    if (!facts?.configPath) return;
    const prompt = videoTemplatePrompt(item, facts.configPath, {
      agentContextFile: snapshot?.agent_context_file,
      libraryLine: await readPromptLibraryLine(bridge),
    });
    const ok = await copyPromptText(prompt, { notice: showNotice, error: showError }, '视频模板 Agent 提示词已复制。');
    if (ok) {
      setCopied({
        title: '提示词已复制',
        message: `视频模板“${displayName(item)}”的提示词已复制。`,
        detail: PROMPT_NEXT_STEP,
      });
    }
  };

  return { installing, installVideoTemplate, copyVideoTemplatePrompt, copied, setCopied };
}
