// Readers for JSON that came from outside (the bridge, the web service, stored settings):
// each answers one question the same way everywhere it is asked.

/** An object with members: not null, not an array. */
export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A string as it is; anything else is empty. */
export function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** A string without its surrounding white space; anything else is empty. */
export function trimmedText(value: unknown): string {
  return text(value).trim();
}

/** A string as it is, a number written out; anything else is empty (ids sent either way). */
export function textOrNumber(value: unknown): string {
  return typeof value === 'number' ? String(value) : text(value);
}

/** A string as it is, null or a missing value empty, anything else written out (hand-edited settings). */
export function looseText(value: unknown): string {
  return value === null || value === undefined ? '' : String(value);
}
