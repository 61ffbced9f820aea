// The preset records the native scans answer and the import of preset
// folders and packages, which the preset screens and the settings share.
import type { Bridge } from '../../bridge';

export interface PresetCategory {
  id: string;
  name: string;
  parent_id: string | null;
}

export interface PresetAnalysis {
  slot_count?: number;
  slot_max_chars?: number[];
  duration_ms?: number;
  suggest_duration_ms?: number;
  orientation?: string;
  style_tags?: string[];
  subtitle_position?: string;
}

export interface PresetListEntry {
  id: string | null;
  name: string;
  folder_name: string;
  folder_path: string;
  category_id: string | null;
  category_name: string | null;
  cover_path: string | null;
  preview_path: string | null;
  manifest_path: string | null;
  updated_at: number | null;
  tags: string[];
  orientation: string | null;
  analysis: PresetAnalysis;
  sort_order: number | null;
}

export interface PresetScanReply {
  preset_dir: string;
  store_path: string;
  exists: boolean;
  categories: PresetCategory[];
  presets: PresetListEntry[];
  warnings: string[];
}

export interface PresetInstallResult {
  installed: boolean;
  message: string;
  target_path: string;
  cache_path: string | null;
  backup_path: string | null;
}

export interface PathActionResult {
  source_path: string;
  ok: boolean;
  message: string;
  target_path: string | null;
}

/** The line shown after an import: the count when any preset went in, else the first failure. */
export function importSummary(results: readonly PathActionResult[]): { ok: boolean; text: string } {
  const installed = results.filter((result) => result.ok).length;
  if (installed > 0) return { ok: true, text: `已导入 ${installed} 个预设。` };
  return { ok: false, text: results[0]?.message || '没有导入成功的预设。' };
}

/** Imports preset folders and ZIP packages into JianyingPro: every path's result and the line to show. */
export async function installImportedPresets(
  bridge: Pick<Bridge, 'invoke'>,
  paths: string[],
  customDir: string | null,
): Promise<{ results: PathActionResult[]; summary: { ok: boolean; text: string } }> {
  const reply = await bridge.invoke<unknown>('install_imported_presets', { paths, customDir });
  const results = Array.isArray(reply) ? (reply as PathActionResult[]) : [];
  return { results, summary: importSummary(results) };
}

/** The custom folder to save after a scan at start: the folder actually found, when it differs. */
export function foundPresetDir(setting: string, reply: PresetScanReply): string | null {
  const wanted = setting.trim();
  if (!wanted || !reply.exists || !reply.preset_dir || reply.preset_dir === wanted) return null;
  return reply.preset_dir;
}
