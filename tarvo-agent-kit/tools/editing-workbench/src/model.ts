// What the page makes of the task model: the lines with their words and
// times, read by the same time rule as the client (above 1000 is milliseconds).

export interface Word {
  idx: number | null;
  text: string;
  start: number;
  end: number;
}

export interface Line {
  id: string;
  text: string;
  start: number;
  end: number;
  words: Word[];
}

export interface SilencePeriod {
  start: number;
  end: number;
}

export interface Analysis {
  peaks: number[];
  duration: number;
  silences: SilencePeriod[];
}

type Json = unknown;
export type JsonObject = Record<string, Json>;

export function isObject(v: Json): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Seconds of a time value; a number above 1000 was written in milliseconds. */
export function timeValueSeconds(v: Json): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) return 0;
  return v > 1000 ? v / 1000 : v;
}

function timeOf(o: JsonObject, key: string): number {
  return timeValueSeconds(key in o ? o[key] : o[`${key}_ms`]);
}

function textOf(o: JsonObject): string {
  const t = 'text' in o ? o.text : o.word;
  return typeof t === 'string' ? t : '';
}

/** The id the client gives a line: its trimmed line_id (else id), else line_NNN. */
export function lineId(o: JsonObject, position: number): string {
  const raw = 'line_id' in o ? o.line_id : o.id;
  if (typeof raw === 'string' && raw.trim() !== '') return raw.trim();
  const index = o.index;
  const n = Number.isInteger(index) && (index as number) >= 0 ? (index as number) : position + 1;
  return `line_${String(n).padStart(3, '0')}`;
}

function wordsOf(o: JsonObject): Word[] {
  const words = Array.isArray(o.words) ? o.words : [];
  return words.filter(isObject).map((w) => ({
    idx: Number.isInteger(w.idx) ? (w.idx as number) : null,
    text: textOf(w),
    start: timeOf(w, 'start'),
    end: timeOf(w, 'end'),
  }));
}

export function linesFrom(list: Json): Line[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((o, i) => {
    const words = wordsOf(o);
    const text = textOf(o) || words.map((w) => w.text).join('');
    return { id: lineId(o, i), text, start: timeOf(o, 'start'), end: timeOf(o, 'end'), words };
  });
}

/** The lines to show: the saved review first, then the line timeline, then the recognised speech. */
export function taskLines(model: JsonObject): Line[] {
  const review = isObject(model.review_state) ? linesFrom(model.review_state.review_lines) : [];
  if (review.length > 0) return review;
  const timeline = isObject(model.line_timeline) ? linesFrom(model.line_timeline.lines) : [];
  if (timeline.length > 0) return timeline;
  const segments = isObject(model.segments) ? model.segments.segments : model.segments;
  return linesFrom(segments);
}

/** The line under the play head: the last line that has started and not ended. */
export function activeLineIndex(lines: Line[], time: number): number {
  let found = -1;
  lines.forEach((line, i) => {
    if (line.start <= time && time < line.end) found = i;
  });
  return found;
}

export function analysisFrom(peaks: Json, silences: Json): Analysis | null {
  if (!isObject(peaks) || !Array.isArray(peaks.peaks)) return null;
  const periods = isObject(silences) && Array.isArray(silences.periods) ? silences.periods : [];
  return {
    peaks: peaks.peaks.map((p) => (typeof p === 'number' ? p : 0)),
    duration: typeof peaks.duration === 'number' ? peaks.duration : 0,
    silences: periods.filter(isObject).map((p) => ({ start: timeValueSeconds(p.start), end: timeValueSeconds(p.end) })),
  };
}

/** m:ss.d */
export function formatTime(seconds: number): string {
  const s = Math.max(0, seconds);
  const m = Math.floor(s / 60);
  const rest = s - m * 60;
  return `${m}:${rest.toFixed(1).padStart(4, '0')}`;
}

/** The task the address names: /tarvo/<id>, or ?task=, ?task_id=, ?task_dir=. */
export function taskQuery(location: { pathname: string; search: string }): string | null {
  const params = new URLSearchParams(location.search);
  const id = params.get('task') ?? params.get('task_id');
  if (id) return `task_id=${encodeURIComponent(id)}`;
  const dir = params.get('task_dir');
  if (dir) return `task_dir=${encodeURIComponent(dir)}`;
  const m = location.pathname.match(/^\/tarvo\/([^/]+)/);
  if (m) return `task_id=${encodeURIComponent(decodeURIComponent(m[1]))}`;
  return null;
}
