// The small readings of the editing settings panel.

export const HEAD_TRIM_OPTIONS: readonly { value: number; label: string }[] = [
  { value: 0, label: '不跳过' },
  { value: 500, label: '0.5 秒 推荐' },
  { value: 1000, label: '1 秒' },
  { value: 2000, label: '2 秒' },
  { value: 3000, label: '3 秒' },
];

export function headTrimLabel(ms: number): string {
  return HEAD_TRIM_OPTIONS.find((option) => option.value === ms)?.label ?? `${ms / 1000} 秒`;
}

type Entry = Record<string, unknown>;

function entriesOf(list: readonly unknown[]): Entry[] {
  return list.filter((e): e is Entry => !!e && typeof e === 'object');
}

/** One of the entry's KEY, API_KEY or X-API-KEY parameters has a value. */
export function serviceKeyFilled(list: readonly unknown[], serviceType: string): boolean {
  const entry = entriesOf(list).find((e) => e.type === serviceType);
  if (!entry) return false;
  const params = Array.isArray(entry.parameters) ? entriesOf(entry.parameters) : [];
  return params.some((p) => ['KEY', 'API_KEY', 'X-API-KEY'].includes(String(p.key ?? '')) && String(p.value ?? '').trim() !== '');
}

/** 1 for a Pexels entry, plus the custom entries. */
export function optionalServiceCount(list: readonly unknown[]): number {
  const entries = entriesOf(list);
  const pexels = entries.some((e) => e.type === 'pexels') ? 1 : 0;
  return pexels + entries.filter((e) => e.type === 'custom').length;
}
