import { describe, expect, it } from 'vitest';
import {
  deleteRanges,
  initialReview,
  mergeWithPrevious,
  saveRequest,
  setLineText,
  splitBefore,
  toggleLine,
  toggleWords,
  wordRange,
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
