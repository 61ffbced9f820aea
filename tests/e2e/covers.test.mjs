import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { until } from './agent_calls.mjs';
import { root, startEnvironment } from './harness.mjs';

// One cover template in a ZIP, with a text slot and a preview image.
function writeCoverZip(path) {
  const script = `
import json, struct, sys, zipfile, zlib
def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d) & 0xffffffff)
png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 2, 2, 8, 2, 0, 0, 0)) \\
    + chunk(b'IDAT', zlib.compress(b'\\x00' + b'\\xff\\x00\\x00' * 2 + b'\\x00' + b'\\x00\\x00\\xff' * 2)) + chunk(b'IEND', b'')
draft = {"materials": {"texts": [{"id": "t1", "content": json.dumps({"text": "秋日特辑"}, ensure_ascii=False)}]},
         "tracks": [{"segments": [{"material_id": "t1", "target_timerange": {"start": 0, "duration": 3000000}}]}]}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('秋日封面/preset_draft/draft_content.json', json.dumps(draft, ensure_ascii=False))
    z.writestr('秋日封面/preview.png', png)
`;
  execFileSync('python3', ['-c', script, path]);
}

// A template whose folder and preview carry a space, beside a smaller
// background image that comes first in the folder.
function writeRenamedCoverZip(path) {
  const script = `
import json, struct, sys, zipfile, zlib
def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d) & 0xffffffff)
def png(size): return b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)) \\
    + chunk(b'IDAT', zlib.compress((b'\\x00' + b'\\x00\\xff\\x00' * size) * size)) + chunk(b'IEND', b'')
draft = {"materials": {"texts": [{"id": "t1", "content": json.dumps({"text": "春日海报"}, ensure_ascii=False)}]},
         "tracks": [{"segments": [{"material_id": "t1", "target_timerange": {"start": 0, "duration": 3000000}}]}]}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('春日 海报/preset_draft/draft_content.json', json.dumps(draft, ensure_ascii=False))
    z.writestr('春日 海报/a-background.png', png(2))
    z.writestr('春日 海报/春日 海报.png', png(5))
`;
  execFileSync('python3', ['-c', script, path]);
}

let env;
before(async () => {
  env = await startEnvironment({
    agentApi: true,
    scenario: {
      routes: {
        'GET /api/app/ai-runtime': { json: { enabled: false } },
        'GET /api/app/ffmpeg-runtime': { json: { enabled: false } },
      },
    },
  });
});
after(async () => {
  await env?.stop();
});

// A folder for the tests' ZIPs and presets, beside the data root in the
// environment's own folder, so that it goes when the environment stops.
const scratchDir = (prefix) => mkdtempSync(join(dirname(env.dataRoot), prefix));

const readContext = () => JSON.parse(readFileSync(join(env.dataRoot, 'agent-context.json'), 'utf8'));

const readIndex = () =>
  JSON.parse(readFileSync(join(env.dataRoot, 'cover-templates', 'cover-template-index.json'), 'utf8'));

// A preset folder holding an app-saved draft of an older editor, whose eight
// subtitles are plain texts (or, with earlyMarkup, kept in the tag markup
// early versions wrote styled text in). Its clip lies outside the preset,
// where the draft names it.
function writeSavedDraftPreset(folder, earlyMarkup) {
  const saved = join(root, '..', 'shared', 'fixtures', 'real-drafts', 'helloint-subtitles-v0', 'draft_content.json');
  const draft = JSON.parse(readFileSync(saved, 'utf8'));
  const desktop = scratchDir('tarvo-desktop-');
  for (const video of draft.materials.videos) {
    video.path = join(desktop, video.path.split('/').pop());
    writeFileSync(video.path, Buffer.concat([Buffer.from('00000018667479706d703432', 'hex'), Buffer.from('video bytes')]));
  }
  if (earlyMarkup) {
    for (const text of draft.materials.texts) {
      text.content = '<font id="" path="C:/Users/u/AppData/Local/JianyingPro/Apps/2.8.0/Resources/Font/SystemFont/zh-hans.ttf">'
        + `<color=(1.000000, 1.000000, 1.000000, 1.000000)><size=5.000000>${text.content}</size></color></font>`;
    }
  }
  mkdirSync(join(folder, 'preset_draft'), { recursive: true });
  writeFileSync(join(folder, 'preset_draft', 'draft_content.json'), JSON.stringify(draft));
}

// Adds a cover template the way a user drops its ZIP on the add dialog, and
// waits for the dialog to count it imported.
async function addCoverByDrop(page, zip) {
  await page.getByRole('button', { name: '添加模板' }).click();
  const dialog = page.getByRole('dialog', { name: '添加封面模板' });
  const dataTransfer = await page.evaluateHandle((path) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', path);
    return dt;
  }, zip);
  await dialog.getByText('也可拖入 ZIP 或预设文件夹').dispatchEvent('drop', { dataTransfer });
  await dialog.getByText('成功 1 个 · 失败 0 个').waitFor({ timeout: 30000 });
  await dialog.getByRole('button', { name: '完成' }).click();
}

test('a cover template imported on the screen becomes the default and shows in the agent gallery', async () => {
  const zip = join(scratchDir('tarvo-covers-'), '秋日 封面.zip');
  writeCoverZip(zip);

  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('.card', { hasText: '启动 AI 剪辑' }).getByRole('button', { name: '设置' }).click();
  const settings = page.getByRole('dialog', { name: '启动 AI 剪辑' });
  await settings.locator('[data-row="covers"]').getByText('不使用').waitFor();
  await settings.getByRole('button', { name: '管理封面' }).click();

  // The built-in covers were seeded into the library on first use.
  const card = (id) => page.locator(`[data-cover-id="${id}"]`);
  await card('大字标题').waitFor();
  // Its own title, with AI 剪辑 marked on the rail.
  await page.getByRole('banner').getByRole('heading', { name: '封面模板' }).waitFor();
  assert.equal(await page.getByRole('navigation').getByRole('button', { name: 'AI 剪辑' }).getAttribute('aria-current'), 'page');
  await card('简约双行').waitFor();

  await addCoverByDrop(page, zip);

  // The ZIP's name, sanitised, is the new id; its preview comes through the asset protocol.
  await card('秋日_封面').getByRole('img', { name: '秋日_封面 样式预览' }).waitFor();
  // At a common window width every card's name shows whole beside its radio.
  await page.setViewportSize({ width: 1280, height: 800 });
  for (const id of ['大字标题', '秋日_封面', '简约双行']) {
    const name = await card(id).locator('.cover-name').evaluate((el) => ({ shown: el.clientWidth, needed: el.scrollWidth }));
    assert.ok(name.shown >= name.needed && name.shown > 40, `${id}: ${JSON.stringify(name)}`);
  }
  assert.equal(readIndex().default_template_id, '');
  // The radio follows the saved library, so it turns once the command answers.
  await card('秋日_封面').getByRole('radio', { name: '设为默认 秋日_封面' }).click();
  await card('秋日_封面').getByRole('radio', { name: '默认模板 秋日_封面' }).waitFor();
  const index = readIndex();
  assert.equal(index.default_template_id, '秋日_封面');
  assert.deepEqual(index.templates.map((r) => r.template_id), ['大字标题', '秋日_封面', '简约双行']);
  // The cover skill reads the default from agent-context.json: the window
  // stays open, and the file names the pick already.
  const contextDefault = () => readContext().cover_templates.default_template?.template_id ?? null;
  await until(contextDefault, (id) => id === '秋日_封面', 'agent-context.json names the new default');

  // The cover skill sends the user to the gallery address the context gives, as it stands.
  const context = readContext();
  const skill = readFileSync(join(root, 'tarvo-agent-kit', 'skills', 'tarvo-cover-skill', 'SKILL.md'), 'utf8');
  assert.match(skill, /`local_api\.cover_template_preview_url`/);
  assert.doesNotMatch(skill, /17651/, 'the skill builds no address of its own');
  const gallery = await env.newPage();
  await gallery.goto(context.local_api.cover_template_preview_url);
  const shown = gallery.locator('[data-template-id="秋日_封面"]');
  await shown.getByText('默认模板').waitFor();
  await gallery.locator('[data-template-id="大字标题"]').waitFor();
  const loaded = await shown.locator('img').evaluate(async (img) => {
    await img.decode().catch(() => {});
    return img.naturalWidth;
  });
  assert.equal(loaded, 2);

  // Removing the default and picking another reach the file at once too.
  await card('秋日_封面').getByRole('button', { name: '移除' }).click();
  await until(contextDefault, (id) => id === null, 'agent-context.json drops the removed default');
  await card('大字标题').getByRole('radio', { name: '设为默认 大字标题' }).click();
  await until(contextDefault, (id) => id === '大字标题', 'agent-context.json follows the next pick');
});

test('a cover whose name changes on import shows its own preview on the screen', async () => {
  const zip = join(scratchDir('tarvo-covers-'), '春日 海报.zip');
  writeRenamedCoverZip(zip);
  const page = await env.newPage();
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('.card', { hasText: '启动 AI 剪辑' }).getByRole('button', { name: '设置' }).click();
  await page.getByRole('dialog', { name: '启动 AI 剪辑' }).getByRole('button', { name: '管理封面' }).click();
  await addCoverByDrop(page, zip);

  const image = page.locator('[data-cover-id="春日_海报"]').getByRole('img', { name: '春日_海报 样式预览' });
  await image.waitFor();
  const width = await image.evaluate(async (img) => {
    await img.decode().catch(() => {});
    return img.naturalWidth;
  });
  // The template's own preview (5 px), not the background that lists first.
  assert.equal(width, 5);
  const record = readIndex().templates.find((r) => r.template_id === '春日_海报');
  assert.equal(record.preview_path, join(env.dataRoot, 'cover-templates', '春日_海报', '春日_海报.png'));
  await page.context().close();
});

test('numbered copies of one cover keep their whole names readable on their cards', async () => {
  // Two imports of one design, named the way a second import numbers them:
  // their names differ only at the end.
  const folder = scratchDir('tarvo-covers-');
  const names = ['周末_封面_2', '周末_封面_v2_2'];
  const page = await env.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('.card', { hasText: '启动 AI 剪辑' }).getByRole('button', { name: '设置' }).click();
  await page.getByRole('dialog', { name: '启动 AI 剪辑' }).getByRole('button', { name: '管理封面' }).click();
  for (const name of names) {
    const zip = join(folder, `${name}.zip`);
    writeCoverZip(zip);
    await addCoverByDrop(page, zip);
  }
  for (const name of names) {
    const card = page.locator(`[data-cover-id="${name}"]`);
    await card.waitFor();
    const shown = await card.locator('.cover-name').evaluate((el) => {
      // Where the text is drawn, against the box that clips it.
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect();
      const box = el.closest('.cover-card').getBoundingClientRect();
      return {
        text: el.innerText,
        inside: text.left >= box.left && text.right <= box.right && text.top >= box.top && text.bottom <= box.bottom,
        clipped: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight,
      };
    });
    assert.deepEqual(shown, { text: name, inside: true, clipped: false }, name);
  }
  await page.context().close();
});

test('covers from older drafts, with plain or tag-marked texts, import with their slots', async () => {
  const page = await env.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(env.url);
  await page.getByRole('button', { name: '设置' }).first().click();
  await page.locator('.card', { hasText: '启动 AI 剪辑' }).getByRole('button', { name: '设置' }).click();
  await page.getByRole('dialog', { name: '启动 AI 剪辑' }).getByRole('button', { name: '管理封面' }).click();
  const presets = scratchDir('tarvo-covers-');
  for (const [name, earlyMarkup] of [['访谈字幕', false], ['早期字幕', true]]) {
    const folder = join(presets, name);
    writeSavedDraftPreset(folder, earlyMarkup);
    await addCoverByDrop(page, folder);
    // The cover is on the screen, and its details name the first group's slot
    // (the first subtitle, 38 letters: 19 full-width units), not a refusal.
    const card = page.locator(`[data-cover-id="${name}"]`);
    await card.waitFor();
    await card.getByText('模板详情').click();
    await card.getByText('文字1 ≤19字').waitFor();
    assert.ok(await card.getByText('文字1 ≤19字').isVisible(), name);
    assert.equal(await page.getByText('封面模板没有可编辑文字槽').count(), 0);
    const record = readIndex().templates.find((r) => r.template_id === name);
    assert.equal(record.groups.length, 8, name);
    assert.equal(record.groups[0].text_slots[0].sample_text, 'everybody was saying the tv business was over');
  }
  await page.context().close();
});

test('in the dark theme the cover and layout search boxes take the theme\'s field colour', async () => {
  const page = await env.newPage();
  await page.addInitScript(() => localStorage.setItem('korrindo.theme', 'dark'));
  await page.goto(env.url);
  const off = {};
  for (const [hash, label] of [['#cover-templates/all', '搜索封面模板'], ['#layout-resources/all', '搜索版式']]) {
    await page.evaluate((h) => { window.location.hash = h; }, hash);
    const box = page.getByRole('searchbox', { name: label });
    await box.waitFor();
    // Not the web view's own field (light in some desktop themes) but the page's dark one.
    const [got, wanted] = await box.evaluate((el) => {
      const probe = document.createElement('div');
      probe.style.background = 'var(--field-bg)';
      el.parentElement.appendChild(probe);
      const colours = [getComputedStyle(el).backgroundColor, getComputedStyle(probe).backgroundColor];
      probe.remove();
      return colours;
    });
    if (got !== wanted) off[label] = `${got} ≠ ${wanted}`;
  }
  assert.deepEqual(off, {});
  await page.context().close();
});
