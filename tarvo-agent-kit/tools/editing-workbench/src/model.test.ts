import { describe, expect, it } from 'vitest';
import { activeLineIndex, analysisFailureText, analysisFrom, documentInSeconds, documentTimeUnit, lineId, modelInSeconds, taskFailureText, taskLines, taskQuery } from './model';

describe('time units', () => {
  it.each([
    ['a marked document', { time_unit: 'seconds', lines: [{ start: 0, end: 1980 }] }, 'seconds'],
    ['a talk past 1000 s in seconds', { lines: [{ start: 0.5, end: 3 }, { start: 1978.2, end: 1980 }] }, 'seconds'],
    ['milliseconds with a 500 ms word', { segments: [{ words: [{ start: 0, end: 500 }, { start: 500, end: 2900 }] }] }, 'milliseconds'],
    ['whole numbers under 1000', { lines: [{ start: 0, end: 500 }] }, 'seconds'],
    ['_ms keys take no part', { lines: [{ start_ms: 0, end_ms: 1980000 }, { start: 1.5, end: 2.5 }] }, 'seconds'],
  ])('%s is in %s', (_name, doc, unit) => {
    expect(documentTimeUnit(doc)).toBe(unit);
  });

  it('brings a millisecond document to seconds once, marked, and leaves the original alone', () => {
    const doc = { segments: [{ start: 0, end: 2900, words: [{ idx: 1, start: 0, end: 500, end_ms: 500 }] }] };
    const seconds = documentInSeconds(doc);
    expect(seconds).toEqual({ segments: [{ start: 0, end: 2.9, words: [{ idx: 1, start: 0, end: 0.5, end_ms: 500 }] }], time_unit: 'seconds' });
    expect(documentInSeconds(seconds)).toEqual(seconds);
    expect(doc.segments[0].end).toBe(2900);
  });
});

describe('lines of a task', () => {
  it('takes the saved review first, then the line timeline, then the speech', () => {
    const segments = { segments: [{ start: 0, end: 1500, text: '一' }] };
    const timeline = { lines: [{ line_id: 'L1', start: 1, end: 2, text: '二' }] };
    const review = { review_lines: [{ start: 3, end: 4, words: [{ idx: 1, text: '三' }, { idx: 2, word: '四' }] }] };
    expect(taskLines(modelInSeconds({ segments })).map((l) => [l.text, l.start, l.end])).toEqual([['一', 0, 1.5]]);
    expect(taskLines({ segments, line_timeline: timeline }).map((l) => l.id)).toEqual(['L1']);
    const fromReview = taskLines({ segments, line_timeline: timeline, review_state: review });
    expect(fromReview.map((l) => [l.id, l.text])).toEqual([['line_001', '三四']]);
    expect(taskLines({ segments: { segments: 'none' } })).toEqual([]);
    // `_ms` keys are milliseconds, however late.
    const late = { segments: [{ start_ms: 1979000, end_ms: 1979500, text: '末' }] };
    expect(taskLines(modelInSeconds({ segments: late })).map((l) => [l.start, l.end])).toEqual([[1979, 1979.5]]);
  });

  it('ids lines the way the client does', () => {
    expect(lineId({ line_id: '   ', id: 'a' }, 0)).toBe('line_001');
    expect(lineId({ id: ' a ' }, 0)).toBe('a');
    expect(lineId({ index: 0 }, 5)).toBe('line_000');
    expect(lineId({}, 999)).toBe('line_1000');
  });

  it('marks the line under the play head, none in a gap', () => {
    const lines = taskLines({ segments: { segments: [{ start: 0, end: 1 }, { start: 1, end: 2 }, { start: 3, end: 4 }] } });
    expect([0, 0.99, 1, 2.5, 3.2, 4].map((t) => activeLineIndex(lines, t))).toEqual([0, 0, 1, -1, 2, -1]);
  });
});

describe('addresses and analysis', () => {
  it('reads the task from the page address', () => {
    expect(taskQuery({ pathname: '/tarvo/demo_1', search: '' })).toBe('task_id=demo_1');
    expect(taskQuery({ pathname: '/ai-editing/workbench/', search: '?task=a%20b' })).toBe('task_id=a%20b');
    expect(taskQuery({ pathname: '/ai-editing/workbench/', search: '?task_dir=/x/y' })).toBe('task_dir=%2Fx%2Fy');
    expect(taskQuery({ pathname: '/ai-editing/workbench', search: '' })).toBeNull();
  });

  it('takes peaks and silences from the analysis answer', () => {
    // A silence past 1000 s stays where it is.
    const a = analysisFrom({ peaks: [0.5, 'x'], duration: 1300 }, { periods: [{ start: 1, end: 1200.5 }], time_unit: 'seconds' });
    expect(a).toEqual({ peaks: [0.5, 0], duration: 1300, silences: [{ start: 1, end: 1200.5 }] });
    expect(analysisFrom(null, null)).toBeNull();
  });
});

describe('what the page says when the client refuses', () => {
  it('puts every code in words', () => {
    const cases: [Record<string, unknown>, number, string][] = [
      [{ error: 'task_id_not_found', task_id: 'x1' }, 404, '读取任务失败：没有找到任务 x1，请让 Agent 重新打开工作台。'],
      [{ error: 'task_dir_not_found', task_dir: '/t/a' }, 404, '读取任务失败：任务文件夹不存在：/t/a'],
      [{ error: 'missing_task_id' }, 400, '读取任务失败：地址中没有任务。'],
      [{}, 502, '读取任务失败（HTTP 502）。'],
    ];
    for (const [answer, status, text] of cases) expect(taskFailureText(answer, status)).toBe(text);
    const analysis: [Record<string, unknown>, number, string][] = [
      [{ error: 'media_not_found' }, 404, '没有找到这个任务的音频或视频文件，无法分析波形。'],
      [{ error: 'ffmpeg_failed', message: '  Invalid data found  ' }, 500, '音频分析失败：Invalid data found'],
      [{ error: 'ffmpeg_failed', message: '' }, 500, '音频分析失败（HTTP 500）。'],
      [{ error: 'ffmpeg_not_found', message: '没有检测到 FFmpeg，工作台将使用简化时间轴。' }, 200, '没有检测到 FFmpeg，工作台将使用简化时间轴。'],
    ];
    for (const [answer, status, text] of analysis) expect(analysisFailureText(answer, status)).toBe(text);
  });
});
