// The save's request and answer on the wire. A long talk's request is
// megabytes, and its answer more: the whole line timeline, for the agent.

type JsonObject = Record<string, unknown>;

/** The request's body: the same bytes as the text itself, handed over as a
 *  Blob, which the browser takes at once (a long text body is copied on the
 *  spot, tens of milliseconds). */
export function saveBody(request: JsonObject): Blob {
  return new Blob([JSON.stringify(request)]);
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;

function isSpace(b: number): boolean {
  return b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09;
}

function skipSpace(bytes: Uint8Array, i: number): number {
  while (i < bytes.length && isSpace(bytes[i])) i++;
  return i;
}

// The index after the string that opens at `i`.
function stringEnd(bytes: Uint8Array, i: number): number {
  for (i++; i < bytes.length; i++) {
    const b = bytes[i];
    if (b === BACKSLASH) i++;
    else if (b === QUOTE) return i + 1;
  }
  throw new Error('unterminated string');
}

// The index after the value that starts at `i`: a string, an array or
// object (its brackets counted, strings stepped over), or a bare word.
function valueEnd(bytes: Uint8Array, i: number): number {
  const first = bytes[i];
  if (first === QUOTE) return stringEnd(bytes, i);
  if (first === 0x7b || first === 0x5b) {
    let depth = 0;
    while (i < bytes.length) {
      const b = bytes[i];
      if (b === QUOTE) {
        i = stringEnd(bytes, i);
        continue;
      }
      if (b === 0x7b || b === 0x5b) depth++;
      else if (b === 0x7d || b === 0x5d) {
        depth--;
        if (depth === 0) return i + 1;
      }
      i++;
    }
    throw new Error('unclosed value');
  }
  const start = i;
  while (i < bytes.length && !isSpace(bytes[i]) && bytes[i] !== 0x2c && bytes[i] !== 0x7d) i++;
  if (i === start) throw new Error('missing value');
  return i;
}

/** The members of the JSON object in `bytes` as JSON.parse gives them, but
 *  those named in `skip`, whose values are stepped over unread (only their
 *  brackets and strings are followed). Throws when the text is no object. */
export function topMembers(bytes: Uint8Array, skip: ReadonlySet<string>): JsonObject {
  const decoder = new TextDecoder();
  const text = (from: number, to: number) => decoder.decode(bytes.subarray(from, to));
  const out: JsonObject = {};
  let i = skipSpace(bytes, 0);
  if (bytes[i] !== 0x7b) throw new Error('not an object');
  i = skipSpace(bytes, i + 1);
  if (bytes[i] === 0x7d) i++;
  else {
    for (;;) {
      if (bytes[i] !== QUOTE) throw new Error('missing key');
      const keyEnd = stringEnd(bytes, i);
      const key = JSON.parse(text(i, keyEnd)) as string;
      i = skipSpace(bytes, keyEnd);
      if (bytes[i] !== 0x3a) throw new Error('missing colon');
      i = skipSpace(bytes, i + 1);
      const end = valueEnd(bytes, i);
      if (!skip.has(key)) Object.defineProperty(out, key, { value: JSON.parse(text(i, end)), writable: true, enumerable: true, configurable: true });
      i = skipSpace(bytes, end);
      if (bytes[i] === 0x7d) {
        i++;
        break;
      }
      if (bytes[i] !== 0x2c) throw new Error('missing comma');
      i = skipSpace(bytes, i + 1);
    }
  }
  if (skipSpace(bytes, i) !== bytes.length) throw new Error('text after the object');
  return out;
}

/** The save's answer as the page reads it: every member but the line
 *  timeline, which the page does not show. A text of another form is read
 *  whole, as response.json() reads it; one that is no JSON object reads as {}. */
export async function readSaveAnswer(response: Response): Promise<JsonObject> {
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch {
    return {};
  }
  try {
    return topMembers(bytes, new Set(['line_timeline']));
  } catch {
    try {
      const whole: unknown = JSON.parse(new TextDecoder().decode(bytes));
      return typeof whole === 'object' && whole !== null ? (whole as JsonObject) : {};
    } catch {
      return {};
    }
  }
}
