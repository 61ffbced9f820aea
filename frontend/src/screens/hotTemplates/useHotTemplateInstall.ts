import { useState } from 'react';
import { apiRequest } from '../../api/request';
import { isPlainObject } from '../../api/json';
import { useBridge } from '../../bridge';
import { BATCH_PROMPT_NEXT_STEP, PROMPT_NEXT_STEP, type PromptCopied } from '../../components/PromptCopiedDialog';
import { copyPromptText, hotTemplateBatchPrompt, hotTemplatePrompt } from '../../state/agentPrompts';
import { useAgentContext } from '../../state/agentContextSync';
import { useBusy } from '../../state/busy';
import { useNotices } from '../../state/notices';
import { useGateCheck, useSession } from '../../state/session';
import { readPromptLibraryLine } from '../../state/sucaiContext';
import { readInstallMap, templateFolderName, type HotTemplateItem, type TemplateInstallInfo } from './model';

/**
 * Installing an online template and copying the Agent prompts that need one
 * installed: a template not installed yet is installed first.
 */
export function useHotTemplateInstall(
  updateInstallMap: (next: Record<string, TemplateInstallInfo>) => void,
  refreshInstalls: (templates: HotTemplateItem[]) => Promise<void>,
  closeMenu: () => void,
) {
  const bridge = useBridge();
  const { showToast, showNotice, showError, clearError, clearNotice } = useNotices();
  const busy = useBusy();
  const session = useSession();
  const gateCheck = useGateCheck();
  const { snapshot } = useAgentContext();
  const [installing, setInstalling] = useState<string | null>(null);
  const [copied, setCopied] = useState<PromptCopied | null>(null);

  const installHotTemplate = async (item: HotTemplateItem): Promise<TemplateInstallInfo | null> => {
    if (!gateCheck()) return null;
    if (!busy.beginDownload(`正在下载并安装：${item.name || item.slug}`)) return null;
    clearError();
    clearNotice();
    setInstalling(`hot:${item.slug}`);
    try {
      const grant = await apiRequest<Record<string, unknown>>('/api/templates/download', {
        method: 'POST',
        body: { type: 'hot_template', slug: item.slug, purpose: 'normal' },
        token: session.token || null,
      });
      const folderName = templateFolderName(item);
      const installed = await bridge.invoke<Record<string, unknown>>('install_online_preset', {
        downloadUrl: grant.download_url,
        sha256: grant.sha256 ?? item.sha256 ?? null,
        folderName,
        customDir: null,
        syncToJianying: false,
        installKind: 'hot_template',
      });
      const templateDir = String(installed.cache_path ?? installed.target_path ?? '');
      const saved = await bridge.invoke<Record<string, unknown>>('save_hot_template_config', {
        slug: folderName,
        templateName: item.name || folderName,
        templateDir,
        templateConfigJson: JSON.stringify(isPlainObject(item.template_config) ? item.template_config : {}),
      });
      const info: TemplateInstallInfo = {
        templatePath: templateDir,
        configPath: String(saved.config_path ?? ''),
        toolDir: String(saved.tool_dir ?? ''),
        skillDir: String(saved.skill_dir ?? ''),
      };
      updateInstallMap({ ...readInstallMap(), [item.slug]: info });
      void refreshInstalls([item]);
      showNotice('模板已下载到 Tarvo ，复制 Agent 提示词后即可开始创作。');
      return info;
    } catch (err) {
      showError(err);
      return null;
    } finally {
      setInstalling(null);
      busy.endDownload();
    }
  };

  // The install map's entry with a configuration, else a local record's own.
  const installFacts = (item: HotTemplateItem): TemplateInstallInfo | null => {
    const entry = readInstallMap()[item.slug];
    if (entry?.configPath) return entry;
    if (item.template_config_file) {
      return {
        templatePath: item.template_dir ?? '',
        configPath: item.template_config_file,
        toolDir: item.tool_dir,
        skillDir: item.skill_dir,
      };
    }
    return null;
  };

  const promptContext = async () => ({
    agentContextFile: snapshot?.agent_context_file,
    libraryLine: await readPromptLibraryLine(bridge),
  });

  const copyHotTemplatePrompt = async (item: HotTemplateItem) => {
    closeMenu();
    const facts = installFacts(item) ?? (await installHotTemplate(item));
    if (!facts?.configPath) return;
    const prompt = hotTemplatePrompt(item, facts.configPath, await promptContext());
    if (await copyPromptText(prompt, { notice: showNotice, error: showError }, 'Agent 提示词已复制。')) {
      setCopied({
        title: '提示词已复制',
        message: `爆款模板“${item.name || item.slug}”的提示词已复制。`,
        detail: PROMPT_NEXT_STEP,
      });
    }
  };

  const copyHotTemplateBatchPrompt = async (chosen: HotTemplateItem[]) => {
    if (chosen.length < 2) {
      showToast('请至少选择 2 个爆款模板。');
      return;
    }
    // One after the other: the busy guard lets one installation run at a time.
    for (const item of chosen) {
      const facts = installFacts(item) ?? (await installHotTemplate(item));
      if (!facts?.configPath) {
        showError(`模板“${item.name || item.slug}”下载失败，暂时无法复制批量提示词。`);
        return;
      }
    }
    const prompt = hotTemplateBatchPrompt(chosen, await promptContext());
    const notice = `已复制 ${chosen.length} 个模板的批量提示词。`;
    if (await copyPromptText(prompt, { notice: showNotice, error: showError }, notice)) {
      setCopied({
        title: '批量提示词已复制',
        message: `已复制 ${chosen.length} 个爆款模板的批量提示词。`,
        detail: BATCH_PROMPT_NEXT_STEP,
      });
    }
  };

  return { installing, installHotTemplate, copyHotTemplatePrompt, copyHotTemplateBatchPrompt, copied, setCopied };
}
