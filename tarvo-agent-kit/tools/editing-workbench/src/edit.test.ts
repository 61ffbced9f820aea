import { describe, expect, it } from 'vitest';
import {
  correctionText,
  deleteRanges,
  initialReview,
  mergeGap,
  mergeWithPrevious,
  protectedRangesOf,
  saveRequest,
  savedDeleteRanges,
  setLineText,
  splitBefore,
  toggleLine,
  toggleWords,
  wordRange,
  type Review,
} from './edit';
import { modelInSeconds } from './model';

const model = {
  ai_selected_word_indices: [2],
  segments: {
    segments: [
      { start: 0, end: 2, extra: 'kept', words: [{ idx: 0, text: '大家', start: 0, end: 1 }, { idx: 1, text: '好', start: 1, end: 2 }] },
      { start: 2, end: 4, words: [{ idx: 2, text: '我们', start: 2, end: 3 }, { idx: 3, text: '开始', start: 3, end: 4 }] },
      { start: 4.5, end: 5, text: '无字' },
    ],
  },
};

describe('editing a review', () => {
  it('deletes a word range across lines and turns it into delete ranges', () => {
    const review = initialReview(model);
    expect(wordRange(review, 3, 1)).toEqual([1, 2, 3]);
    const edited = toggleLine(toggleWords(review, wordRange(review, 1, 2), true), 2);
    expect(deleteRanges(edited)).toEqual([
      { start: 1, end: 2, reason: '词级删除' },
      { start: 2, end: 3, reason: '词级删除' },
      { start: 4.5, end: 5, reason: '整句删除' },
    ]);
    const body = saveRequest({ ...edited, manualRanges: [{ start: 1100, end: 1200.5 }] }, model, { task_id: 't' });
    expect(body.task_id).toBe('t');
    expect(body.deleted_word_indices).toEqual([1, 2]);
    expect(body.deleted_line_ids).toEqual(['line_003']);
    expect(body.ai_selected_word_indices).toEqual([2]);
    // Past 1000 s the request still speaks seconds, and says so.
    expect(body.manual_time_ranges).toEqual([{ start: 1100, end: 1200.5, reason: '手动时间段' }]);
    expect(body.time_unit).toBe('seconds');
    expect((body.review_lines as unknown[])[0]).toMatchObject({ extra: 'kept' });
    expect(toggleWords(edited, [1], false).deletedWords).toEqual([2]);
    // The save names the review the page was loaded on, when the task answer gave one.
    expect(body.expected_review_revision).toBeUndefined();
    const loaded = saveRequest(edited, { ...model, review_revision: 'review-abc' }, { task_id: 't' });
    expect(loaded.expected_review_revision).toBe('review-abc');
  });

  it('merges, splits and corrects lines from their words', () => {
    const review = toggleLine(initialReview(model), 2);
    const merged = mergeWithPrevious(review, 1);
    expect(merged.lines.map((l) => [l.line_id, l.text, l.start, l.end])).toEqual([
      ['line_001', '大家好我们开始', 0, 4],
      ['line_003', '无字', 4.5, 5],
    ]);
    expect(merged.deletedLines).toEqual(['line_003']);
    expect(merged.userEdited).toBe(true);
    const split = splitBefore(merged, 0, 2);
    expect(split.lines.map((l) => [l.line_id, l.text, l.word_indices])).toEqual([
      ['line_001', '大家好', [0, 1]],
      ['line_001_split_2', '我们开始', [2, 3]],
      ['line_003', '无字', undefined],
    ]);
    expect(splitBefore(split, 1, 0)).toBe(split);
    const corrected = setLineText(toggleWords(split, [0], true), 0, '诸位好');
    expect(corrected.overrides).toEqual({ 1: '诸位好' });
    const literal = setLineText(split, 2, '改过');
    expect(literal.lines[2]).toMatchObject({ text: '改过', text_authority: 'literal' });
  });

  it('joining a kept line to a deleted one keeps the deleted speech cut', () => {
    // Deleted first line, then the second joined to it.
    const joined = mergeWithPrevious(toggleLine(initialReview(model), 0), 1);
    expect(joined.deletedLines).toEqual([]);
    expect(joined.deletedWords).toEqual([0, 1]);
    expect(deleteRanges(joined)).toEqual([
      { start: 0, end: 1, reason: '词级删除' },
      { start: 1, end: 2, reason: '词级删除' },
    ]);
    // A deleted line without numbered words joined to a kept one: its span
    // stays cut as a marked range and its text does not come back.
    const noWords = mergeWithPrevious(toggleLine(initialReview(model), 2), 2);
    expect(noWords.lines).toHaveLength(2);
    expect(noWords.lines[1].text).toBe('我们开始');
    expect(deleteRanges(noWords)).toEqual([{ start: 4.5, end: 5, reason: '手动时间段' }]);
    // Both deleted: the joined line is deleted.
    const both = mergeWithPrevious(toggleLine(toggleLine(initialReview(model), 0), 1), 1);
    expect(both.deletedLines).toEqual(['line_001']);
    expect(deleteRanges(both)).toEqual([{ start: 0, end: 4, reason: '整句删除' }]);
  });

  it('a corrected text stays with its words through a split or a deleted word', () => {
    const corrected = setLineText(initialReview(model), 0, '诸位好呀');
    expect(corrected.overrides).toEqual({ 0: '诸位', 1: '好呀' });
    const split = splitBefore(corrected, 0, 1);
    expect(split.lines.slice(0, 2).map((l) => l.text)).toEqual(['诸位', '好呀']);
    // The correction of the deleted first word goes with it, and only that.
    const body = saveRequest(toggleWords(corrected, [0], true), model, { task_id: 't' });
    expect(body.word_text_overrides).toEqual({ 0: '诸位', 1: '好呀' });
    expect(body.deleted_word_indices).toEqual([0]);
  });

  it('starts from the saved review', () => {
    // As the client hands it over: in seconds and marked so, a range past 1000 s among them.
    const saved = initialReview(
      modelInSeconds({
        review_state: {
          review_lines: [{ line_id: 'a', start: 0, end: 1 }],
          deleted_word_indices: [4, 4, 'x'],
          deleted_line_ids: ['a', 3],
          manual_time_ranges: [{ start: 1500, end: 3000 }, { start: 5, end: 4 }],
          time_unit: 'seconds',
          word_text_overrides: { 4: '字', 5: 6 },
        },
      }),
    );
    expect(saved.deletedWords).toEqual([4]);
    expect(saved.deletedLines).toEqual(['a']);
    expect(saved.manualRanges).toEqual([{ start: 1500, end: 3000 }]);
    expect(saved.overrides).toEqual({ 4: '字' });
  });
});

// One talk line of six words (今 is idx 2, 讲 idx 4) after a short first line.
const talk = {
  segments: {
    segments: [
      { start: 0, end: 1, words: [{ idx: 0, text: '开场', start: 0, end: 1 }] },
      {
        start: 1,
        end: 4.5,
        words: [
          { idx: 1, text: '大家好', start: 1, end: 2 },
          { idx: 2, text: '今', start: 2, end: 2.375 },
          { idx: 3, text: '天', start: 2.375, end: 2.75 },
          { idx: 4, text: '讲', start: 2.75, end: 3 },
          { idx: 5, text: '剪辑', start: 3, end: 3.5 },
          { idx: 6, text: '吧', start: 3.5, end: 4.5 },
        ],
      },
    ],
  },
};

// The subtitle the save makes of a line: its words that are not deleted, each with its correction.
function savedText(review: Review, i: number): string {
  const gone = new Set(review.deletedWords);
  const words = (review.lines[i].words as { idx: number; text: string }[]).filter((w) => !gone.has(w.idx));
  return words.map((w) => review.overrides[String(w.idx)] ?? w.text).join('');
}

// Opens the correction box of line i, lets `edit` change its text, confirms it.
function correct(review: Review, i: number, edit: (text: string) => string): Review {
  return setLineText(review, i, edit(correctionText(review, i)));
}

describe('a correction after deletions', () => {
  const cases: { name: string; steps: (r: Review) => Review; line: number; box: string; saved: string }[] = [
    {
      name: 'a deleted word, then 讲 corrected to 聊',
      steps: (r) => correct(toggleWords(r, [2], true), 1, (t) => t.replace('讲', '聊')),
      line: 1,
      box: '大家好天聊剪辑吧',
      saved: '大家好天聊剪辑吧',
    },
    {
      name: 'a deleted run, then the box confirmed unchanged',
      steps: (r) => correct(toggleWords(r, [4, 5], true), 1, (t) => t),
      line: 1,
      box: '大家好今天吧',
      saved: '大家好今天吧',
    },
    {
      name: 'a deleted line joined to the next, then corrected',
      steps: (r) => correct(mergeWithPrevious(toggleLine(r, 0), 1), 0, (t) => t.replace('吧', '啊')),
      line: 0,
      box: '大家好今天讲剪辑啊',
      saved: '大家好今天讲剪辑啊',
    },
    {
      name: 'a correction, then a word of it deleted, then the box confirmed',
      steps: (r) => correct(toggleWords(correct(r, 1, () => '各位好今天讲剪辑吧'), [5], true), 1, (t) => t),
      line: 1,
      box: '各位好今天讲吧',
      saved: '各位好今天讲吧',
    },
    {
      name: 'a split line with a deleted word, corrected on its right part',
      steps: (r) => correct(toggleWords(splitBefore(r, 1, 3), [4], true), 2, (t) => t.replace('剪辑', '剪片')),
      line: 2,
      box: '剪片吧',
      saved: '剪片吧',
    },
  ];
  it.each(cases)('$name keeps the deleted words out of the text', ({ steps, line, box, saved }) => {
    const review = steps(initialReview(talk));
    expect(correctionText(review, line)).toBe(box);
    expect(savedText(review, line)).toBe(saved);
  });

  it('a line whose words are all deleted offers nothing and keeps its text', () => {
    const review = toggleWords(initialReview(talk), [0], true);
    expect(correctionText(review, 0)).toBe('');
    expect(setLineText(review, 0, '开场白')).toBe(review);
  });

  it('a deleted line without numbered words joined to the next leaves its text out', () => {
    const review = initialReview({
      segments: {
        segments: [
          { start: 0, end: 1, words: [{ text: '废话', start: 0, end: 1 }] },
          { start: 1, end: 2, words: [{ idx: 7, text: '正文', start: 1, end: 2 }] },
        ],
      },
    });
    const joined = mergeWithPrevious(toggleLine(review, 0), 1);
    expect(joined.lines[0].text).toBe('正文');
    expect(correctionText(joined, 0)).toBe('正文');
    expect(deleteRanges(joined)).toEqual([{ start: 0, end: 1, reason: '手动时间段' }]);
  });
});

describe('the count of ranges to delete', () => {
  it('joins and cuts the spans as the save does', () => {
    // 今 and 天 touch, 剪辑 lies 0.25 s after 天 with 讲 kept, 开场 is a deleted line.
    const review = toggleLine(toggleWords(initialReview(talk), [2, 3, 5], true), 0);
    expect(deleteRanges(review)).toHaveLength(4);
    const cases: { gap: number; protect: { start: number; end: number }[]; ranges: [number, number][] }[] = [
      { gap: 0.15, protect: [], ranges: [[0, 1], [2, 2.75], [3, 3.5]] },
      { gap: 0.3, protect: [], ranges: [[0, 1], [2, 3.5]] },
      { gap: 1, protect: [], ranges: [[0, 3.5]] },
      { gap: 0.15, protect: [{ start: 2.2, end: 2.5 }], ranges: [[0, 1], [2, 2.2], [2.5, 2.75], [3, 3.5]] },
      { gap: 0.15, protect: [{ start: 0, end: 1 }], ranges: [[2, 2.75], [3, 3.5]] },
    ];
    for (const { gap, protect, ranges } of cases) {
      expect(savedDeleteRanges(review, gap, protect).map((r) => [r.start, r.end])).toEqual(ranges);
    }
  });

  it('reads the gap and the protected ranges the way the save does', () => {
    expect([mergeGap(undefined), mergeGap({ merge_gap: 0.4 }), mergeGap({ mergeGap: 0.3 }), mergeGap({ merge_gap: -1 }), mergeGap({ merge_gap: '1' })])
      .toEqual([0.15, 0.4, 0.3, 0, 0.15]);
    expect(protectedRangesOf({ protected_ranges: [{ start: 1, end: 2 }, { source_start: 3, source_end: 4 }, 5] })).toEqual([
      { start: 1, end: 2 },
      { start: 3, end: 4 },
    ]);
  });
});

describe('the spans of a review in reading order', () => {
  it('finds every line and word a deletion names, equal starts kept in reading order', () => {
    // Two lines share an id, one word index stands in two lines, and spans start together.
    const review: Review = {
      lines: [
        { line_id: 'a', start: 0, end: 2, words: [{ idx: 1, text: '一', start: 0, end: 1 }, { idx: 2, text: '二', start: 0, end: 2 }] },
        { line_id: 'b', start: 2, end: 3, words: [{ idx: 1, text: '又', start: 2, end: 3 }] },
        { line_id: 'a', start: 3, end: 4, text: '无字' },
        { line_id: 'c', start: 0, end: 1, words: [{ idx: 9, text: '九', start: 0, end: 1 }] },
      ],
      deletedWords: [9, 2, 1, 1],
      deletedLines: ['a'],
      overrides: {},
      manualRanges: [{ start: 0, end: 0.5 }],
      userEdited: false,
    };
    expect(deleteRanges(review)).toEqual([
      { start: 0, end: 2, reason: '整句删除' },
      { start: 0, end: 1, reason: '词级删除' },
      { start: 0, end: 0.5, reason: '手动时间段' },
      { start: 2, end: 3, reason: '词级删除' },
      { start: 3, end: 4, reason: '整句删除' },
    ]);
    // A word struck out again on the same lines gives the spans of the new review.
    expect(deleteRanges(toggleWords(review, [9], false)).map((r) => r.reason)).toEqual(['整句删除', '手动时间段', '词级删除', '整句删除']);
  });
});
