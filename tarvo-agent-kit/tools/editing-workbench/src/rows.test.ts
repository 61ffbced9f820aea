import { describe, expect, it } from 'vitest';
import type { Line, Word } from './model';
import { deletedKeyOf, nextDeletedKeys, type DeletedKeys } from './rows';

const word = (idx: number | null): Word => ({ idx, text: `w${idx}`, start: 0, end: 1 });
const line = (id: string, idx: (number | null)[]): Line => ({ id, text: id, start: 0, end: 1, words: idx.map(word) });

// Lines as edits leave them: a word index in two lines (a split made on an
// older review), an index twice in one line, unnumbered words, a line without words.
const tricky = (): Line[] => [
  line('a', [0, 1, 2]),
  line('b', [2, 3, null, 4]),
  line('c', []),
  line('d', [5, 5, null]),
  line('e', [null]),
  ...Array.from({ length: 30 }, (_, n) => line(`r${n}`, [10 + 2 * n, 11 + 2 * n])),
];

describe('deleted keys of the rows', () => {
  it('made again after each click are those made from nothing', () => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    let lines = tricky();
    let deleted = new Set<number>();
    let last: DeletedKeys | null = null;
    for (let step = 0; step < 400; step++) {
      const next = new Set(deleted);
      const pick = random();
      if (pick < 0.05) {
        // The lines change (an edit of a line): every key is made anew.
        lines = lines.slice();
      } else if (pick < 0.1) {
        next.clear();
      } else if (pick >= 0.15) {
        // A click or a shift-click over a run, on words that are there or not.
        const from = Math.floor(random() * 80) - 5;
        const run = pick < 0.3 ? Math.floor(random() * 12) : 1;
        const on = !next.has(from);
        for (let i = from; i < from + run; i++) {
          if (on) next.add(i);
          else next.delete(i);
        }
      }
      deleted = next;
      const before: string[] | undefined = last?.keys.slice();
      const kept: DeletedKeys | null = last;
      last = nextDeletedKeys(last, lines, deleted);
      expect(last.keys).toEqual(lines.map((l) => deletedKeyOf(l, deleted)));
      // What was handed out before is never changed in place.
      if (kept && before) expect(kept.keys).toEqual(before);
    }
  });

  it('keeps the strings of the rows a click did not touch', () => {
    const lines = tricky();
    const first = nextDeletedKeys(null, lines, new Set([0, 5]));
    const next = nextDeletedKeys(first, lines, new Set([0, 5, 2]));
    // Word 2 stands in lines a and b: both are made again.
    expect(next.keys.slice(0, 4)).toEqual(['0,2,', '0,', '', '0,1,']);
    next.keys.forEach((k, i) => {
      if (i > 1) expect(k).toBe(first.keys[i]);
    });
  });
});
