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
