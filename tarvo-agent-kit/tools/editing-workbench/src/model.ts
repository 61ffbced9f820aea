// What the page makes of the task model: the lines with their words and
// times. The client hands every document over in seconds and says so
// (`time_unit`); a document without that mark is brought to seconds here by
// the client's rule for a document of unknown length, decided once for the
// whole document: milliseconds only when every plain time is a whole number
// and the largest is above 1000.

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

/** A plain time of a document in seconds: the number as it is, else 0. */
export function timeValueSeconds(v: Json): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

const PLAIN_TIME_KEYS = new Set(['start', 'end', 'source_start', 'source_end', 'target_start', 'target_end']);

/** Every object of a document that holds a plain time, with that key (without recursion: documents may nest deeply). */
function eachPlainTime(doc: Json, visit: (o: JsonObject, key: string) => void): void {
  const pending: Json[] = [doc];
  while (pending.length > 0) {
    const v = pending.pop();
    if (Array.isArray(v)) {
      pending.push(...v);
    } else if (isObject(v)) {
      for (const [key, value] of Object.entries(v)) {
        if (PLAIN_TIME_KEYS.has(key)) {
          if (typeof value === 'number' && Number.isFinite(value)) visit(v, key);
        } else {
          pending.push(value);
        }
      }
    }
  }
}

export type TimeUnit = 'seconds' | 'milliseconds';

/** The unit of a document's plain times: its `time_unit`, else the rule for a document of unknown length. */
export function documentTimeUnit(doc: Json): TimeUnit {
  const declared = isObject(doc) ? doc.time_unit : undefined;
  if (declared === 'seconds' || declared === 's') return 'seconds';
  if (declared === 'milliseconds' || declared === 'ms') return 'milliseconds';
  let largest = 0;
  let whole = true;
  let found = false;
  eachPlainTime(doc, (o, key) => {
    const x = o[key] as number;
    found = true;
    largest = Math.max(largest, x);
    if (!Number.isInteger(x)) whole = false;
  });
  return found && whole && largest > 1000 ? 'milliseconds' : 'seconds';
}

/** A copy of the document with every plain time in seconds, marked so. */
export function documentInSeconds(doc: Json): Json {
  if (!isObject(doc) && !Array.isArray(doc)) return doc;
  const copy = structuredClone(doc) as Json;
  if (documentTimeUnit(copy) === 'milliseconds') eachPlainTime(copy, (o, key) => (o[key] = (o[key] as number) / 1000));
  if (isObject(copy)) copy.time_unit = 'seconds';
  return copy;
}

/** The task model with its time documents in seconds; the page reads plain times as they are from here on. */
export function modelInSeconds(model: JsonObject): JsonObject {
  const out: JsonObject = { ...model };
  for (const key of ['review_state', 'line_timeline', 'segments', 'silence_periods']) {
    if (key in out) out[key] = documentInSeconds(out[key]);
  }
  return out;
}

/** The plain member in seconds; only when it is missing, its `_ms` twin in milliseconds. */
function timeOf(o: JsonObject, key: string): number {
  return key in o ? timeValueSeconds(o[key]) : timeValueSeconds(o[`${key}_ms`]) / 1000;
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

/** One line of a document at its position. */
export function lineFrom(o: JsonObject, position: number): Line {
  const words = wordsOf(o);
  const text = textOf(o) || words.map((w) => w.text).join('');
  return { id: lineId(o, position), text, start: timeOf(o, 'start'), end: timeOf(o, 'end'), words };
}

export function linesFrom(list: Json): Line[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map(lineFrom);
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

/**
 * What the page tells the user when the task cannot be read: the client's
 * error codes are for the agent, so each becomes a sentence here.
 */
export function taskFailureText(answer: JsonObject, status: number): string {
  const dir = typeof answer.task_dir === 'string' ? answer.task_dir : '';
  const id = typeof answer.task_id === 'string' ? answer.task_id : '';
  switch (answer.error) {
    case 'missing_task_id':
      return '读取任务失败：地址中没有任务。';
    case 'task_id_not_found':
      return `读取任务失败：没有找到任务 ${id}，请让 Agent 重新打开工作台。`;
    case 'task_dir_not_found':
      return `读取任务失败：任务文件夹不存在${dir ? `：${dir}` : '。'}`;
    default:
      return typeof answer.message === 'string' && answer.message !== ''
        ? `读取任务失败：${answer.message}`
        : `读取任务失败（HTTP ${status}）。`;
  }
}

/** The note in place of the waveform when the audio could not be analysed. */
export function analysisFailureText(answer: JsonObject, status: number): string {
  const message = typeof answer.message === 'string' ? answer.message.trim() : '';
  switch (answer.error) {
    case 'ffmpeg_not_found':
      return message || '没有检测到 FFmpeg，工作台将使用简化时间轴。';
    case 'media_not_found':
      return '没有找到这个任务的音频或视频文件，无法分析波形。';
    default:
      return message ? `音频分析失败：${message}` : `音频分析失败（HTTP ${status}）。`;
  }
}
