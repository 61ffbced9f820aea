// The music and packaging libraries as the native side answers them, and the
// state pills that the editing settings panel shows for them.

export interface BgmItem {
  bgm_id: string;
  name: string;
  file_name: string;
  file_path: string;
}

export interface BgmResource {
  bgm_ref: string;
  name: string;
}

export interface BgmPackage {
  package_id: string;
  name: string;
  source_type: 'builtin' | 'user' | string;
  enabled: boolean;
  resources: BgmResource[];
}

/** A package the last listing could not read; the user may delete it. */
export interface UnreadablePackage {
  package_id: string;
  name: string;
  preset_path: string;
  reason: string;
}

/**
 * What a reply tells beside the library: a listing names every package it
 * passed over; any reply may name an index that was set aside.
 */
export interface LibraryProblems {
  warnings?: string[];
  unreadable_packages?: UnreadablePackage[];
}

export interface BgmLibrary extends LibraryProblems {
  items: BgmItem[];
  resource_packages: BgmPackage[];
}

export type PackagingKind = 'sound' | 'sticker' | 'flower_text' | 'video_effect' | 'transition';

export interface PackagingResource {
  resource_ref: string;
  kind: PackagingKind | string;
  name: string;
  enabled: boolean;
}

export interface PackagingPackage {
  package_id: string;
  name: string;
  source_type: 'builtin' | 'user' | string;
  enabled: boolean;
  counts: Partial<Record<PackagingKind, number>>;
  resources: PackagingResource[];
}

export interface PackagingLibrary extends LibraryProblems {
  packages: PackagingPackage[];
}

export interface PresetCandidate {
  folder_path: string;
  name: string;
  folder_name: string;
}

export const PACKAGING_KINDS: { kind: PackagingKind; label: string }[] = [
  { kind: 'sound', label: '音效' },
  { kind: 'sticker', label: '贴纸' },
  { kind: 'flower_text', label: '花字' },
  { kind: 'video_effect', label: '特效' },
  { kind: 'transition', label: '转场' },
];

export function kindLabel(kind: string): string {
  return PACKAGING_KINDS.find((entry) => entry.kind === kind)?.label ?? kind;
}

export interface Pill {
  text: string;
  ok: boolean;
}

/** Before the dialog loaded the library the pill reads "管理". */
export function bgmPill(library: BgmLibrary | null): Pill {
  if (!library) return { text: '管理', ok: false };
  const count =
    library.items.length +
    library.resource_packages.filter((pkg) => pkg.enabled).reduce((sum, pkg) => sum + pkg.resources.length, 0);
  if (count > 0) return { text: `${count} 首`, ok: true };
  if (library.resource_packages.length > 0) return { text: '已停用', ok: false };
  return { text: '管理', ok: false };
}

export function packagingPill(library: PackagingLibrary | null): Pill {
  if (!library || library.packages.length === 0) return { text: '管理', ok: false };
  return { text: `${library.packages.length} 个包`, ok: library.packages.some((pkg) => pkg.enabled) };
}

/** Minutes and two-digit seconds; "0:00" for an unknown or negative time. */
export function formatPlayTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** Local paths of a drop: the file:// URIs the window hands over. */
export function droppedPaths(data: Pick<DataTransfer, 'getData'> | null): string[] {
  if (!data) return [];
  return data
    .getData('text/uri-list')
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.startsWith('file://'))
    .map((uri) => {
      try {
        return decodeURIComponent(new URL(uri).pathname);
      } catch {
        return '';
      }
    })
    .filter((path) => path !== '');
}
