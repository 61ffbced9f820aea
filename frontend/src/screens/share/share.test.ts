import { describe, expect, it } from 'vitest';
import { lastComponent, parseUploadRecords, recordLine, runShareUploads, uploadMessage, uploadStatusLabel } from './model';

describe('share uploads', () => {
  it('tries every base URL per preset and names each failure by its last path component', async () => {
    const calls: Record<string, unknown>[] = [];
    const invoke = async (_name: string, args: Record<string, unknown>) => {
      calls.push(args);
      if (String(args.path).includes('bad')) throw new Error(`上传预设失败：${String(args.apiBaseUrl)}`);
      if (args.apiBaseUrl === 'https://a.example') throw new Error('上传预设失败：offline');
      return { ok: true };
    };
    const result = await runShareUploads(invoke, {
      paths: ['/p/Travel', 'C:\\presets\\bad one\\', '/p/Summer.zip'],
      baseUrls: ['https://a.example', 'https://b.example'],
      token: 'tok',
      note: '备注',
      isOriginal: true,
    });
    expect(result).toEqual({ ok: 2, failures: ['bad one：上传预设失败：https://b.example'] });
    expect(calls).toHaveLength(6);
    expect(calls[1]).toEqual({
      path: '/p/Travel',
      apiBaseUrl: 'https://b.example',
      authToken: 'tok',
      note: '备注',
      isOriginal: true,
    });
    expect(uploadMessage(result)).toBe('已上传 2 个，失败 1 个：bad one：上传预设失败：https://b.example');
    expect(uploadMessage({ ok: 0, failures: ['a：x', 'b：y', 'c：z'] })).toBe('已上传 0 个，失败 3 个：a：x；b：y');
    expect(uploadMessage({ ok: 3, failures: [] })).toBe('已上传 3 个，等待管理员整理采用。');
  });

  it('reads the records and shows their state', () => {
    const records = parseUploadRecords({
      uploads: [
        { id: 7, original_name: 'Travel.zip', created_at: 'not a date', is_original: true, final_preset_slug: 'travel', status: 'accepted' },
        { id: 'x', status: 'odd' },
        'junk',
      ],
    });
    expect(records.map((r) => r.id)).toEqual(['7', 'x']);
    expect(recordLine(records[0])).toBe('not a date · 原创声明 · travel');
    expect(records[1].originalName).toBe('');
    expect(['uploaded', 'accepted', 'rejected', 'odd'].map(uploadStatusLabel)).toEqual(['已上传', '已采用', '未采用', 'odd']);
    expect(parseUploadRecords(null)).toEqual([]);
    expect(lastComponent('/a/b/')).toBe('b');
    expect(lastComponent('C:\\x\\y.zip')).toBe('y.zip');
  });
});
