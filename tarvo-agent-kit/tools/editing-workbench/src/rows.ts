// What the rows of the line list are drawn from, kept per line so that a
// click on one word of a long talk redraws its row and no other.
import type { Line } from './model';

/** The positions (in the line) of its deleted words, as "0,3,": a plain string, so an unchanged row compares equal. */
export function deletedKeyOf(line: Line, deleted: ReadonlySet<number>): string {
  let key = '';
  line.words.forEach((w, k) => {
    if (w.idx !== null && deleted.has(w.idx)) key += `${k},`;
  });
  return key;
}

// The lines each word index stands in, made once per list of lines (every
// edit of the lines makes a new list).
const linesByWord = new WeakMap<Line[], Map<number, number[]>>();

function linesOfWords(lines: Line[]): Map<number, number[]> {
  const hit = linesByWord.get(lines);
  if (hit) return hit;
  const out = new Map<number, number[]>();
  lines.forEach((line, i) => {
    for (const w of line.words) {
      if (w.idx === null) continue;
      const at = out.get(w.idx);
      if (!at) out.set(w.idx, [i]);
      else if (at[at.length - 1] !== i) at.push(i);
    }
  });
  linesByWord.set(lines, out);
  return out;
}

export interface DeletedKeys {
  lines: Line[];
  deleted: ReadonlySet<number>;
  keys: string[];
}

/**
 * The deleted keys of every line. On the lines the last ones were made for,
 * only the lines holding a word whose deletion changed are made again; the
 * others keep their very strings.
 */
export function nextDeletedKeys(last: DeletedKeys | null, lines: Line[], deleted: ReadonlySet<number>): DeletedKeys {
  if (!last || last.lines !== lines) return { lines, deleted, keys: lines.map((l) => deletedKeyOf(l, deleted)) };
  if (last.deleted === deleted) return last;
  const where = linesOfWords(lines);
  const touched = new Set<number>();
  const mark = (idx: number) => {
    for (const i of where.get(idx) ?? []) touched.add(i);
  };
  for (const idx of deleted) if (!last.deleted.has(idx)) mark(idx);
  for (const idx of last.deleted) if (!deleted.has(idx)) mark(idx);
  const keys = touched.size > 0 ? last.keys.slice() : last.keys;
  for (const i of touched) keys[i] = deletedKeyOf(lines[i], deleted);
  return { lines, deleted, keys };
}

/**
 * The height of rows the browser has not drawn yet (it skips the blocks out
 * of view, and keeps a drawn block's own height after), so that the scroll
 * bar is about right: a row of the time, the text and the buttons, and a
 * line of words (12 px a Chinese character, 7 px another) per 880 px.
 */
export function rowsHeightGuess(lines: Line[], from: number, to: number): number {
  let px = 0;
  for (let i = from; i < to; i++) {
    let wordsWidth = 0;
    for (const w of lines[i].words) {
      wordsWidth += 6;
      for (let c = 0; c < w.text.length; c++) wordsWidth += w.text.charCodeAt(c) >= 0x2e80 ? 12 : 7;
    }
    px += 66 + 17 * Math.max(1, Math.ceil(wordsWidth / 880));
  }
  return px;
}

/**
 * Lays out, in idle time and a block at a time, the blocks of rows the
 * browser skipped for being out of view: a scroll or a script's click that
 * reaches them later finds them laid out, as they were when the page drew
 * every row at once, and the page opens without waiting for them. Returns
 * what stops it. Where the browser has no idle callbacks, blocks are laid
 * out when they come into view.
 */
export function layOutInIdleTime(list: HTMLElement): () => void {
  if (typeof requestIdleCallback !== 'function') return () => {};
  let next = 0;
  let handle = 0;
  const step = (deadline: IdleDeadline) => {
    const blocks = list.children;
    // Asking where a skipped block's last row stands lays that block out, and the browser keeps it.
    // Only in the long idle periods of a page that draws no frames: a block takes up to ~15 ms,
    // which would delay the next frame of a scroll or of playback.
    while (next < blocks.length && deadline.timeRemaining() > 20) blocks[next++].lastElementChild?.getBoundingClientRect();
    if (next < blocks.length) handle = requestIdleCallback(step);
  };
  handle = requestIdleCallback(step);
  return () => cancelIdleCallback(handle);
}
