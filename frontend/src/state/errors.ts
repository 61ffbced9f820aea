/** The plain text of a rejection: an Error gives its message, anything else String(). */
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
