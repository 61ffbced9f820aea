// The prompts that hand AI editing work to the outside agent. The page never
// starts a job itself: the user pastes one of these into the agent, which
// finds everything else through agent-context.json.

export const NO_AGENT_CONTEXT = '未生成 Agent 索引文件，请先打开 Tarvo 设置页确认配置。';

/** Drops a Windows extended-length prefix: \\?\UNC\x → \\x, \\?\x → x. */
export function stripVerbatimPrefix(path: string): string {
  if (path.startsWith('\\\\?\\UNC\\')) return '\\\\' + path.slice(8);
  if (path.startsWith('\\\\?\\')) return path.slice(4);
  return path;
}

export interface PromptTemplate {
  name?: string | null;
  slug?: string | null;
}

export interface PromptContext {
  /** agent_context_file of the latest snapshot, when there is one. */
  agentContextFile?: string | null;
  /** "素材库：…", or empty without a chosen library. */
  libraryLine?: string;
}

export function promptTemplateName(template: PromptTemplate): string {
  return template.name || template.slug || '未命名模板';
}

function contextFileLine(context: PromptContext): string {
  return context.agentContextFile ? stripVerbatimPrefix(context.agentContextFile) : NO_AGENT_CONTEXT;
}

function templateLines(template: PromptTemplate, parameterPath: string, context: PromptContext): string[] {
  const name = promptTemplateName(template);
  const slug = template.slug ?? '';
  const path = parameterPath ? stripVerbatimPrefix(parameterPath) : '';
  return [
    `模板：${name}`,
    slug && slug !== name ? `模板标识：${slug}` : '',
    path ? `模板参数：${path}` : '',
    context.libraryLine ?? '',
  ].filter(Boolean);
}

const INSTALL_SKILL = '如果没有安装这个 Skill，请从 Agent 上下文文件里的 Skill 源目录先进行安装。';
const READ_CONTEXT_FIRST = '请先读取 Agent 上下文文件，并优先使用上方模板参数；如果路径不存在，再根据模板名称从 Agent 上下文中查找。';

export function hotTemplatePrompt(template: PromptTemplate, parameterPath: string, context: PromptContext): string {
  return [
    '调用 $tarvo-hot-template-skill，使用青禾 Tarvo 的爆款模板生成剪映视频草稿。',
    '',
    'Agent 上下文文件：',
    contextFileLine(context),
    '',
    '任务：单个模板',
    ...templateLines(template, parameterPath, context),
    '',
    '请根据我接下来提供的主题、产品资料或内容方向，适配这个模板生成一条剪映视频草稿。',
    READ_CONTEXT_FIRST,
    INSTALL_SKILL,
    '',
    '现在开始。',
  ].join('\n');
}

export function hotTemplateBatchPrompt(templates: readonly PromptTemplate[], context: PromptContext): string {
  const lines = templates.map((template, i) => {
    const name = promptTemplateName(template);
    const slug = template.slug ?? '';
    return `${i + 1}. ${name}${slug && slug !== name ? `（${slug}）` : ''}`;
  });
  return [
    `调用 $tarvo-hot-template-skill，使用青禾 Tarvo 的 ${templates.length} 个爆款模板批量生成剪映视频草稿。`,
    '',
    'Agent 上下文文件：',
    contextFileLine(context),
    '',
    '任务：批量生成',
    '模板：',
    ...lines,
    '',
    ...(context.libraryLine ? [context.libraryLine, ''] : []),
    '请基于我接下来提供的同一个主题、产品资料或内容方向，分别适配每一个模板。',
    '每个模板都要根据自己的文字位置、建议字数、画面节奏和素材位需求，重新创作一个独立版本。',
    '不要把同一份文案原样套用到所有模板；每个模板最终生成一个独立剪映草稿。',
    '请先读取 Agent 上下文文件，根据模板名称找到对应模板参数文件和本地客户端接口。',
    INSTALL_SKILL,
    '',
    '现在开始。',
  ].join('\n');
}

export function videoTemplatePrompt(template: PromptTemplate, parameterPath: string, context: PromptContext): string {
  return [
    '调用 $tarvo-video-template-skill，使用青禾 Tarvo 的视频模板生成剪映视频草稿。',
    '',
    'Agent 上下文文件：',
    contextFileLine(context),
    '',
    '任务：视频模板',
    ...templateLines(template, parameterPath, context),
    '',
    '请根据我接下来提供的视频、音频、SRT 字幕文件，或者文案，适配这个模板生成剪映草稿。',
    READ_CONTEXT_FIRST,
    INSTALL_SKILL,
    '',
    '我的视频、音频、SRT 字幕文件，或者要处理的文案：',
  ].join('\n');
}

export function draftTemplateAnalysisPrompt(templateDir?: string | null, manifestPath?: string | null): string {
  const folder = templateDir || '<模板目录>';
  const manifest = manifestPath || `${folder}\\draft_template_manifest.json`;
  return [
    '请完善本地 AI 剪辑草稿模板的分析结果。',
    '',
    `模板目录：${folder}`,
    `模板清单：${manifest}`,
    '',
    '请读取模板目录中的原始 draft_content.json、draft_template_analysis.json、draft_template_manifest.json 和 *.template.json。不要修改原始剪映草稿。',
    '',
    '任务：',
    '1. 检查代码自动识别的标准字幕、视频标题、重点文字、固定贴片、BGM、音效、贴纸、特效及组合关系。',
    '2. 优先处理 text_role 为空或 classification_confidence=unknown 的文字元素；高置信度结果没有明确证据时不要覆盖。',
    '3. text_role 只能填写 title、emphasis、fixed_overlay；分别表示视频标题、重点文字、固定贴片。',
    '4. duration_policy 只能填写 original、full_timeline、bound_subtitle。覆盖原草稿全程的标题或固定贴片使用 full_timeline；普通片头标题使用 original；重点文字使用 bound_subtitle。',
    '5. max_chars 是硬上限：中文和全角字符按 1，英文、数字、半角标点按 0.5，空白不计。不得填写建议最小字数。',
    '6. 可完善 display_name、usage_note、text_role、duration_policy、classification_reason，并将你确认的项目设为 classification_source=agent。',
    '7. 保留 asset_ref、event_ref、资源路径和所有剪映内部参数，不得重新生成或删除底层资源。',
    '8. 直接更新 draft_template_manifest.json；如涉及模板整体使用规则，同步更新 *.template.json 的 ai_usage。完成后说明修改了哪些待判断项目。',
  ].join('\n');
}

export const COPY_FAILED = '复制失败，请手动选择文本复制。';

/**
 * Copies the trimmed text. Resolves true on success; an empty text is not
 * copied and counts as failed. `report` hears the notice or the failure.
 */
export async function copyPromptText(
  text: string,
  report: { notice(text: string): void; error(text: string): void },
  notice = '已复制。',
  clipboard: Pick<Clipboard, 'writeText'> | undefined = globalThis.navigator?.clipboard,
): Promise<boolean> {
  const trimmed = text.trim();
  if (!trimmed) return false;
  try {
    if (!clipboard) throw new Error('no clipboard');
    await clipboard.writeText(trimmed);
    report.notice(notice);
    return true;
  } catch {
    report.error(COPY_FAILED);
    return false;
  }
}
