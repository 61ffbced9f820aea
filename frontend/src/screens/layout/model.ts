// The layout template screen's reading of the library reply, its labels, its
// search and what a switch sends back.

import { layoutUpdate, type LayoutPackageStatus, type RuntimeDescriptor } from '../../state/runtimes';

export interface LayoutTemplate {
  layoutId: string;
  name: string;
  enabled: boolean;
  sceneType: string;
  orientation: string;
  templateMode: string;
  standardSubtitleMode: string;
  layoutKind: string;
  slotCount: number;
  isDefault: boolean;
  aiAutoUse: boolean;
  aiUsagePriority: string;
  materialFitNote: string;
  materialOrientationRequirement: string;
  aiDescription: string;
  recommendedSubtitlePosition: string;
  fallbackSubtitlePosition: string;
  coverPath: string;
  previewPath: string;
}

export interface LayoutLibrary {
  templates: LayoutTemplate[];
  warnings: string[];
}

type Fields = Record<string, unknown>;

const str = (value: unknown): string => (typeof value === 'string' ? value : '');

export function parseLayoutLibrary(reply: unknown): LayoutLibrary {
  const root = (typeof reply === 'object' && reply !== null ? reply : {}) as Fields;
  const list = Array.isArray(root.templates) ? root.templates : [];
  const templates = list
    .filter((item): item is Fields => typeof item === 'object' && item !== null)
    .map((r) => ({
      layoutId: str(r.layout_id),
      name: str(r.name),
      enabled: r.enabled !== false,
      sceneType: str(r.scene_type),
      orientation: str(r.orientation),
      templateMode: str(r.template_mode),
      standardSubtitleMode: str(r.standard_subtitle_mode),
      layoutKind: str(r.layout_kind),
      slotCount: typeof r.slot_count === 'number' && r.slot_count >= 0 ? Math.floor(r.slot_count) : 0,
      isDefault: r.is_default === true,
      aiAutoUse: r.ai_auto_use === true,
      aiUsagePriority: str(r.ai_usage_priority),
      materialFitNote: str(r.material_fit_note),
      materialOrientationRequirement: str(r.material_orientation_requirement),
      aiDescription: str(r.ai_description),
      recommendedSubtitlePosition: str(r.recommended_subtitle_position),
      fallbackSubtitlePosition: str(r.fallback_subtitle_position),
      coverPath: str(r.cover_path),
      previewPath: str(r.preview_path),
    }));
  const warnings = Array.isArray(root.warnings) ? root.warnings.filter((w): w is string => typeof w === 'string') : [];
  return { templates, warnings };
}

const SCENES: Record<string, string> = { with_aroll: '有口播人物', broll_only: '不使用口播人物' };
const ORIENTATIONS: Record<string, string> = { portrait: '竖屏', landscape: '横屏', any: '通用' };
const MODES: Record<string, string> = { visual_only: '仅画面', visual_with_text: '画面＋字幕' };
const POSITIONS: Record<string, string> = { top: '字幕上方', middle: '字幕中间', bottom: '字幕下方' };

export const sceneLabel = (value: string) => SCENES[value] ?? '场景未设置';
export const orientationLabel = (value: string) => ORIENTATIONS[value] ?? '方向未设置';
export const modeLabel = (value: string) => MODES[value] ?? '类型未设置';
export const brollLabel = (count: number) => (count > 0 ? `${count} 个 B-roll` : '无需 B-roll');
export const positionLabel = (value: string) => POSITIONS[value] ?? '字幕未设置';

/** Matches the id, name, description and material note, ignoring case. */
export function filterTemplates(templates: LayoutTemplate[], query: string): LayoutTemplate[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return templates;
  return templates.filter((t) =>
    [t.layoutId, t.name, t.aiDescription, t.materialFitNote].some((field) => field.toLowerCase().includes(needle)),
  );
}

/**
 * What a switch sends: the template and only the switches turned. The list
 * the page shows may be older than the installed package, so its copy of the
 * other fields is never sent back as the user's choice.
 */
export function switchPayload(t: LayoutTemplate, change: { enabled?: boolean; aiAutoUse?: boolean }) {
  return {
    layoutId: t.layoutId,
    ...(change.enabled === undefined ? {} : { enabled: change.enabled }),
    ...(change.aiAutoUse === undefined ? {} : { aiAutoUse: change.aiAutoUse }),
  };
}

export function packageButtonLabel(
  installing: boolean,
  status: LayoutPackageStatus | null,
  descriptor: RuntimeDescriptor | null,
): string {
  if (installing) return '安装中';
  if (layoutUpdate(status, descriptor)) return '更新版式';
  return status?.installed ? '重新安装' : '安装版式';
}
