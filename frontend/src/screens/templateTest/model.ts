// What the template test tool shows of the packing and test replies.

export interface PackReply {
  ok: boolean;
  message: string;
  zipPath: string;
  missing: string[];
  copied: number;
  refs: number;
}

export interface TestReply {
  ok: boolean;
  message: string;
  slug: string;
  draftDir: string;
  templateDir: string;
  reportFile: string;
  textSlots: number;
  mediaSlots: number;
  subtitleStyles: number;
  missingResources: number;
  materials: number;
  reused: boolean;
}

type Fields = Record<string, unknown>;

const fields = (value: unknown): Fields => (typeof value === 'object' && value !== null ? (value as Fields) : {});
const str = (value: unknown): string => (typeof value === 'string' ? value : '');
const num = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);

export function readPackReply(value: unknown): PackReply {
  const f = fields(value);
  return {
    ok: f.ok === true,
    message: str(f.message),
    zipPath: str(f.zip_path),
    missing: Array.isArray(f.missing_resources) ? f.missing_resources.filter((m): m is string => typeof m === 'string') : [],
    copied: num(f.copied_resource_count) ?? 0,
    refs: num(f.resource_ref_count) ?? 0,
  };
}

export function readTestReply(value: unknown): TestReply {
  const f = fields(value);
  const counts = fields(f.counts);
  return {
    ok: f.ok === true,
    message: str(f.message),
    slug: str(f.template_slug),
    draftDir: str(f.draft_dir),
    templateDir: str(f.template_dir),
    reportFile: str(f.report_file),
    textSlots: num(counts.text_slot_count) ?? num(counts.title_slot_count) ?? 0,
    mediaSlots: num(counts.media_slot_count) ?? 0,
    subtitleStyles: num(counts.subtitle_style_count) ?? 0,
    missingResources: num(counts.resource_missing_count) ?? 0,
    materials: num(counts.source_material_count) ?? 0,
    reused: counts.material_reused === true,
  };
}

/** The lines under a pack result: the missing references (12 at most) or the copy figures. */
export function packDetail(reply: PackReply): string[] {
  if (reply.missing.length === 0) return [`已复制资源 ${reply.copied} / 引用资源 ${reply.refs}`];
  const lines = [`缺失资源 ${reply.missing.length} 个：`, ...reply.missing.slice(0, 12)];
  if (reply.missing.length > 12) lines.push(`还有 ${reply.missing.length - 12} 个未显示`);
  return lines;
}

/** The folder of a file: the text before its last separator. */
export function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return at > 0 ? path.slice(0, at) : '';
}

export type TemplateKind = 'hot_template' | 'video_template';

export interface TestFields {
  kind: TemplateKind;
  testPath: string;
  draftsDir: string;
  materialDir: string;
  mp4: string;
  srt: string;
}

/** The first check that fails, in the order the tool asks, else nothing. */
export function testFieldsError(f: TestFields): string {
  if (!f.testPath.trim()) return '请先拖入模板 zip 或模板文件夹，或粘贴完整路径。';
  if (!f.draftsDir.trim()) return '请先在剪映路径设置中填写草稿保存位置。';
  if (f.kind === 'video_template' && !f.mp4.trim()) return '视频模板测试需要填写测试视频 MP4。';
  if (f.kind === 'video_template' && !f.srt.trim()) return '视频模板测试需要填写测试字幕 SRT。';
  return '';
}

export function testInput(f: TestFields): Record<string, unknown> {
  const hot = f.kind === 'hot_template';
  return {
    templateType: f.kind,
    zipPath: f.testPath.trim(),
    draftOutputDir: f.draftsDir.trim(),
    materialDir: hot ? f.materialDir.trim() : null,
    mp4File: hot ? null : f.mp4.trim(),
    srtFile: hot ? null : f.srt.trim(),
  };
}
