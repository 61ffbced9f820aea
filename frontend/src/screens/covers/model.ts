// The cover template library as the screen reads it, and the rules of its
// search and import.

import { isPlainObject, text } from '../../api/json';

export interface CoverTemplate {
  templateId: string;
  name: string;
  previewPath: string | null;
  hasBackground: boolean;
  warnings: string[];
  /** max_chars of the first group's slots. */
  firstSlots: number[];
}

export interface CoverLibrary {
  defaultTemplateId: string;
  templates: CoverTemplate[];
  warnings: string[];
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v) => typeof v === 'string') : []);
const record = (value: unknown): Record<string, unknown> =>
  isPlainObject(value) ? value : {};

function firstSlots(groups: unknown): number[] {
  if (!Array.isArray(groups) || groups.length === 0) return [];
  const slots = record(groups[0]).text_slots;
  return Array.isArray(slots) ? slots.map((slot) => Number(record(slot).max_chars) || 0) : [];
}

export function parseCoverLibrary(value: unknown): CoverLibrary {
  const library = record(value);
  const templates = Array.isArray(library.templates) ? library.templates : [];
  return {
    defaultTemplateId: text(library.default_template_id),
    warnings: texts(library.warnings),
    templates: templates.map((item) => {
      const t = record(item);
      const preview = text(t.preview_path);
      return {
        templateId: text(t.template_id),
        name: text(t.name),
        previewPath: preview || null,
        hasBackground: t.has_background === true,
        warnings: texts(t.warnings),
        firstSlots: firstSlots(t.groups),
      };
    }),
  };
}

export function filterCovers(templates: CoverTemplate[], query: string): CoverTemplate[] {
  const q = query.trim().toLowerCase();
  if (!q) return templates;
  return templates.filter((t) => t.name.toLowerCase().includes(q) || t.templateId.toLowerCase().includes(q));
}

export function slotSummary(slots: number[]): string {
  return slots.map((max, i) => `文字${i + 1} ≤${max}字`).join(' · ');
}

/** Trimmed, one pair of surrounding quotes dropped, and each path once. */
export function normalizeImportPaths(paths: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of paths) {
    let path = raw.trim();
    if (path.length >= 2 && path.startsWith('"') && path.endsWith('"')) path = path.slice(1, -1);
    if (!path) continue;
    const key = path.replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(path);
  }
  return out;
}

export function lastComponent(path: string): string {
  const parts = path.replace(/\\/g, '/').replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || path;
}

export interface ImportRow {
  path: string;
  ok: boolean;
  name: string;
  message: string;
  warnings: string[];
}

export const IMPORT_HINT = '（请使用单套模板 ZIP 或直接包含 preset_draft 的预设文件夹。）';

/** What one successful import added, judged against the library before it. */
export function importedRow(path: string, displayName: string, before: CoverLibrary, after: CoverLibrary): ImportRow {
  const known = new Set(before.templates.map((t) => t.templateId));
  const added = after.templates.filter((t) => !known.has(t.templateId));
  const oldWarnings = new Set(before.warnings);
  return {
    path,
    ok: true,
    name: added[0]?.name || displayName,
    message: '封面模板已添加',
    warnings: [...added.flatMap((t) => t.warnings), ...after.warnings.filter((w) => !oldWarnings.has(w))],
  };
}
