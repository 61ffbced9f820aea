// What the draft-template editor derives from the manifest, the analysis and
// the last validation. Everything here is read-only except `ai_usage`.
import { draftTemplateAnalysisPrompt } from '../../state/agentPrompts';
import { isPlainObject, text } from '../../api/json';

export type Json = unknown;
export type JsonObject = Record<string, unknown>;

export interface EditorReply {
  manifest: JsonObject;
  analysis: JsonObject;
  validation: JsonObject;
  templateDir: string;
  manifestPath: string;
}

/** An object as it is, a JSON text parsed; anything else becomes an empty object. */
export function readObject(value: unknown): JsonObject {
  if (typeof value === 'string') {
    try {
      return readObject(JSON.parse(value));
    } catch {
      return {};
    }
  }
  return isPlainObject(value) ? value : {};
}

export function readReply(reply: unknown): EditorReply {
  const data = readObject(reply);
  return {
    manifest: readObject(data.manifest),
    analysis: readObject(data.analysis),
    validation: readObject(data.validation),
    templateDir: typeof data.template_dir === 'string' ? data.template_dir : '',
    manifestPath: typeof data.manifest_path === 'string' ? data.manifest_path : '',
  };
}

function list(value: unknown): unknown[] | undefined {
  return Array.isArray(value) ? value : undefined;
}

function objects(value: unknown[] | undefined): JsonObject[] {
  return (value ?? []).filter(isPlainObject);
}

function num(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

/** A list of `assets`, else the same list at the manifest's top level. */
function assetList(manifest: JsonObject, key: string): unknown[] | undefined {
  const assets = readObject(manifest.assets);
  return list(assets[key]) ?? list(manifest[key]);
}

export function catalog(manifest: JsonObject): JsonObject {
  return readObject(manifest.semantic_catalog);
}

export function tracks(manifest: JsonObject, analysis: JsonObject): unknown[] {
  return list(manifest.tracks) ?? list(analysis.tracks) ?? [];
}

export interface Collection {
  key: string;
  label: string;
  items: JsonObject[];
}

const SOUND_KINDS = new Set(['sound', 'sound_effect', 'sfx']);

function kindOf(item: JsonObject): string {
  return text(item.type) || text(item.kind);
}

export function audioCollections(manifest: JsonObject): Collection[] {
  const audio = objects(assetList(manifest, 'audio'));
  const music: Collection = { key: 'music', label: '背景音乐', items: objects(assetList(manifest, 'music')) };
  const soundList = objects(assetList(manifest, 'sound_effects'));
  const sounds: Collection =
    soundList.length > 0
      ? { key: 'sound_effects', label: '音效', items: soundList }
      : { key: 'audio', label: '音效', items: audio.filter((item) => SOUND_KINDS.has(kindOf(item))) };
  const other: Collection = {
    key: 'audio',
    label: '配音与其他音频',
    items: audio.filter((item) => {
      const kind = kindOf(item);
      return kind !== 'music' && !SOUND_KINDS.has(kind);
    }),
  };
  return [music, sounds, other];
}

function slotKey(item: JsonObject): string {
  return `${String(item.track_index)}:${String(item.segment_index)}`;
}

/** Effects whose effect event sits on the same segment as a subtitle or title slot. */
function effectsBoundToTextSlots(manifest: JsonObject): Set<string> {
  const slots = readObject(manifest.slots);
  const slotKeys = new Set([...objects(list(slots.subtitle)), ...objects(list(slots.title))].map(slotKey));
  const bound = new Set<string>();
  for (const event of objects(list(manifest.events))) {
    if (event.kind !== 'effect' || typeof event.asset_ref !== 'string') continue;
    if (slotKeys.has(slotKey(event))) bound.add(event.asset_ref);
  }
  return bound;
}

export function effectCollections(manifest: JsonObject): Collection[] {
  const bound = effectsBoundToTextSlots(manifest);
  return [
    { key: 'transitions', label: '转场', items: objects(assetList(manifest, 'transitions')) },
    {
      key: 'effects',
      label: '独立画面效果',
      items: objects(assetList(manifest, 'effects')).filter(
        (item) => !(typeof item.asset_ref === 'string' && bound.has(item.asset_ref)),
      ),
    },
    { key: 'video_effects', label: '视频特效', items: objects(assetList(manifest, 'video_effects')) },
    { key: 'stickers', label: '贴纸', items: objects(assetList(manifest, 'stickers')) },
  ];
}

const PATH_KEYS = ['package_path', 'packaged_path', 'original_path', 'path'];

export function resourceFiles(manifest: JsonObject, analysis: JsonObject): unknown[] {
  const found =
    list(readObject(manifest.resource_package).resources) ?? list(manifest.resources) ?? list(analysis.resources);
  if (found) return found;
  const assets = readObject(manifest.assets);
  return Object.values(assets)
    .flatMap((value) => objects(list(value)))
    .filter((item) => PATH_KEYS.some((key) => key in item));
}

export interface WarningItem {
  code: string;
  message: string;
  level: 'error' | 'warning';
  /** The resource the warning is about, when it names one. */
  path: string;
}

const WARNING_PATH_KEYS = ['original_path', 'package_path', 'path'];

function warningItem(value: unknown, fallbackLevel: 'error' | 'warning'): WarningItem {
  if (!isPlainObject(value)) return { code: '', message: String(value), level: fallbackLevel, path: '' };
  const level = value.level === 'error' ? 'error' : value.level === undefined ? fallbackLevel : 'warning';
  const path = WARNING_PATH_KEYS.map((key) => text(value[key])).find(Boolean) ?? '';
  // A missing resource comes with its path and no text of its own.
  const missing = value.missing === true && path ? `资源文件缺失：${path}` : '';
  const message = text(value.message) || text(value.detail) || missing;
  // A font left out of the package is told once, with the texts that use it.
  const uses = typeof value.text_count === 'number' && value.text_count > 1 ? `（${value.text_count} 处文字使用）` : '';
  return { code: text(value.code), message: message + uses, level, path };
}

export function warnings(manifest: JsonObject, analysis: JsonObject, validation: JsonObject): WarningItem[] {
  const diagnostics = objects(list(analysis.resource_diagnostics)).filter(
    (item) => item.missing === true || item.level === 'warning' || item.level === 'error',
  );
  return [
    ...(list(catalog(manifest).analysis_issues) ?? []).map((item) => warningItem(item, 'warning')),
    ...(list(analysis.warnings) ?? []).map((item) => warningItem(item, 'warning')),
    ...onePerFile(diagnostics.map((item) => warningItem(item, 'warning'))),
    ...(list(validation.errors) ?? []).map((item) => warningItem(item, 'error')),
    ...(list(validation.warnings) ?? []).map((item) => warningItem(item, 'warning')),
  ];
}

/** A file the draft names many times is told once, with how often. */
function onePerFile(items: WarningItem[]): WarningItem[] {
  const seen = new Map<string, { item: WarningItem; times: number }>();
  for (const item of items) {
    const key = `${item.level}\u0000${item.code}\u0000${item.path}\u0000${item.message}`;
    const known = seen.get(key);
    if (known) known.times += 1;
    else seen.set(key, { item, times: 1 });
  }
  return [...seen.values()].map(({ item, times }) =>
    times > 1 ? { ...item, message: `${item.message}（${times} 处引用）` } : item,
  );
}

/** The messages a check reports: errors first, then warnings. */
export function validationMessages(validation: JsonObject): string[] {
  const message = (item: unknown, fallback: string) => {
    if (typeof item === 'string') return item || fallback;
    if (!isPlainObject(item)) return fallback;
    return text(item.message) || text(item.detail) || text(item.code) || fallback;
  };
  return [
    ...(list(validation.errors) ?? []).map((item) => message(item, '校验错误')),
    ...(list(validation.warnings) ?? []).map((item) => message(item, '校验警告')),
  ];
}

export type DurationUnit = 'us' | 'ms';

/**
 * A duration in the unit its field names. Without a unit (a value whose
 * origin is unknown) one above 100,000 is taken as microseconds, else as
 * milliseconds.
 */
export function formatDuration(value: unknown, unit?: DurationUnit): string {
  const raw = num(value);
  if (raw === undefined) return '—';
  const inMicroseconds = unit === 'us' || (unit === undefined && raw > 100_000);
  const seconds = inMicroseconds ? raw / 1_000_000 : raw / 1000;
  // Rounded before it is split, so 119.6 s reads 2分0秒 and never 1分60秒.
  const tenths = Math.round(seconds * 10) / 10;
  if (tenths < 10) return `${tenths.toFixed(1)}秒`;
  const whole = Math.round(seconds);
  if (whole < 60) return `${whole}秒`;
  return `${Math.floor(whole / 60)}分${whole % 60}秒`;
}

/** The template's length: the manifest's `duration_ms`, else its `duration_us`, else the analysis's. */
export function templateDuration(manifest: JsonObject, analysis: JsonObject): string {
  const ms = num(manifest.duration_ms);
  if (ms !== undefined) return formatDuration(ms, 'ms');
  return formatDuration(num(manifest.duration_us) ?? analysis.duration_us, 'us');
}

export function usageInstructions(manifest: JsonObject): string {
  return text(readObject(manifest.ai_usage).instructions);
}

/** The only edit the editor makes: `instructions` merged into `ai_usage`, priority "user". */
export function withInstructions(manifest: JsonObject, instructions: string): JsonObject {
  const aiUsage = isPlainObject(manifest.ai_usage) ? manifest.ai_usage : {};
  return { ...manifest, ai_usage: { ...aiUsage, instructions, priority: 'user' } };
}

/** The agent prompt that completes a template's analysis: the one the AI editing prompts share. */
export function analysisPrompt(templateDir: string, manifestPath: string): string {
  return draftTemplateAnalysisPrompt(templateDir, manifestPath);
}

/** A member's text: a JSON object shows its `text`; line breaks become " / ". */
export function memberText(member: JsonObject): string {
  const pick = (value: unknown): string => {
    if (isPlainObject(value)) return text(value.text);
    return text(value);
  };
  const raw = pick(member.display_name) || pick(member.sample_text);
  const joined = raw.replace(/\s*[\r\n]+\s*/g, ' / ').trim();
  return joined || '可替换文字';
}

export function itemName(item: JsonObject, position: number): string {
  return text(item.name) || text(item.display_name) || text(item.kind) || `项目 ${position}`;
}

const KIND_LABELS: Record<string, string> = {
  music: '背景音乐',
  sound_effects: '音效',
  audio: '其他音频',
  transitions: '转场',
  effects: '独立画面效果',
  video_effects: '视频特效',
  stickers: '贴纸',
};

export function kindLabel(collectionKey: string, item: JsonObject): string {
  return KIND_LABELS[collectionKey] ?? (text(item.kind) || '元素');
}

export function itemFacts(item: JsonObject): string[] {
  const facts: string[] = [];
  const duration = num(item.duration_us);
  if (duration !== undefined && duration > 0) facts.push(formatDuration(duration, 'us'));
  const volume = num(item.volume) ?? num(item.original_volume);
  if (volume !== undefined) facts.push(`音量 ${volume.toFixed(2)}`);
  const count = num(item.sample_count);
  if (count !== undefined && count > 1) facts.push(`出现 ${count} 次`);
  if (item.has_animation === true) facts.push(text(item.animation_label) || '带动画');
  return facts;
}

export function itemNote(item: JsonObject): string {
  return text(item.usage_note) || text(item.role) || text(item.note);
}

export function count(value: unknown): number {
  return Array.isArray(value) ? value.length : 0;
}
