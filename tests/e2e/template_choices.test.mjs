// What the template and the user chose reaches the draft: templates made from
// a real app-saved draft are added through the client's own import command,
// a key-subtitle preset through its own, and a job without a workbench save
// asks for a title, highlight words, a level-02 line and a level-03 line in
// the chosen preset. The written draft is then read back: the title in the
// template's title place (or a text of its own at the start), the styles and
// highlights on the subtitle lines, the draft ending with the talk, no text
// of the template's own left beside ours, and every thing that could not be
// applied named in the job's warnings. An independent reader checks the folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { api as apiCall, ipc as ipcCall, jobEnd } from './agent_calls.mjs';
import { root, startEnvironment } from './harness.mjs';

const fixtures = process.env.TARVO_FIXTURES_DIR ?? join(root, '..', 'shared', 'fixtures');
const realDraft = join(fixtures, 'real-drafts', 'helloint-subtitles-v0', 'draft_content.json');

let env;
let work;
before(async () => {
  env = await startEnvironment({ agentApi: true });
  work = join(dirname(env.dataRoot), 'choices-work');
  mkdirSync(work, { recursive: true });
});
after(async () => { await env?.stop(); });

const ipc = (name, args) => ipcCall(env, name, args);
const api = (method, path, body) => apiCall(env, method, path, body);

function zipOf(name, draft) {
  const zip = join(work, `${name}.zip`);
  const file = join(work, `${name}.json`);
  writeFileSync(file, JSON.stringify(draft));
  execFileSync('python3', ['-c', [
    'import sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:',
    '    z.write(sys.argv[3], sys.argv[2] + "/preset_draft/draft_content.json")',
  ].join('\n'), zip, name, file]);
  return zip;
}

const red = [1, 0, 0];
const richContent = (text, color = [1, 1, 1], size = 8) => JSON.stringify({
  styles: [{ fill: { alpha: 1, content: { render_type: 'solid', solid: { alpha: 1, color } } }, font: { id: '', path: '' },
    range: [0, text.length], size }],
  text,
});

function textOf(material) {
  try {
    const parsed = JSON.parse(material?.content ?? '');
    if (parsed && typeof parsed.text === 'string') return parsed.text;
  } catch { /* bare text */ }
  return material?.content ?? '';
}

// The real draft, changed as a template maker would: rich texts, an added
// text of its own at `start` on a track of its own.
function variant({ rich = false, captionType = null, added = [] }) {
  const draft = JSON.parse(readFileSync(realDraft, 'utf8'));
  const sample = draft.materials.texts[0];
  for (const material of draft.materials.texts) {
    if (rich) material.content = richContent(textOf(material));
    if (captionType) material.type = captionType;
  }
  for (const [n, { id, text, start, duration }] of added.entries()) {
    draft.materials.texts.push({ ...structuredClone(sample), id, type: 'text', content: richContent(text, [0.2, 0.6, 1], 12) });
    const track = structuredClone(draft.tracks.find((t) => t.type === 'text'));
    const segment = { ...structuredClone(track.segments[0]), id: `added-segment-${n}`, material_id: id,
      target_timerange: { start: start * 1000, duration: duration * 1000 } };
    draft.tracks.push({ ...track, id: `added-track-${n}`, segments: [segment] });
  }
  return draft;
}

const templateTexts = (draft) => draft.materials.texts.map(textOf).filter((t) => t.trim());

test('a job draws the title, the subtitle styles, the highlights and the preset the user chose, and ends with the talk', async () => {
  const drafts = join(work, 'drafts');
  mkdirSync(drafts, { recursive: true });
  await ipc('update_agent_api_context', {
    input: { ai_editing_enabled: true, draft_output_dir: drafts, video_editing_settings: null, auth_token: '',
      api_base_urls: [], ai_preset_index: null },
  });

  // The key-subtitle preset: two red text slots.
  const presetDraft = {
    canvas_config: { width: 1080, height: 1920 },
    materials: { texts: [
      { id: 'P1', type: 'text', content: richContent('第一行', red, 14) },
      { id: 'P2', type: 'text', content: richContent('第二行', red, 10) },
    ], videos: [], audios: [] },
    tracks: [0, 1].map((n) => ({ id: `PT${n}`, type: 'text', segments: [{
      id: `PS${n}`, material_id: `P${n + 1}`, target_timerange: { start: 0, duration: 2000000 },
      source_timerange: { start: 0, duration: 2000000 }, extra_material_refs: [],
      clip: { alpha: 1, flip: { horizontal: false, vertical: false }, rotation: 0, scale: { x: 1, y: 1 },
        transform: { x: 0, y: n === 0 ? 0.2 : 0.05 } },
    }] })),
  };
  const [presetEntry] = await ipc('import_local_ai_presets', { paths: [zipOf('红色重点', presetDraft)], customDir: null });
  assert.equal(presetEntry.ok, true, presetEntry.message);
  // The candidate as the preview page offers it: the installed preset and its analysis.
  const preset = { preset_id: presetEntry.folder_name, name: presetEntry.name, preset_path: presetEntry.preset_path,
    slot_count: presetEntry.analysis.slot_count, slot_max_chars: presetEntry.analysis.slot_max_chars };

  const clip = join(work, 'talk.mp4');
  execFileSync('ffmpeg', ['-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=320x240:d=6:r=25', '-f', 'lavfi', '-i',
    'sine=frequency=440:duration=6', '-shortest', '-pix_fmt', 'yuv420p', clip]);
  const talk = [['这是重点内容', 0, 2], ['第二句强调', 2, 4], ['第三句下半句', 4, 6]];

  const templates = [
    { name: '无标题位', draft: variant({}), titleAt: null, highlights: false },
    { name: '有标题位', draft: variant({ rich: true, added: [{ id: 'title-1', text: '模板标题', start: 0, duration: 5000 }] }),
      titleAt: 0, highlights: true },
    { name: '片头后标题', titleAt: 300, highlights: true, draft: variant({ rich: true, added: [
      { id: 'intro-1', text: '片头', start: 0, duration: 430 },
      { id: 'title-1', text: '模板的大标题', start: 300, duration: 5700 }] }) },
    { name: '普通文字字幕', titleAt: 0, highlights: true,
      draft: variant({ rich: true, captionType: 'text', added: [{ id: 'title-1', text: '模板标题', start: 0, duration: 5000 }] }) },
  ];
  for (const template of templates) {
    await test(template.name, async () => {
      const [entry] = await ipc('import_local_templates', { paths: [zipOf(template.name, template.draft)], templateKind: 'video', customDir: null });
      assert.equal(entry.ok, true, entry.message);
      const task = join(work, `task-${template.name}`);
      for (const sub of ['speech', 'output']) mkdirSync(join(task, sub), { recursive: true });
      writeFileSync(join(task, 'speech', 'segments.json'), JSON.stringify({
        segments: talk.map(([text, start, end], i) => ({ start, end, text, words: [{ idx: i, text, start, end }] })),
      }));
      const analysis = join(task, 'output', 'video_template_analysis.json');
      const draftName = `选择-${template.name}`;
      writeFileSync(analysis, JSON.stringify({
        draft_name: draftName, template_slug: entry.template.slug, template_dir: entry.template.template_dir,
        template_config_file: entry.template.template_config_file, source_video: { file_path: clip, duration: 6 },
        title: { text: '我们的标题', lines: ['我们的标题'] },
        subtitles: [
          { text: talk[0][0], lines: [talk[0][0]], style_level: '01', highlight_terms: ['重点', '没有的词'] },
          { text: talk[1][0], lines: [talk[1][0]], style_level: '02' },
          { text: talk[2][0], lines: ['第三句', '下半句'], style_level: '03' },
        ],
        favorite_selection: { candidates: [preset], selected_for_03: preset },
        generation_plan: {},
      }));
      const submitted = await api('POST', '/ai-editing/jobs', { mode: 'video_template', analysis_file: analysis });
      assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
      const job = await jobEnd(env, submitted.body.job_id);
      assert.equal(job.status, 'succeeded', JSON.stringify(job));
      const { result } = job;
      const folder = result.draft.actual_draft_dir;
      const draft = JSON.parse(readFileSync(join(folder, 'draft_content.json'), 'utf8'));
      const materials = new Map(draft.materials.texts.map((m) => [m.id, m]));
      const placed = draft.tracks.filter((t) => t.type === 'text')
        .flatMap((t) => t.segments.map((s) => ({ track: t.id, segment: s, material: materials.get(s.material_id),
          text: textOf(materials.get(s.material_id)) })));
      const find = (text) => placed.filter((p) => p.text === text);

      // The draft ends with the talk, not with the template's 25 s.
      assert.equal(draft.duration, 6000000);

      // No text of the template's own beside ours.
      const ours = new Set(['我们的标题', talk[0][0], talk[1][0], '第三句', '下半句']);
      assert.deepEqual(placed.map((p) => p.text).filter((t) => !ours.has(t)), []);
      for (const text of templateTexts(template.draft)) assert.equal(find(text).length, 0, text);

      // The title: in the template's title slot, else a text of its own at the start, said in the warnings.
      const [title] = find('我们的标题');
      assert.ok(title, 'the title is in the draft');
      if (template.titleAt === null) {
        assert.equal(title.segment.target_timerange.start, 0);
        assert.ok(result.warnings.some((w) => w.includes('模板没有标题位置')), JSON.stringify(result.warnings));
      } else {
        assert.equal(title.material.id, 'title-1');
        assert.equal(title.segment.target_timerange.start, template.titleAt * 1000);
        assert.ok(!result.warnings.some((w) => w.includes('标题')), JSON.stringify(result.warnings));
      }

      // Every subtitle at its time.
      assert.deepEqual(talk.slice(0, 2).map(([text]) => find(text)[0]?.segment.target_timerange.start),
        [0, 2000000]);

      // Highlights and level 02 where the template's texts hold style runs; a warning naming the line where not.
      const [first] = find(talk[0][0]);
      const [second] = find(talk[1][0]);
      if (template.highlights) {
        const runs = JSON.parse(first.material.content).styles;
        const colourAt = (offset) => runs.find((r) => r.range[0] <= offset && offset < r.range[1]).fill.content.solid.color;
        assert.notDeepEqual(colourAt(2), colourAt(0), 'the highlight word stands out');
        assert.deepEqual(colourAt(4), colourAt(0));
        const secondRuns = JSON.parse(second.material.content).styles;
        assert.notDeepEqual(secondRuns[0].fill.content.solid.color, colourAt(0), 'the level-02 line stands out');
      } else {
        assert.ok(result.warnings.some((w) => w.includes('第 1 句') && w.includes('重点') && w.includes('不支持局部样式')),
          JSON.stringify(result.warnings));
        assert.ok(result.warnings.some((w) => w.includes('第 2 句') && w.includes('02')), JSON.stringify(result.warnings));
      }
      assert.ok(result.warnings.some((w) => w.includes('第 1 句') && w.includes('没有的词')), JSON.stringify(result.warnings));

      // Level 03: the preset's two red slots, one line each, at the line's time.
      for (const [text, size] of [['第三句', 14], ['下半句', 10]]) {
        const [line] = find(text);
        assert.ok(line, text);
        const [run] = JSON.parse(line.material.content).styles;
        assert.deepEqual([run.fill.content.solid.color, run.size], [red, size]);
        assert.equal(line.segment.target_timerange.start, 4000000);
      }

      // Only what the draft uses is reported as a missing or relinked file.
      const used = new Set(draft.tracks.flatMap((t) => t.segments.flatMap((s) => [s.material_id, ...(s.extra_material_refs ?? [])])));
      assert.deepEqual(result.draft.resource_relinks.filter((r) => !used.has(r.material_id)), []);

      const check = execFileSync('python3', [join(root, 'tests', 'e2e', 'draft_check.py'), folder], { encoding: 'utf8' });
      assert.match(check, /^ok /);
      assert.ok(existsSync(join(folder, 'draft_meta_info.json')));
    });
  }
});
