// The user's review as the page holds it: the task's lines as the agent wrote
// them (members the page does not know are kept), deleted words and lines,
// word text corrections and hand-marked time ranges, and the save request
// built from them.
import { isObject, lineId, timeValueSeconds, type JsonObject } from './model';

export interface TimeRange {
  start: number;
  end: number;
}

export interface Review {
  lines: JsonObject[];
  deletedWords: number[];
  deletedLines: string[];
  overrides: Record<string, string>;
  manualRanges: TimeRange[];
  userEdited: boolean;
}

function timeOf(o: JsonObject, key: string): number {
  if (key in o) return timeValueSeconds(o[key]);
  const ms = o[`${key}_ms`];
  return typeof ms === 'number' && Number.isFinite(ms) ? ms / 1000 : 0;
}

function wordsOf(line: JsonObject): JsonObject[] {
  return Array.isArray(line.words) ? line.words.filter(isObject) : [];
}

function wordIdx(word: JsonObject): number | null {
  return Number.isInteger(word.idx) ? (word.idx as number) : null;
}

function wordText(word: JsonObject, overrides: Record<string, string>): string {
  const idx = wordIdx(word);
  if (idx !== null && typeof overrides[String(idx)] === 'string') return overrides[String(idx)];
  const t = 'text' in word ? word.text : word.word;
  return typeof t === 'string' ? t : '';
}

/** The lines the user edits: the saved review, else the line timeline's lines at their source times, else the speech. */
export function editableLines(model: JsonObject): JsonObject[] {
  const state = isObject(model.review_state) ? model.review_state : {};
  if (Array.isArray(state.review_lines) && state.review_lines.some(isObject)) {
    return state.review_lines.filter(isObject).map((l) => ({ ...l }));
  }
  const timeline = isObject(model.line_timeline) && Array.isArray(model.line_timeline.lines) ? model.line_timeline.lines : [];
  if (timeline.some(isObject)) {
    return timeline.filter(isObject).map((l, i) => {
      const line: JsonObject = { line_id: lineId(l, i), text: typeof l.text === 'string' ? l.text : '' };
      line.start = l.source_start ?? 0;
      line.end = l.source_end ?? 0;
      if (Array.isArray(l.words)) line.words = l.words;
      return line;
    });
  }
  const segments = isObject(model.segments) ? model.segments.segments : model.segments;
  return Array.isArray(segments) ? segments.filter(isObject).map((l) => ({ ...l })) : [];
}

/** The review the task was saved with, or an empty one over its lines. */
export function initialReview(model: JsonObject): Review {
  const state = isObject(model.review_state) ? model.review_state : {};
  const ints = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is number => Number.isInteger(x)) : []);
  const overrides: Record<string, string> = {};
  if (isObject(state.word_text_overrides)) {
    for (const [k, v] of Object.entries(state.word_text_overrides)) if (typeof v === 'string') overrides[k] = v;
  }
  const manual = Array.isArray(state.manual_time_ranges) ? state.manual_time_ranges.filter(isObject) : [];
  return {
    lines: editableLines(model),
    deletedWords: [...new Set(ints(state.deleted_word_indices))],
    deletedLines: Array.isArray(state.deleted_line_ids) ? state.deleted_line_ids.filter((x): x is string => typeof x === 'string') : [],
    overrides,
    manualRanges: manual.map((r) => ({ start: timeOf(r, 'start'), end: timeOf(r, 'end') })).filter((r) => r.start < r.end),
    userEdited: state.review_lines_user_edited === true,
  };
}

// Structure edits need ids that do not follow positions.
function withIds(review: Review): JsonObject[] {
  return review.lines.map((l, i) => ({ ...l, line_id: lineId(l, i) }));
}

function rebuilt(line: JsonObject, words: JsonObject[], overrides: Record<string, string>): JsonObject {
  const out: JsonObject = { ...line, words };
  if (words.length > 0) {
    out.text = words.map((w) => wordText(w, overrides)).join('');
    out.text_authority = 'words';
    out.start = timeOf(words[0], 'start');
    out.end = timeOf(words[words.length - 1], 'end');
    out.word_indices = words.map(wordIdx).filter((i): i is number => i !== null);
  }
  return out;
}

/** Joins line i to the line before it. */
export function mergeWithPrevious(review: Review, i: number): Review {
  if (i <= 0 || i >= review.lines.length) return review;
  const lines = withIds(review);
  const prev = lines[i - 1];
  const cur = lines[i];
  const prevDeleted = review.deletedLines.includes(String(prev.line_id));
  const curDeleted = review.deletedLines.includes(String(cur.line_id));
  // One of the two was deleted: its speech stays cut inside the joined line,
  // as deleted words, or as a marked range where it has no numbered words;
  // its text is not brought back either.
  let deletedWords = review.deletedWords;
  let manualRanges = review.manualRanges;
  let leftOut: JsonObject | null = null;
  if (prevDeleted !== curDeleted) {
    const side = prevDeleted ? prev : cur;
    const indices = wordsOf(side).map(wordIdx);
    if (indices.length > 0 && indices.every((x) => x !== null)) {
      deletedWords = [...new Set([...deletedWords, ...(indices as number[])])].sort((x, y) => x - y);
    } else {
      const span = deleteRanges({ ...review, lines: [side], deletedLines: [String(side.line_id)], manualRanges: [] });
      manualRanges = [...manualRanges, ...span.map((r) => ({ start: r.start, end: r.end }))];
      // Its words (unnumbered, so never to be struck out) stay out of the
      // joined line: their text would come back over the cut speech.
      leftOut = side;
    }
  }
  const merged = rebuilt(prev, [prev, cur].filter((l) => l !== leftOut).flatMap(wordsOf), review.overrides);
  if (wordsOf(merged).length === 0) {
    const textOf = (l: JsonObject, deleted: boolean) => (deleted && prevDeleted !== curDeleted ? '' : String(l.text ?? ''));
    merged.text = `${textOf(prev, prevDeleted)}${textOf(cur, curDeleted)}`;
    merged.end = cur.end;
  }
  lines.splice(i - 1, 2, merged);
  const gone = new Set([String(prev.line_id), String(cur.line_id)]);
  const deletedLines = review.deletedLines.filter((id) => !gone.has(id));
  // Both deleted: the joined line is deleted too.
  if (prevDeleted && curDeleted) deletedLines.push(String(merged.line_id));
  return { ...review, lines, deletedLines, deletedWords, manualRanges, userEdited: true };
}

/** Cuts line i before its word k (never before the first). */
export function splitBefore(review: Review, i: number, k: number): Review {
  const words = i >= 0 && i < review.lines.length ? wordsOf(review.lines[i]) : [];
  if (k <= 0 || k >= words.length) return review;
  const lines = withIds(review);
  const line = lines[i];
  const taken = new Set(lines.map((l) => String(l.line_id)));
  const base = `${String(line.line_id)}_split_${wordIdx(words[k]) ?? k}`;
  let id = base;
  for (let n = 2; taken.has(id); n++) id = `${base}_${n}`;
  const left = rebuilt(line, words.slice(0, k), review.overrides);
  const right = rebuilt({ ...line, line_id: id }, words.slice(k), review.overrides);
  lines.splice(i, 1, left, right);
  const deleted = review.deletedLines.includes(String(line.line_id))
    ? [...review.deletedLines.filter((d) => d !== line.line_id), String(line.line_id), id]
    : review.deletedLines;
  return { ...review, lines, deletedLines: deleted, userEdited: true };
}

// The numbered words of a line that are not deleted: the words a correction is spread over.
function correctableWords(review: Review, line: JsonObject): JsonObject[] {
  const deleted = new Set(review.deletedWords);
  return wordsOf(line).filter((w) => wordIdx(w) !== null && !deleted.has(wordIdx(w) as number));
}

/**
 * What the correction box of line i opens with: the text of its kept words
 * with their corrections, or the line's own text when it has no words. A
 * deleted word's text is never offered, so confirming the box cannot bring
 * it back over the kept words.
 */
export function correctionText(review: Review, i: number): string {
  const line = review.lines[i];
  if (!line) return '';
  if (wordsOf(line).length === 0) return typeof line.text === 'string' ? line.text : '';
  return correctableWords(review, line)
    .map((w) => wordText(w, review.overrides))
    .join('');
}

/** A new text for line i: carried by its kept words' corrections, or the line's own text without words. */
export function setLineText(review: Review, i: number, text: string): Review {
  const line = review.lines[i];
  if (!line) return review;
  const kept = correctableWords(review, line);
  if (kept.length === 0) {
    if (wordsOf(line).length > 0) return review;
    const lines = review.lines.slice();
    lines[i] = { ...line, text, text_authority: 'literal' };
    return { ...review, lines };
  }
  const overrides = { ...review.overrides };
  distributeText(kept.map((w) => wordText(w, review.overrides)), text).forEach((part, n) => {
    overrides[String(wordIdx(kept[n]))] = part;
  });
  const lines = review.lines.slice();
  lines[i] = { ...line, text };
  return { ...review, overrides, lines };
}

/**
 * The new text of a line cut into one piece per word: each character the old
 * and the new text share (their longest common subsequence) stays with the
 * word it came from, and a new character goes with the one before it (at the
 * start, with the one after). So a later split, or the deletion of one word,
 * takes that word's share of the correction and no more.
 */
export function distributeText(oldParts: string[], text: string): string[] {
  const owner: number[] = [];
  const old: string[] = [];
  oldParts.forEach((part, n) => {
    for (const ch of Array.from(part)) {
      old.push(ch);
      owner.push(n);
    }
  });
  const fresh = Array.from(text);
  const out = oldParts.map(() => '');
  if (oldParts.length === 0) return out;
  // lcs[a][b]: the common length of old[a..] and fresh[b..].
  const width = fresh.length + 1;
  const lcs = new Uint32Array((old.length + 1) * width);
  for (let a = old.length - 1; a >= 0; a--) {
    for (let b = fresh.length - 1; b >= 0; b--) {
      lcs[a * width + b] =
        old[a] === fresh[b] ? lcs[(a + 1) * width + b + 1] + 1 : Math.max(lcs[(a + 1) * width + b], lcs[a * width + b + 1]);
    }
  }
  const ownerOfNew: (number | null)[] = [];
  let a = 0;
  for (let b = 0; b < fresh.length; ) {
    if (a < old.length && old[a] === fresh[b] && lcs[a * width + b] === lcs[(a + 1) * width + b + 1] + 1) {
      ownerOfNew.push(owner[a]);
      a++;
      b++;
    } else if (a < old.length && lcs[(a + 1) * width + b] >= lcs[a * width + b + 1]) {
      a++;
    } else {
      // Inserted: owned by the word of the character before it, once known.
      ownerOfNew.push(a > 0 ? owner[a - 1] : null);
      b++;
    }
  }
  const firstOwned = ownerOfNew.find((o): o is number => o !== null) ?? 0;
  ownerOfNew.forEach((o, b) => {
    out[o ?? firstOwned] += fresh[b];
  });
  return out;
}

export function toggleWords(review: Review, indices: number[], deleted: boolean): Review {
  const set = new Set(review.deletedWords);
  for (const i of indices) {
    if (deleted) set.add(i);
    else set.delete(i);
  }
  return { ...review, deletedWords: [...set].sort((a, b) => a - b) };
}

export function toggleLine(review: Review, i: number): Review {
  const id = lineId(review.lines[i] ?? {}, i);
  const has = review.deletedLines.includes(id);
  return { ...review, deletedLines: has ? review.deletedLines.filter((d) => d !== id) : [...review.deletedLines, id] };
}

/** The word indices between two words of the task, both included, in reading order. */
export function wordRange(review: Review, from: number, to: number): number[] {
  const all = review.lines.flatMap((l) => wordsOf(l).map(wordIdx)).filter((i): i is number => i !== null);
  const a = all.indexOf(from);
  const b = all.indexOf(to);
  if (a < 0 || b < 0) return [];
  return all.slice(Math.min(a, b), Math.max(a, b) + 1);
}

// Where each word index and line id stands in a list of lines, made once per
// list: a click changes which words are deleted, not the lines, so the spans
// are found from the deleted ones alone rather than from every word.
interface LinePlaces {
  words: Map<number, { line: number; word: JsonObject }[]>;
  lines: Map<string, number[]>;
  ws: JsonObject[][];
}
const placesCache = new WeakMap<JsonObject[], LinePlaces>();

function placesOf(lines: JsonObject[]): LinePlaces {
  const hit = placesCache.get(lines);
  if (hit) return hit;
  const places: LinePlaces = { words: new Map(), lines: new Map(), ws: [] };
  lines.forEach((line, i) => {
    const ws = wordsOf(line);
    places.ws.push(ws);
    const id = lineId(line, i);
    const same = places.lines.get(id);
    if (same) same.push(i);
    else places.lines.set(id, [i]);
    for (const w of ws) {
      const idx = wordIdx(w);
      if (idx === null) continue;
      const at = places.words.get(idx);
      if (at) at.push({ line: i, word: w });
      else places.words.set(idx, [{ line: i, word: w }]);
    }
  });
  placesCache.set(lines, places);
  return places;
}

/** The spans the review deletes, in seconds: whole lines, single words and hand-marked ranges. */
export function deleteRanges(review: Review): { start: number; end: number; reason: string }[] {
  const places = placesOf(review.lines);
  const deletedLines = new Set<number>();
  for (const id of new Set(review.deletedLines)) for (const i of places.lines.get(id) ?? []) deletedLines.add(i);
  // In reading order (line, then word) before the sort by start, which keeps
  // that order among equal starts.
  const found: { line: number; order: number; range: { start: number; end: number; reason: string } }[] = [];
  for (const i of deletedLines) {
    const line = review.lines[i];
    const timed = places.ws[i].map((w) => [timeOf(w, 'start'), timeOf(w, 'end')]).filter(([s, e]) => s < e);
    const start = timed.length ? Math.min(...timed.map(([s]) => s)) : timeOf(line, 'start');
    const end = timed.length ? Math.max(...timed.map(([, e]) => e)) : timeOf(line, 'end');
    if (start < end) found.push({ line: i, order: 0, range: { start, end, reason: '整句删除' } });
  }
  for (const idx of new Set(review.deletedWords)) {
    for (const { line, word } of places.words.get(idx) ?? []) {
      if (deletedLines.has(line)) continue;
      const order = places.ws[line].indexOf(word);
      found.push({ line, order, range: { start: timeOf(word, 'start'), end: timeOf(word, 'end'), reason: '词级删除' } });
    }
  }
  found.sort((a, b) => a.line - b.line || a.order - b.order);
  const out = found.map((f) => f.range);
  for (const r of review.manualRanges) out.push({ start: r.start, end: r.end, reason: '手动时间段' });
  return out.filter((r) => r.start < r.end).sort((a, b) => a.start - b.start);
}

/** The merge gap of the cut options as the save reads it: `merge_gap`, else `mergeGap`, else 0.15; never below 0. */
export function mergeGap(cutOptions: unknown): number {
  let gap = 0.15;
  if (isObject(cutOptions)) {
    const found = 'merge_gap' in cutOptions ? cutOptions.merge_gap : cutOptions.mergeGap;
    if (typeof found === 'number' && Number.isFinite(found)) gap = found;
  }
  return Math.max(gap, 0);
}

/**
 * The delete ranges the save will write for this review: the page's spans
 * joined across gaps of at most `gap` seconds, then cut around the
 * protected ranges. The page counts these, so the count it shows before a
 * save is the count the save answers.
 */
export function savedDeleteRanges(review: Review, gap: number, protectedRanges: TimeRange[]): TimeRange[] {
  const merged: TimeRange[] = [];
  for (const r of deleteRanges(review)) {
    const last = merged[merged.length - 1];
    if (last && r.start <= last.end + gap) last.end = Math.max(last.end, r.end);
    else merged.push({ start: r.start, end: r.end });
  }
  let out = merged;
  for (const p of protectedRanges) {
    if (!(p.start < p.end)) continue;
    out = out.flatMap((r) => {
      if (p.end <= r.start || p.start >= r.end) return [r];
      const pieces: TimeRange[] = [];
      if (p.start > r.start) pieces.push({ start: r.start, end: p.start });
      if (r.end > p.end) pieces.push({ start: p.end, end: r.end });
      return pieces;
    });
  }
  return out.filter((r) => r.end > r.start);
}

/** The protected ranges of a saved review state, in seconds (`start`, else `source_start`). */
export function protectedRangesOf(state: unknown): TimeRange[] {
  const list = isObject(state) && Array.isArray(state.protected_ranges) ? state.protected_ranges.filter(isObject) : [];
  return list.map((r) => ({
    start: 'start' in r ? timeOf(r, 'start') : timeOf(r, 'source_start'),
    end: 'end' in r ? timeOf(r, 'end') : timeOf(r, 'source_end'),
  }));
}

/** The body of POST /ai-editing/workbench/api/state. */
export function saveRequest(review: Review, model: JsonObject, task: { task_id?: string; task_dir?: string }): JsonObject {
  const state = isObject(model.review_state) ? model.review_state : {};
  const range = (r: { start: number; end: number; reason: string }) => ({ start: r.start, end: r.end, reason: r.reason });
  const body: JsonObject = {
    ...task,
    ai_selected_word_indices: Array.isArray(model.ai_selected_word_indices) ? model.ai_selected_word_indices : [],
    computed_delete_ranges: deleteRanges(review).map(range),
    deleted_line_ids: review.deletedLines,
    deleted_word_indices: review.deletedWords,
    manual_time_ranges: review.manualRanges.map((r) => range({ ...r, reason: '手动时间段' })),
    review_lines: review.lines,
    review_lines_user_edited: review.userEdited,
    // The model came in seconds (modelInSeconds), and so goes every time of the request.
    time_unit: 'seconds',
    word_text_overrides: review.overrides,
  };
  // The review this page was loaded on: a save made on an older one is refused.
  if (typeof model.review_revision === 'string') body.expected_review_revision = model.review_revision;
  if ('cut_options' in state) body.cut_options = state.cut_options;
  if (Array.isArray(state.protected_ranges)) body.protected_ranges = state.protected_ranges;
  return body;
}

/** The task a query names, for the save request. */
export function taskOfQuery(query: string): { task_id?: string; task_dir?: string } {
  const params = new URLSearchParams(query);
  const id = params.get('task_id');
  if (id) return { task_id: id };
  const dir = params.get('task_dir');
  return dir ? { task_dir: dir } : {};
}
