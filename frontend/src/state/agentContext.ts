// agent-context.json is built natively from what only the page holds: the
// folders the user set, the AI service entries, the editing settings and the
// material library choice.

import type { Bridge } from '../bridge';
import { readMirroredSetting } from './clientSettings';
import { scannedPresetDir } from './presetScans';
import { readStored } from './storage';
import { readLibraryStatus, sucaiContext } from './sucaiContext';

export const HOT_TEMPLATE_SKILL_VERSION = '0.1.28';
export const VIDEO_TEMPLATE_SKILL_VERSION = '0.2.41';

const HEAD_TRIM_OPTIONS = [0, 500, 1000, 2000, 3000];
const DEFAULT_HEAD_TRIM_MS = 500;

export interface VideoEditingSettings {
  materialVideoHeadTrimMs: number;
  useCompoundFragments: true;
}

/** `korrindo.videoEditingSettings`; anything unreadable reads as the defaults. */
export function readVideoEditingSettings(): VideoEditingSettings {
  let stored: unknown;
  try {
    stored = JSON.parse(readStored('korrindo.videoEditingSettings') ?? 'null');
  } catch {
    stored = null;
  }
  const trim = typeof stored === 'object' && stored !== null ? (stored as Record<string, unknown>).materialVideoHeadTrimMs : undefined;
  return {
    materialVideoHeadTrimMs: typeof trim === 'number' && HEAD_TRIM_OPTIONS.includes(trim) ? trim : DEFAULT_HEAD_TRIM_MS,
    useCompoundFragments: true,
  };
}

/** The settings as the native side reads them. */
export function videoEditingSettingsPayload(settings: VideoEditingSettings) {
  return {
    fragment_import_mode: 'compound',
    source_trim: {
      video_head_ms: settings.materialVideoHeadTrimMs,
      apply_to: 'matched_broll_video',
      note: '仅用于匹配到的 B-roll 视频素材，不影响主视频、口播 A-roll 和图片素材。',
    },
  };
}

function serviceEntries(): unknown[] {
  try {
    const value: unknown = JSON.parse(readMirroredSetting('korrindo.thirdPartyApis') || '[]');
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

/**
 * The page's part of the document. `presetDir` is the folder the latest
 * preset scan found; without one the preset folder setting counts.
 */
export function agentContextFileInput(presetDir = scannedPresetDir(), sucai: ReturnType<typeof sucaiContext> = null) {
  return {
    preset_dir: presetDir.trim() || readMirroredSetting('korrindo.customPresetDir').trim(),
    draft_output_dir: readMirroredSetting('korrindo.draftOutputDir').trim(),
    hot_template_skill_version: HOT_TEMPLATE_SKILL_VERSION,
    video_template_skill_version: VIDEO_TEMPLATE_SKILL_VERSION,
    video_editing_settings: videoEditingSettingsPayload(readVideoEditingSettings()),
    third_party_apis: serviceEntries(),
    sucai_context: sucai,
  };
}

// One write at a time, in the order asked: every write carries the whole
// document, so a write that overtook a later one would leave older folders
// in the file (the start writes several times while the preset scan lands).
let writes: Promise<unknown> = Promise.resolve();

/**
 * Writes agent-context.json anew; answers the file's path. The document is
 * built when the write's turn comes, from the state at that time.
 */
export function saveAgentContextFile(bridge: Bridge, presetDir?: string): Promise<string> {
  const write = writes.then(async () => {
    // The material library the agent should use follows the page's choice;
    // without a readable status the agent gets none.
    const status = await readLibraryStatus<Parameters<typeof sucaiContext>[0]>(bridge).catch(() => null);
    const reply = await bridge.invoke<{ agent_context_file?: unknown }>('save_agent_context_file', {
      input: agentContextFileInput(presetDir ?? scannedPresetDir(), sucaiContext(status)),
    });
    return typeof reply?.agent_context_file === 'string' ? reply.agent_context_file : '';
  });
  writes = write.catch(() => undefined);
  return write;
}
