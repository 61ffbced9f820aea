// The online preset calls: the web service's lists and download grant, the
// native download, and the install places the page remembers.

import type { Bridge } from '../../bridge';
import { apiRequest } from '../../api/request';
import { fetchJsonFromList } from '../../api/listFetch';
import { webServiceBaseUrls } from '../../api/baseUrls';
import { readStored, writeStored } from '../storage';
import type { PresetInstallResult } from './records';
import { isPresetCacheFolder, onlineItem, type PresetItem } from './model';

export interface OnlineListReply {
  presets: unknown[];
  pagination?: { page?: number; page_size?: number; total?: number };
}

export interface FilterTopic {
  id: string;
  name: string;
  group_name?: string;
  tags: string[];
}

export interface FilterOptions {
  tags: string[];
  topics: FilterTopic[];
  category_options: { id: string; name: string }[];
}

export type DownloadPurpose = 'normal' | 'ai_recommended';

export async function fetchPresetPage(query: string, signal?: AbortSignal): Promise<OnlineListReply> {
  const urls = webServiceBaseUrls().map((base) => `${base}/api/presets?${query}`);
  const reply = await fetchJsonFromList<OnlineListReply>(urls, signal, 'presets');
  return { presets: Array.isArray(reply?.presets) ? reply.presets : [], pagination: reply?.pagination };
}

export async function fetchFilterOptions(): Promise<FilterOptions> {
  const urls = webServiceBaseUrls().map((base) => `${base}/api/presets/filter-options`);
  const reply = await fetchJsonFromList<Partial<FilterOptions>>(urls, undefined, 'preset filter options');
  return {
    tags: Array.isArray(reply?.tags) ? reply.tags.filter((t): t is string => typeof t === 'string') : [],
    topics: Array.isArray(reply?.topics) ? reply.topics : [],
    category_options: Array.isArray(reply?.category_options) ? reply.category_options : [],
  };
}

/**
 * The presets of one theme tag, for the recommended key-subtitle install: through
 * the request function, whose failures are the service's message or a Chinese
 * text, since the set-up shows them to the user as they are.
 */
export async function fetchThemePresets(tag: string, categoryNames: ReadonlyMap<string, string>): Promise<PresetItem[]> {
  const params = new URLSearchParams({ page: '1', page_size: '100', ai_editing_ready: '1', sort: 'latest', tags: tag });
  const reply = await apiRequest<Partial<OnlineListReply> | null>(`/api/presets?${params.toString()}`);
  const presets = Array.isArray(reply?.presets) ? reply.presets : [];
  return presets.map((raw) => onlineItem(raw, categoryNames)).filter((item): item is PresetItem => item !== null);
}

/**
 * Asks the web service for the package and has the native side download,
 * verify and unpack it. Answers the folder the preset now lives in.
 */
export async function downloadOnlinePreset(
  bridge: Bridge,
  item: PresetItem,
  options: { sync: boolean; purpose: DownloadPurpose; customDir: string | null; token: string | null },
): Promise<{ folder: string; result: PresetInstallResult }> {
  const grant = await apiRequest<{ download_url?: string; sha256?: string | null }>('/api/templates/download', {
    method: 'POST',
    body: { type: 'preset', slug: item.folderName || item.name, purpose: options.purpose },
    token: options.token,
  });
  if (!grant?.download_url) throw new Error('未取得预设下载地址，请稍后重试。');
  const result = await bridge.invoke<PresetInstallResult>('install_online_preset', {
    downloadUrl: grant.download_url,
    sha256: grant.sha256 || item.sha256 || null,
    folderName: item.folderName || item.name,
    customDir: options.sync ? options.customDir : null,
    syncToJianying: options.sync,
    installKind: options.purpose === 'ai_recommended' ? 'ai_preset' : 'preset',
  });
  const folder = result.cache_path || result.target_path;
  recordInstallPlace(item, folder);
  return { folder, result };
}

// --- install places ---------------------------------------------------------------

export const INSTALL_PATHS_KEY = 'korrindo.onlinePresetInstallPaths';

export function readInstallPlaces(): Record<string, string> {
  try {
    const value = JSON.parse(readStored(INSTALL_PATHS_KEY) ?? '{}') as unknown;
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter((e): e is [string, string] => typeof e[1] === 'string'));
  } catch {
    return {};
  }
}

function writeInstallPlaces(places: Record<string, string>) {
  writeStored(INSTALL_PATHS_KEY, JSON.stringify(places));
}

export function recordInstallPlace(item: PresetItem, folder: string) {
  const places = readInstallPlaces();
  places[item.key] = folder;
  if (item.folderName) places[item.folderName] = folder;
  writeInstallPlaces(places);
}

/** The cache scan replaces what the page remembered. */
export function replaceInstallPlaces(scanned: Record<string, string>) {
  writeInstallPlaces(scanned);
}

/** A remembered folder (or the item's own) that lies in the preset cache. */
export function installPlace(item: PresetItem, places: Record<string, string> = readInstallPlaces()): string | undefined {
  for (const candidate of [places[item.key], item.folderName ? places[item.folderName] : undefined, item.folderPath]) {
    if (candidate && isPresetCacheFolder(candidate)) return candidate;
  }
  return undefined;
}
