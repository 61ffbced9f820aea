// Adding JianyingPro presets as key-subtitle presets: the import dialog of
// kind `subtitle` and the local presets' context menu both run this one
// import, which copies and analyses the folders natively and puts what it
// accepts into the AI preset index.

import type { Bridge } from '../../bridge';
import {
  checkKeySubtitleResults,
  cleanSubmittedPaths,
  failedCall,
  pathKey,
  type KeySubtitleImportResult,
} from '../../components/templateImport/model';
import { errorText } from '../../api/errors';
import type { PresetAnalysis, PresetListEntry } from '../../state/presets/records';
import { listedItem, type PresetIndexEntry, type PresetItem } from '../../state/presets/model';
import { changeAiPresetIndex, currentAiPresetIndex, putAiPreset } from '../../state/presets/aiPresetIndex';

export const INDEX_LOADING = '重点字幕预设正在加载，请稍后再添加。';
const NO_PATHS = '没有读取到路径，请选择预设或重新拖入 ZIP、预设文件夹。';

const NO_TEXT_SLOTS = '该预设未检测到可替换文字槽，不能添加为重点字幕预设。';
// The native import's own refusal of the same preset; the page says it in its words.
const NATIVE_NO_TEXT_SLOTS = '该预设没有可用的文字槽和字数限制，无法作为重点字幕导入。';

/** Why a preset cannot serve as a key-subtitle preset, or null when it can. */
export function textSlotProblem(analysis: PresetAnalysis | undefined): string | null {
  if (!analysis?.slot_count) return NO_TEXT_SLOTS;
  if (!analysis.slot_max_chars?.length) return '该预设未检测到文字槽字数上限，不能添加为重点字幕预设。';
  return null;
}

/** Paths compare with forward slashes, without trailing slashes, drive paths lower-cased. */
function samePath(a: string | undefined | null, b: string | undefined | null): boolean {
  if (!a || !b) return false;
  const key = (path: string) => pathKey(path).replace(/\/+$/, '');
  return key(a) === key(b);
}

const nonEmpty = (value: string | null | undefined): string | undefined => (value ? value : undefined);

/** A scanned preset as far as the scan told it (the dialog's list may carry less). */
export type ScannedEntry = Partial<PresetListEntry> & { folder_path: string };

function listEntry(scanned: ScannedEntry): PresetListEntry {
  return {
    id: scanned.id ?? null,
    name: scanned.name ?? '',
    folder_name: scanned.folder_name ?? '',
    folder_path: scanned.folder_path,
    category_id: scanned.category_id ?? null,
    category_name: scanned.category_name ?? null,
    cover_path: scanned.cover_path ?? null,
    preview_path: scanned.preview_path ?? null,
    manifest_path: scanned.manifest_path ?? null,
    updated_at: scanned.updated_at ?? null,
    tags: Array.isArray(scanned.tags) ? scanned.tags : [],
    orientation: scanned.orientation ?? null,
    analysis: scanned.analysis ?? {},
    sort_order: scanned.sort_order ?? null,
  };
}

/** The index item for one accepted result, from the result, its local preset and the entry it replaces. */
export function keySubtitleItem(
  result: KeySubtitleImportResult,
  scanned: ScannedEntry | undefined,
  entry: PresetIndexEntry | undefined,
): PresetItem {
  const presetPath = result.preset_path ?? '';
  const local = scanned ? listEntry(scanned) : undefined;
  const fromLocal = local ? listedItem('local', local) : undefined;
  const analysis = result.analysis as PresetAnalysis;
  return {
    key: fromLocal?.key ?? entry?.preset_id ?? `local:${presetPath}`,
    source: 'local',
    id: fromLocal?.id ?? entry?.preset_id ?? '',
    name: nonEmpty(local?.name) ?? nonEmpty(result.name) ?? nonEmpty(result.folder_name) ?? '本地字幕预设',
    folderName: nonEmpty(result.folder_name) ?? local?.folder_name ?? '',
    folderPath: presetPath,
    category: fromLocal?.category ?? '',
    categoryIds: fromLocal?.categoryIds ?? (entry?.category_ids.length ? entry.category_ids : ['default']),
    tags: fromLocal?.tags ?? entry?.tags ?? [],
    filterTags: fromLocal?.filterTags ?? entry?.tags ?? [],
    status: 'local',
    coverPath: nonEmpty(result.cover_path) ?? nonEmpty(local?.cover_path) ?? entry?.cover_path ?? null,
    previewPath: nonEmpty(result.preview_path) ?? nonEmpty(local?.preview_path) ?? entry?.preview_path ?? null,
    aiEditingReady: true,
    subtitlePosition: 'unspecified',
    subtitleStyleType: 'unspecified',
    orientation: nonEmpty(analysis?.orientation) ?? local?.orientation ?? null,
    analysis,
  };
}

export interface KeySubtitleImportOptions {
  customDir: string | null;
  /** The local preset the paths come from (the context menu's). */
  preset?: ScannedEntry;
  /** The scanned JianyingPro presets, to match a result by its source folder. */
  scanned?: readonly ScannedEntry[];
  onNotice?(text: string): void;
}

export interface KeySubtitleImportOutcome {
  results: KeySubtitleImportResult[];
  added: PresetItem[];
}

let running = false;

/** Another import runs (its dialog and the context menu wait for it). */
export function keySubtitleImportRunning(): boolean {
  return running;
}

/**
 * Imports the paths; the accepted presets enter the index switched on. Gives
 * no result at all when another import runs.
 */
export async function importKeySubtitlePresets(
  bridge: Bridge,
  raw: readonly string[],
  options: KeySubtitleImportOptions,
): Promise<KeySubtitleImportOutcome> {
  if (running) return { results: [], added: [] };
  if (!currentAiPresetIndex().loaded) {
    options.onNotice?.(INDEX_LOADING);
    return { results: [{ source_path: '', ok: false, message: INDEX_LOADING }], added: [] };
  }
  const paths = cleanSubmittedPaths(raw);
  if (paths.length === 0) return { results: [{ source_path: '', ok: false, message: NO_PATHS }], added: [] };
  running = true;
  try {
    let reply: KeySubtitleImportResult[];
    try {
      const answer = await bridge.invoke<KeySubtitleImportResult[]>('import_local_ai_presets', {
        paths,
        customDir: options.customDir,
      });
      reply = Array.isArray(answer) ? answer : [];
    } catch (err) {
      return { results: failedCall(paths, errorText(err)), added: [] };
    }
    const entries = currentAiPresetIndex().index.presets;
    const added: PresetItem[] = [];
    const results = checkKeySubtitleResults(reply).map((result) => {
      if (!result.ok) return result.message === NATIVE_NO_TEXT_SLOTS ? { ...result, message: NO_TEXT_SLOTS } : result;
      const local = options.preset ?? options.scanned?.find((p) => samePath(p.folder_path, result.source_path));
      const entry = entries.find((e) => samePath(e.preset_path, result.preset_path));
      const item = keySubtitleItem(result, local, entry);
      const problem = textSlotProblem(item.analysis);
      if (problem) return { ...result, ok: false, message: problem };
      added.push(item);
      return result;
    });
    if (added.length > 0) {
      await changeAiPresetIndex(bridge, (index) =>
        added.reduce((next, item) => putAiPreset(next, item, item.folderPath, true), index),
        // The index store logs a failed save; the presets stay in page memory.
      ).catch(() => undefined);
      options.onNotice?.(`已添加 ${added.length} 个重点字幕预设。`);
    }
    return { results, added };
  } finally {
    running = false;
  }
}
