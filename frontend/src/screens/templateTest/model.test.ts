import { describe, expect, it } from 'vitest';
import { folderOf, packDetail, readPackReply, readTestReply, testFieldsError, testInput } from './model';

describe('template test tool', () => {
  it('shows missing resources, at most twelve, else the copy figures', () => {
    const missing = Array.from({ length: 14 }, (_, i) => `img/${i}.png`);
    const reply = readPackReply({ ok: false, zip_path: '/t/a.zip', missing_resources: missing, copied_resource_count: 1, resource_ref_count: 15 });
    const lines = packDetail(reply);
    expect(lines[0]).toBe('缺失资源 14 个：');
    expect(lines).toHaveLength(14);
    expect(lines[13]).toBe('还有 2 个未显示');
    expect(packDetail(readPackReply({ ok: true, copied_resource_count: 3, resource_ref_count: 4 }))).toEqual(['已复制资源 3 / 引用资源 4']);
  });

  it('checks the fields in order and sends only what the type needs', () => {
    const base = { kind: 'video_template' as const, testPath: ' ', draftsDir: '', materialDir: ' /m ', mp4: '', srt: '' };
    expect(testFieldsError(base)).toBe('请先拖入模板 zip 或模板文件夹，或粘贴完整路径。');
    expect(testFieldsError({ ...base, testPath: '/t.zip' })).toBe('请先在剪映路径设置中填写草稿保存位置。');
    expect(testFieldsError({ ...base, testPath: '/t.zip', draftsDir: '/d' })).toBe('视频模板测试需要填写测试视频 MP4。');
    expect(testFieldsError({ ...base, testPath: '/t.zip', draftsDir: '/d', mp4: '/v.mp4' })).toBe('视频模板测试需要填写测试字幕 SRT。');
    expect(testFieldsError({ ...base, kind: 'hot_template', testPath: '/t.zip', draftsDir: '/d' })).toBe('');
    expect(testInput({ ...base, kind: 'hot_template', testPath: ' /t.zip ', draftsDir: '/d' })).toEqual({
      templateType: 'hot_template',
      zipPath: '/t.zip',
      draftOutputDir: '/d',
      materialDir: '/m',
      mp4File: null,
      srtFile: null,
    });
    expect(testInput({ ...base, mp4: ' /v.mp4', srt: '/s.srt ' })).toMatchObject({ materialDir: null, mp4File: '/v.mp4', srtFile: '/s.srt' });
  });

  it('reads the test reply figures with their fall-backs', () => {
    const reply = readTestReply({ ok: true, counts: { title_slot_count: 2, media_slot_count: 5, material_reused: true, source_material_count: 2 }, report_file: 'C:\\r\\x.json' });
    expect(reply.textSlots).toBe(2);
    expect(reply.reused).toBe(true);
    expect(folderOf(reply.reportFile)).toBe('C:\\r');
    expect(folderOf('x.json')).toBe('');
    expect(readTestReply({ counts: { text_slot_count: 0, title_slot_count: 3 } }).textSlots).toBe(0);
  });
});
