"""Texts we write look as the template's and the key-subtitle preset's own texts look, whatever era
wrote them (rich text, early tag markup, bare text), and the draft holds no empty text."""

import json
import os

from support import (REAL_DRAFTS, TempDirTest, check_draft_rules, drafts_within, engine_create, make_video,
                     materials_by_id, read_json, run_module, shown_text, write_json)

SUBTITLES = os.path.join(REAL_DRAFTS, "helloint-subtitles-v0", "draft_content.json")
COMPOUND = os.path.join(REAL_DRAFTS, "jy830-compound-subdraft", "draft_content.json")

# The early markup as the two platforms' early editors save it: Windows without an outline tag, macOS
# with one around the rest; the shown text in square brackets.
WINDOWS = ('<font id="" path="C:/Users/u/AppData/Local/JianyingPro/Apps/2.8.5/Resources/Font/SystemFont/zh-hans.ttf">'
           '<color=(0,0,0,1)><size=5.000000>[{}]</size></color></font>')
MAC = ('<outline color=(0.1,0.3,1,1) width=0.06><size=11><color=(0.6,0.85,1,1)>'
       '<font id="" path="/Users/u/Movies/CapCut/User Data/Cache/effect/1/a b.ttf">[{}]</font></color></size>'
       '</outline>')
LOOKS = {
    WINDOWS: {"fill": [0.0, 0.0, 0.0], "size": 5.0, "strokes": [],
              "font": "C:/Users/u/AppData/Local/JianyingPro/Apps/2.8.5/Resources/Font/SystemFont/zh-hans.ttf"},
    MAC: {"fill": [0.6, 0.85, 1.0], "size": 11.0, "strokes": [([0.1, 0.3, 1.0], 0.06)],
          "font": "/Users/u/Movies/CapCut/User Data/Cache/effect/1/a b.ttf"},
}


def markup_draft(markup):
    """The real early subtitle draft with its texts written in the early markup."""
    draft = read_json(SUBTITLES)
    for material in draft["materials"]["texts"]:
        material["content"] = markup.format(material["content"])
    return draft


def rich_look(material):
    """(fill colour, size, font path, strokes) of every style run of a written rich text."""
    runs = json.loads(material["content"])["styles"]
    return [{"fill": r["fill"]["content"]["solid"]["color"], "size": r["size"], "font": r["font"]["path"],
             "strokes": [(s["content"]["solid"]["color"], s["width"]) for s in r.get("strokes") or []]}
            for r in runs]


def text_segments(draft):
    """(start, text, material) of every text the draft shows, nested drafts included, by start."""
    found = []
    for inner in drafts_within(draft):
        index = materials_by_id(inner)
        for track in inner["tracks"]:
            for segment in track["segments"]:
                bucket, material = index[segment["material_id"]]
                if bucket == "texts":
                    found.append((segment["target_timerange"]["start"], shown_text(material), material))
    return sorted(found, key=lambda f: f[0])


class MarkupLookTest(TempDirTest):
    def test_markup_texts_keep_their_look_on_the_hot_the_video_road_and_the_bench(self):
        video = make_video(self.path("talk.mp4"), seconds=4)
        for markup, look in LOOKS.items():
            with self.subTest(markup=markup[:20]):
                folder = self.path("tpl-{}".format(len(os.listdir(self.tmp))))
                draft = markup_draft(markup)
                write_json(os.path.join(folder, "preset_draft", "draft_content.json"), draft)
                hot = write_json(os.path.join(folder, "hot.json"), {"draft_name": "热门", "text_replacements": [
                    {"slot_index": 1, "text": "Today we talk"}, {"slot_index": 2, "text": " "}]})
                result = self.assertOk(engine_create(hot, self.drafts, "--resource-root", folder))
                out, _ = check_draft_rules(self, result["draft_dir"])
                index = materials_by_id(out)
                first = index[draft["materials"]["texts"][0]["id"]][1]
                self.assertEqual(json.loads(first["content"])["text"], "Today we talk")
                self.assertEqual(rich_look(first), [look])
                # A slot the plan blanks leaves the draft rather than showing an empty text.
                self.assertNotIn(draft["materials"]["texts"][1]["id"], index)
                self.assertEqual(result["warnings"][0], "第 2 个文字槽位的替换文字是空的，这段文字已从草稿中去掉。")

                # The video road through the test bench's own entry: a title slot and subtitles, one with
                # a highlight word that the markup's rich text can now carry.
                title = draft["materials"]["texts"][1]
                title["type"] = "text"  # a title, as an app-saved draft types its non-subtitle texts
                for segment in draft["tracks"][1]["segments"]:
                    if segment["material_id"] == title["id"]:
                        segment["target_timerange"]["start"] = 0
                write_json(os.path.join(folder, "preset_draft", "draft_content.json"), draft)
                title_id = title["id"]
                config = write_json(os.path.join(folder, "tpl.template.json"), {
                    "title_slots": [{"index": 1, "material_id": title_id}]})
                plan = write_json(os.path.join(folder, "video.json"), {
                    "draft_name": "视频", "template_config_file": config,
                    "source_video": {"file_path": video, "duration_ms": 4000},
                    "titles": [{"index": 1, "text": "标题"}],
                    "subtitles": [{"start_ms": 0, "end_ms": 2000, "text": "Hello big world",
                                   "highlight_terms": ["world"]},
                                  {"start_ms": 2000, "end_ms": 4000, "text": "第二句"}]})
                run = run_module("preview", "--mode", "video_template", "--plan", plan, "--template-config", config,
                                 "--template-dir", folder, "--draft-output-dir", self.drafts,
                                 "--base-draft-dir", self.path("none"))
                result = self.assertOk(run)
                out, _ = check_draft_rules(self, result["draft_dir"])
                shown = {text: material for _, text, material in text_segments(out)}
                self.assertEqual(sorted(shown), ["Hello big world", "标题", "第二句"])
                self.assertEqual(rich_look(shown["标题"]), [look])
                self.assertEqual(rich_look(shown["第二句"]), [look])
                runs = json.loads(shown["Hello big world"]["content"])["styles"]
                self.assertEqual([r["range"] for r in runs], [[0, 10], [10, 15]])
                self.assertEqual(rich_look(shown["Hello big world"])[0], look)
                self.assertNotEqual(rich_look(shown["Hello big world"])[1]["fill"], look["fill"])
                self.assertEqual(result["warnings"], [])


def preset_slots(draft):
    """The preset's text materials in slot order: by start and track within a draft, the texts of
    nested drafts after their holder's."""
    slots = []
    for inner in drafts_within(draft):
        index = materials_by_id(inner)
        own = [(s["target_timerange"]["start"], t, index[s["material_id"]][1])
               for t, track in enumerate(inner["tracks"]) if track["type"] == "text" for s in track["segments"]]
        slots += [m for _, _, m in sorted(own, key=lambda o: o[:2])]
    return slots


class KeySubtitlePresetTest(TempDirTest):
    """03 lines in key-subtitle presets made from real drafts of every era."""

    LINES = [
        # (lines of the 03 subtitle, its text)
        (["Today we talk about editing"], "Today we talk about editing"),
        (["第一行", "第二行", "第三行"], "第一行第二行第三行"),
        ("one two three four five six seven eight nine".split(), "one two three four five six seven eight nine"),
    ]

    def presets(self):
        compound = read_json(COMPOUND)
        tool_written = read_json(SUBTITLES)
        for material in tool_written["materials"]["texts"]:
            material["text"] = material.pop("content")  # as drafts other tools write keep it
        return {
            "tool": tool_written,
            "rich": compound["materials"]["drafts"][0]["draft"],
            "compound": compound,
            "bare": read_json(SUBTITLES),
            "markup": markup_draft(MAC),
        }

    def test_each_piece_takes_one_slot_in_its_look_and_no_slot_stays_empty(self):
        video = make_video(self.path("talk.mp4"), seconds=9)
        template = self.path("tpl")
        write_json(os.path.join(template, "preset_draft", "draft_content.json"), read_json(SUBTITLES))
        for kind, preset_draft in self.presets().items():
            with self.subTest(kind):
                preset = self.path("presets", kind)
                write_json(os.path.join(preset, "preset_draft", "draft_content.json"), preset_draft)
                subtitles = [{"start_ms": 3000 * n, "end_ms": 3000 * n + 2500, "text": text, "lines": lines,
                              "style_level": "03"} for n, (lines, text) in enumerate(self.LINES)]
                plan = write_json(self.path("plan-" + kind + ".json"), {
                    "draft_name": kind, "source_video": {"file_path": video, "duration_ms": 9000},
                    "subtitles": subtitles,
                    "favorite_selection": {"selected_for_03": {"preset_path": preset, "name": kind}}})
                result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", template))
                self.assertEqual(result["warnings"], [])
                out, _ = check_draft_rules(self, result["draft_dir"])
                placed = text_segments(out)
                slots = preset_slots(preset_draft)
                for n, (lines, text) in enumerate(self.LINES):
                    mine = [(t, m) for start, t, m in placed if start == 3000000 * n]
                    # Every piece in a slot of its own while slots last; the last slot takes the rest as
                    # the talk spells it.
                    pieces = lines[:len(slots) - 1] + [" ".join(lines[len(slots) - 1:])] \
                        if len(lines) > len(slots) else lines
                    self.assertEqual([t for t, _ in mine], pieces)
                    for (_, material), slot in zip(mine, slots):
                        if kind in ("bare", "tool"):
                            self.assertEqual((material["font_path"], material["text_color"], material["font_size"]),
                                             (slot["font_path"], slot["text_color"], slot["font_size"]))
                        elif kind == "markup":
                            self.assertEqual(rich_look(material), [LOOKS[MAC]])
                        else:
                            self.assertEqual(rich_look(material)[0], rich_look(slot)[0])


def make_title(draft, material_id):
    """Types one text of a draft a title standing at the start, as the analysis finds titles."""
    for inner in drafts_within(draft):
        for track in inner["tracks"]:
            for segment in track["segments"]:
                if segment["material_id"] == material_id:
                    segment["target_timerange"]["start"] = 0
    for material in draft["materials"]["texts"]:
        if material["id"] == material_id:
            material["type"] = "text"


class EveryEraTest(TempDirTest):
    """One full plan (a title, subtitles at the three levels with highlight words, a talk in English and
    in Chinese, a key-subtitle preset made from a real draft) on templates of every era."""

    def templates(self):
        rich = read_json(COMPOUND)["materials"]["drafts"][0]["draft"]
        make_title(rich, next(m["id"] for m in rich["materials"]["texts"] if "@CodeL" in m["content"]))
        out = {"rich": rich}
        for name, markup in (("windows", WINDOWS), ("mac", MAC), ("bare", "{}")):
            draft = markup_draft(markup)
            make_title(draft, draft["materials"]["texts"][1]["id"])
            out[name] = draft
        return out

    def test_every_text_shows_as_planned_in_its_templates_look(self):
        video = make_video(self.path("talk.mp4"), seconds=6)
        preset = self.path("preset")
        write_json(os.path.join(preset, "preset_draft", "draft_content.json"), read_json(COMPOUND))
        subtitles = [
            {"start_ms": 0, "end_ms": 1500, "text": "Today we talk about editing", "highlight_terms": ["editing"]},
            {"start_ms": 1500, "end_ms": 3000, "text": "剪辑其实很简单", "style_level": "02"},
            {"start_ms": 3000, "end_ms": 4500, "text": "Keep every space we say", "style_level": "03",
             "lines": ["Keep every", "space we say"]},
            {"start_ms": 4500, "end_ms": 6000, "text": "每一句 都算数", "highlight_terms": ["算数"]}]
        expected = ["Today we talk about editing", "剪辑其实很简单", "Keep every", "space we say", "每一句 都算数",
                    "今天的标题"]
        for name, draft in self.templates().items():
            with self.subTest(name):
                folder = self.path("tpl-" + name)
                write_json(os.path.join(folder, "preset_draft", "draft_content.json"), draft)
                title = next(m for m in draft["materials"]["texts"] if m["type"] == "text")
                config = write_json(os.path.join(folder, "tpl.template.json"), {
                    "title_slots": [{"index": 1, "material_id": title["id"]}]})
                plan = write_json(self.path("plan-" + name + ".json"), {
                    "draft_name": name, "template_config_file": config, "subtitles": subtitles,
                    "source_video": {"file_path": video, "duration_ms": 6000}, "titles": [{"index": 1,
                                                                                            "text": "今天的标题"}],
                    "favorite_selection": {"selected_for_03": {"preset_path": preset, "name": "复合"}}})
                result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", folder))
                out, _ = check_draft_rules(self, result["draft_dir"])
                shown = {text: material for _, text, material in text_segments(out)}
                self.assertEqual(sorted(shown), sorted(expected))
                notes = [w for w in result["warnings"] if not w.startswith("模板素材缺失")]
                if name == "bare":
                    # Bare text has no style runs: its highlights are named, never silently lost.
                    self.assertEqual(len(notes), 3, notes)
                    self.assertEqual(shown["今天的标题"]["font_path"], title["font_path"])
                    continue
                self.assertEqual(notes, [])
                look = LOOKS.get({"windows": WINDOWS, "mac": MAC}.get(name))
                title_look = look or rich_look(title)[0]
                self.assertEqual(rich_look(shown["今天的标题"])[0]["font"], title_look["font"])
                runs = rich_look(shown["Today we talk about editing"])
                self.assertEqual(len(runs), 2)
                if look:
                    self.assertEqual(runs[0], look)
                    self.assertEqual(rich_look(shown["每一句 都算数"])[0], look)
