import { describe, expect, it, vi } from 'vitest';
import {
  COPY_FAILED,
  NO_AGENT_CONTEXT,
  copyPromptText,
  draftTemplateAnalysisPrompt,
  hotTemplateBatchPrompt,
  hotTemplatePrompt,
  stripVerbatimPrefix,
  videoTemplatePrompt,
} from './agentPrompts';

describe('agent prompts', () => {
  it('writes the video template prompt line by line, ending on the open line', () => {
    const prompt = videoTemplatePrompt({ name: '口播模板', slug: 'talk-01' }, '\\\\?\\C:\\data\\talk-01.template.json', {
      agentContextFile: '/data/agent-context.json',
      libraryLine: '素材库：产品 / 新品',
    });
    expect(prompt.split('\n')).toEqual([
      '调用 $tarvo-video-template-skill，使用青禾 Tarvo 的视频模板生成剪映视频草稿。',
      '',
      'Agent 上下文文件：',
      '/data/agent-context.json',
      '',
      '任务：视频模板',
      '模板：口播模板',
      '模板标识：talk-01',
      '模板参数：C:\\data\\talk-01.template.json',
      '素材库：产品 / 新品',
      '',
      '请根据我接下来提供的视频、音频、SRT 字幕文件，或者文案，适配这个模板生成剪映草稿。',
      '请先读取 Agent 上下文文件，并优先使用上方模板参数；如果路径不存在，再根据模板名称从 Agent 上下文中查找。',
      '如果没有安装这个 Skill，请从 Agent 上下文文件里的 Skill 源目录先进行安装。',
      '',
      '我的视频、音频、SRT 字幕文件，或者要处理的文案：',
    ]);
  });

  it('leaves out what is unknown or repeats the name', () => {
    const lines = hotTemplatePrompt({ name: 'same', slug: 'same' }, '', {}).split('\n');
    expect(lines[3]).toBe(NO_AGENT_CONTEXT);
    expect(lines.slice(6, 8)).toEqual(['模板：same', '']);
    expect(lines.at(-1)).toBe('现在开始。');
    expect(videoTemplatePrompt({ slug: '' }, '', {}).split('\n')[6]).toBe('模板：未命名模板');
  });

  it('numbers a batch and adds the library line with its empty line only when there is one', () => {
    const templates = [{ name: '甲', slug: 'a' }, { name: 'b', slug: 'b' }];
    const bare = hotTemplateBatchPrompt(templates, { agentContextFile: 'ctx' }).split('\n');
    expect(bare[0]).toBe('调用 $tarvo-hot-template-skill，使用青禾 Tarvo 的 2 个爆款模板批量生成剪映视频草稿。');
    expect(bare.slice(6, 10)).toEqual(['模板：', '1. 甲（a）', '2. b', '']);
    expect(bare[10]).toBe('请基于我接下来提供的同一个主题、产品资料或内容方向，分别适配每一个模板。');
    const withLibrary = hotTemplateBatchPrompt(templates, { agentContextFile: 'ctx', libraryLine: '素材库：x' }).split('\n');
    expect(withLibrary.slice(9, 12)).toEqual(['', '素材库：x', '']);
    expect(withLibrary).toHaveLength(bare.length + 2);
  });

  it('strips extended-length prefixes', () => {
    expect(stripVerbatimPrefix('\\\\?\\UNC\\server\\share\\x')).toBe('\\\\server\\share\\x');
    expect(stripVerbatimPrefix('\\\\?\\D:\\x')).toBe('D:\\x');
    expect(stripVerbatimPrefix('/home/x')).toBe('/home/x');
  });

  it('names the manifest beside the folder, or a placeholder', () => {
    expect(draftTemplateAnalysisPrompt('/t/demo', null).split('\n').slice(2, 4)).toEqual([
      '模板目录：/t/demo',
      '模板清单：/t/demo\\draft_template_manifest.json',
    ]);
    expect(draftTemplateAnalysisPrompt(null, '/m.json').split('\n')[2]).toBe('模板目录：<模板目录>');
  });

  it('copies trimmed text, refuses an empty one and reports a clipboard failure', async () => {
    const report = { notice: vi.fn(), error: vi.fn() };
    const writeText = vi.fn(async () => undefined);
    expect(await copyPromptText('  hello \n', report, '好了', { writeText })).toBe(true);
    expect(writeText).toHaveBeenCalledWith('hello');
    expect(report.notice).toHaveBeenCalledWith('好了');
    expect(await copyPromptText('   ', report, '好了', { writeText })).toBe(false);
    expect(writeText).toHaveBeenCalledTimes(1);
    const broken = { writeText: vi.fn(async () => Promise.reject(new Error('denied'))) };
    expect(await copyPromptText('x', report, '好了', broken)).toBe(false);
    expect(report.error).toHaveBeenCalledWith(COPY_FAILED);
  });
});
