// The material library the agent should use, as agent-context.json carries
// it: the page's stored choices applied to the library status.

import type { Bridge } from '../bridge';
import { readStored } from './storage';
import { isPlainObject } from '../api/json';

export const SELECTED_LIBRARY_KEY = 'korrindo.sucai.selectedLibraryId';
export const SELECTED_COLLECTION_KEY = 'korrindo.sucai.selectedCollectionId';
export const DEFAULT_LIBRARY_KEY = 'korrindo.sucai.defaultLibraryId';
export const MATCHING_POLICY_KEY = 'korrindo.sucai.matchingPolicy';

interface ContextLibrary {
  id: string;
  name: string;
  root_path: string;
}

interface ContextStatus {
  db_path?: string;
  libraries?: ContextLibrary[];
  collections?: { id: string; library_id: string; name: string }[];
}

export interface MatchingPolicy {
  enabled: boolean;
  mode: 'smart' | 'recent' | 'limit';
  recent_video_count: 5 | 10 | 20;
  max_usage_count: 1 | 2 | 3 | 5;
  fallback: 'least_used' | 'manual';
}

const pick = <T>(value: unknown, allowed: readonly T[], fallback: T): T =>
  allowed.includes(value as T) ? (value as T) : fallback;

/** A missing or invalid member takes its default. */
export function readMatchingPolicy(): MatchingPolicy {
  let stored: Record<string, unknown> = {};
  try {
    const value: unknown = JSON.parse(readStored(MATCHING_POLICY_KEY) ?? '{}');
    if (isPlainObject(value)) stored = value;
  } catch {
    // the defaults
  }
  return {
    enabled: typeof stored.enabled === 'boolean' ? stored.enabled : true,
    mode: pick(stored.mode, ['smart', 'recent', 'limit'] as const, 'smart'),
    recent_video_count: pick(stored.recent_video_count, [5, 10, 20] as const, 10),
    max_usage_count: pick(stored.max_usage_count, [1, 2, 3, 5] as const, 1),
    fallback: pick(stored.fallback, ['least_used', 'manual'] as const, 'least_used'),
  };
}

/** The default library, else the selected one, else the collection's, else the last of the list. */
export function contextLibrary<L extends ContextLibrary>(status: { libraries?: L[]; collections?: ContextStatus['collections'] } | null): L | null {
  const libraries = status?.libraries ?? [];
  if (libraries.length === 0) return null;
  const byId = (id: string | null | undefined) => (id ? libraries.find((l) => l.id === id) ?? null : null);
  const collectionId = readStored(SELECTED_COLLECTION_KEY);
  const collection = collectionId ? status?.collections?.find((c) => c.id === collectionId) : undefined;
  return (
    byId(readStored(DEFAULT_LIBRARY_KEY)) ??
    byId(readStored(SELECTED_LIBRARY_KEY)) ??
    byId(collection?.library_id) ??
    libraries[libraries.length - 1]
  );
}

/** "\\?\UNC\" becomes "\\", "\\?\" is dropped. */
export function withoutVerbatimPrefix(path: string): string {
  if (path.startsWith('\\\\?\\UNC\\')) return '\\\\' + path.slice(8);
  if (path.startsWith('\\\\?\\')) return path.slice(4);
  return path;
}

/** Null without a database path or a library. */
export function sucaiContext(status: ContextStatus | null) {
  const library = contextLibrary(status);
  if (!status?.db_path || !library) return null;
  const collectionId = readStored(SELECTED_COLLECTION_KEY) ?? '';
  const collection = status.collections?.find((c) => c.id === collectionId && c.library_id === library.id);
  const root = withoutVerbatimPrefix(library.root_path);
  return {
    db_path: withoutVerbatimPrefix(status.db_path),
    library_id: library.id,
    library_name: library.name,
    library_root: root,
    current_library_id: library.id,
    current_library_name: library.name,
    current_library_root: root,
    collection_id: collection?.id ?? '',
    collection_name: collection?.name ?? '',
    analysis_batch_limit: 10,
    matching_policy: readMatchingPolicy(),
  };
}

/** "素材库：<name>", with " / <collection>" when a collection of it is chosen; empty without a context library. */
export function promptLibraryLine(status: ContextStatus | null): string {
  const library = contextLibrary(status);
  if (!library) return '';
  const collectionId = readStored(SELECTED_COLLECTION_KEY) ?? '';
  const collection = status?.collections?.find((c) => c.id === collectionId && c.library_id === library.id);
  return collection ? `素材库：${library.name} / ${collection.name}` : `素材库：${library.name}`;
}

/**
 * The library status without its materials: the libraries with their
 * counters and the database path, all the page reads it for (the materials
 * it shows come from the search), in a few kilobytes.
 */
export function readLibraryStatus<T>(bridge: Pick<Bridge, 'invoke'>): Promise<T> {
  return bridge.invoke<T>('get_sucai_db_status', { materialLimit: 0 });
}

/** The library line from a fresh status read; empty when the read fails. */
export async function readPromptLibraryLine(bridge: Pick<Bridge, 'invoke'>): Promise<string> {
  try {
    return promptLibraryLine(await readLibraryStatus<ContextStatus>(bridge));
  } catch {
    return '';
  }
}
