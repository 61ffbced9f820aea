// The settings screen's rules that need no React: the reset options, the
// preset-folder save, the checks of the template test and the path check of
// a dropped or chosen skill extension package.

import { fileUrlToPath, pathKey, uniquePaths } from '../../components/templateImport/model';
import { userAgentPlatform } from '../../api/platform';

export type ResetOptionKey =
  | 'hot_templates'
  | 'local_hot_templates'
  | 'video_templates'
  | 'local_video_templates'
  | 'subtitle_presets'
  | 'presets'
  | 'python_runtime'
  | 'ffmpeg_runtime'
  | 'layout_templates';

export type ResetOptions = Record<ResetOptionKey, boolean>;

export const RESET_OPTIONS: readonly { key: ResetOptionKey; label: string; group: 'templates' | 'runtimes' }[] = [
  { key: 'hot_templates', label: '删除：已下载爆款模板', group: 'templates' },
  { key: 'local_hot_templates', label: '删除：本地爆款模板', group: 'templates' },
  { key: 'video_templates', label: '删除：已下载 AI 剪辑模板', group: 'templates' },
  { key: 'local_video_templates', label: '删除：本地 AI 剪辑模板', group: 'templates' },
  { key: 'subtitle_presets', label: '删除：重点字幕预设', group: 'templates' },
  { key: 'presets', label: '删除：普通预设下载数据', group: 'templates' },
  { key: 'python_runtime', label: '删除：Python 运行环境', group: 'runtimes' },
  { key: 'ffmpeg_runtime', label: '删除：FFmpeg 运行环境', group: 'runtimes' },
  { key: 'layout_templates', label: '删除：画面版式模板', group: 'runtimes' },
];

export function defaultResetOptions(): ResetOptions {
  return Object.fromEntries(RESET_OPTIONS.map((option) => [option.key, false])) as ResetOptions;
}

export interface PresetScan {
  preset_dir: string;
  exists: boolean;
  presets?: unknown[];
  warnings?: string[];
}

/** "已设置" needs both folders, and the preset folder must have been found by the last scan. */
export function pathsCardReady(customPresetDir: string, draftOutputDir: string, scan: PresetScan | null): boolean {
  return Boolean(customPresetDir.trim() && scan?.exists && scan.preset_dir && draftOutputDir.trim());
}

/** The refusal of a preset folder, in the separators of the machine the folder is on. */
export function presetDirNotFound(separator: string): string {
  const tree = `Combination${separator}Presets`;
  return `未检测到剪映组合预设目录，请选择包含 ${tree} 的剪映预设根目录，或直接选择 ${tree}。`;
}

// The page runs on the client's own machine (its window, or a browser on
// loopback): the browser's system is the one whose paths are meant.
export const PRESET_DIR_NOT_FOUND = presetDirNotFound(userAgentPlatform().platform === 'windows' ? '\\' : '/');

/** A help section said only where the page runs on Linux, where JianyingPro's own folders do not exist. */
export function linuxHelp(lines: string[], platform = userAgentPlatform().platform): { heading: string; lines: string[] }[] {
  return platform === 'linux' ? [{ heading: '在 Linux 上', lines }] : [];
}

/** What saving a typed preset folder does once it was scanned: refuse, or store the located folder. */
export function presetDirSaveDecision(typed: string, scan: PresetScan): { save: string; notice: string } | { error: string } {
  if (!scan.exists || !scan.preset_dir) return { error: PRESET_DIR_NOT_FOUND };
  return {
    save: scan.preset_dir,
    notice: scan.preset_dir !== typed ? '已自动定位到剪映组合预设目录，并重新扫描。' : '剪映预设目录已保存，已重新扫描。',
  };
}

// ---- template test ----

export type TemplateTestType = 'hot_template' | 'video_template';

export interface TemplateTestFields {
  templateType: TemplateTestType;
  zipPath: string;
  draftOutputDir: string;
  materialDir: string;
  mp4File: string;
  srtFile: string;
}

/** The refusal before any command runs, else the command's input. */
export function templateTestInput(fields: TemplateTestFields): { error: string } | { input: Record<string, unknown> } {
  const zipPath = fields.zipPath.trim();
  const draftOutputDir = fields.draftOutputDir.trim();
  const hot = fields.templateType === 'hot_template';
  if (!zipPath) return { error: '请先拖入模板 zip 或模板文件夹，或粘贴完整路径。' };
  if (!draftOutputDir) return { error: '请先在剪映路径设置中填写草稿保存位置。' };
  if (!hot && !fields.mp4File.trim()) return { error: '视频模板测试需要填写测试视频 MP4。' };
  if (!hot && !fields.srtFile.trim()) return { error: '视频模板测试需要填写测试字幕 SRT。' };
  return {
    input: {
      templateType: fields.templateType,
      zipPath,
      draftOutputDir,
      materialDir: hot ? fields.materialDir.trim() : null,
      mp4File: hot ? null : fields.mp4File.trim(),
      srtFile: hot ? null : fields.srtFile.trim(),
    },
  };
}

/** The folder of a report file: the text before its last separator. */
export function reportFolder(file: string): string {
  const at = Math.max(file.lastIndexOf('\\'), file.lastIndexOf('/'));
  return at > 0 ? file.slice(0, at) : '';
}

// ---- skill extension packages ----

/** A dropped address as a local path; a host becomes a UNC prefix. Null when the address does not parse. */
function extensionUrlToPath(text: string): string | null {
  try {
    const url = new URL(text);
    const path = decodeURIComponent(url.pathname);
    if (url.host) return `\\\\${url.host}${path.replace(/\//g, '\\')}`;
    return /^\/[A-Za-z]:/.test(path) ? path.slice(1) : path;
  } catch {
    return null;
  }
}

function isAbsolutePath(path: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('/') || path.startsWith('\\\\');
}

/** The one ZIP package a drop or a choice names, or the message that refuses it. */
export function extensionPackagePath(items: readonly string[]): { path: string } | { error: string } {
  const paths: string[] = [];
  for (const raw of items) {
    for (const line of raw.split(/\r?\n/)) {
      let text = line.trim();
      if (!text || text.startsWith('#')) continue;
      if (text.length >= 2 && text.startsWith('"') && text.endsWith('"')) text = text.slice(1, -1).trim();
      if (!text) continue;
      if (/^file:/i.test(text)) {
        const local = extensionUrlToPath(text);
        if (local === null) return { error: '无法读取文件路径，请使用选择文件按钮。' };
        text = local;
      }
      if (!isAbsolutePath(text)) return { error: '无法读取本地文件路径，请使用选择文件按钮。' };
      paths.push(text);
    }
  }
  const distinct = new Map<string, string>();
  for (const path of paths) distinct.set(pathKey(path).toLowerCase(), path);
  if (distinct.size === 0) return { error: '未能读取拖入文件的路径，请使用选择文件按钮。' };
  if (distinct.size > 1) return { error: '每次请只拖入一个 ZIP 扩展包。' };
  const [path] = distinct.values();
  if (!path.toLowerCase().endsWith('.zip')) return { error: '请选择或拖入 ZIP 格式的扩展包。' };
  return { path };
}

/** Import paths of a drop: trimmed, unquoted, file addresses as local paths, empties dropped. */
export function importDropPaths(filePaths: readonly string[], uriList: string, plain: string): string[] {
  const fromText = [uriList, plain]
    .flatMap((text) => text.split(/\r?\n/))
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'));
  const paths = [...filePaths, ...fromText]
    .map((path) => path.trim())
    .map((path) => (path.length >= 2 && path.startsWith('"') && path.endsWith('"') ? path.slice(1, -1).trim() : path))
    .map(fileUrlToPath)
    .filter((path) => path !== '');
  // A browser gives one drop as both a URI list and plain text.
  return uniquePaths(paths);
}
