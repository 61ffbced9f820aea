"""Text style ranges are counted in UTF-16 code units, as the editor counts them."""

import json
import os
import unittest

from support import REAL_DRAFTS, TempDirTest, engine_create, materials_by_id, read_json, write_json

from tarvo_draft_engine.markup import plain_style, read_markup
from tarvo_draft_engine.template_texts import apply_highlight, term_spans
from tarvo_draft_engine.timeline import restyle_ranges, set_text_content


def utf16_boundaries(text):
    bounds, total = {0}, 0
    for ch in text:
        total += 2 if ord(ch) > 0xFFFF else 1
        bounds.add(total)
    return bounds, total


def style(start, end, size):
    return {"range": [start, end], "size": size}


class RestyleTest(unittest.TestCase):
    CASES = [
        # (old text, its runs, new text)
        ("标题文字", [style(0, 2, 10), style(2, 4, 12)], "新😀标题AB"),
        ("abc", [style(0, 1, 10), style(1, 3, 12)], "😀x"),
        ("ab", [style(0, 1, 10), style(1, 2, 12)], "👨‍👩‍👧字"),
        ("hello", [style(0, 5, 10)], "你好，世界🌏"),
        ("", [], "空模板😀"),
        ("旧", [style(0, 1, 10)], ""),
    ]

    def test_runs_cover_the_new_text_on_code_point_boundaries(self):
        for old, runs, new in self.CASES:
            with self.subTest(new=new):
                out = restyle_ranges(runs, old, new)
                bounds, total = utf16_boundaries(new)
                self.assertTrue(out)
                self.assertEqual(out[0]["range"][0], 0)
                self.assertEqual(out[-1]["range"][1], total)
                for a, b in zip(out, out[1:]):
                    self.assertEqual(a["range"][1], b["range"][0])
                for run in out:
                    self.assertIn(run["range"][0], bounds)
                    self.assertIn(run["range"][1], bounds)
                    if runs:
                        self.assertIn(run["size"], [r["size"] for r in runs])

    def test_a_boundary_moves_with_the_text(self):
        # 新 😀 标 题 A B is 1+2+1+1+1+1 = 7 units; the run break sat half way in the old text.
        out = restyle_ranges([style(0, 2, 10), style(2, 4, 12)], "标题文字", "新😀标题AB")
        self.assertEqual([r["range"] for r in out], [[0, 4], [4, 7]])
        self.assertEqual([r["size"] for r in out], [10, 12])

    def test_rich_and_plain_contents_keep_their_form(self):
        rich = {"content": json.dumps({"styles": [style(0, 2, 9)], "text": "旧字"}), "type": "text"}
        set_text_content(rich, "新的😀")
        parsed = json.loads(rich["content"])
        self.assertEqual(parsed["text"], "新的😀")
        self.assertEqual(parsed["styles"][0]["range"], [0, 4])
        plain = {"content": "old subtitle", "type": "subtitle", "font_size": 5.0}
        set_text_content(plain, "新字幕")
        self.assertEqual(plain["content"], "新字幕")
        empty = {"content": "", "type": "text", "font_size": 6.0}
        set_text_content(empty, "a😀")
        self.assertEqual(json.loads(empty["content"])["styles"][0]["range"], [0, 3])


class MarkupTest(unittest.TestCase):
    """Early tag markup becomes rich text: its text without tags or the brackets around a run, one
    style run per run of the markup with what its tags say."""

    CASES = [
        # (markup, new text, (range, fill, size, font path, outline) of each run)
        ('<font id="" path="C:/f/a.ttf"><color=(0,0,0,1)><size=5.0>[13:00]</size></color></font>', "14:30",
         [([0, 5], [0, 0, 0], 5.0, "C:/f/a.ttf", [])]),
        ('<outline color=(0.000000, 0.000000, 1.000000, 1.000000) width=0.080000><size=15><useLetterColor>'
         '<font id=674 path=C:/Users/A/User Data/b.otf>[王蓉 - 完整版]</font></useLetterColor></size></outline>',
         "新歌", [([0, 2], [1, 1, 1], 15.0, "C:/Users/A/User Data/b.otf", [([0, 0, 1], 0.08)])]),
        # Runs measured without their brackets: 1 and 3 units, not 3 and 5.
        ('<color=(1,0,0,1)>[你]</color><color=(0,0,1,1)>[世界好]</color>', "ABCD",
         [([0, 1], [1, 0, 0], 6.0, "C:/flat.ttf", []), ([1, 4], [0, 0, 1], 6.0, "C:/flat.ttf", [])]),
    ]

    def test_the_markup_look_lands_in_the_style_runs(self):
        for markup, new, runs in self.CASES:
            with self.subTest(markup=markup):
                material = {"content": markup, "font_size": 6.0, "font_path": "C:/flat.ttf", "words": {"text": ["x"]}}
                set_text_content(material, new)
                parsed = json.loads(material["content"])
                self.assertEqual(parsed["text"], new)
                got = [(r["range"], r["fill"]["content"]["solid"]["color"], r["size"], r["font"]["path"],
                        [(s["content"]["solid"]["color"], s["width"]) for s in r["strokes"]]) for r in parsed["styles"]]
                self.assertEqual(got, runs)
                self.assertEqual(material["words"]["text"], [])

    def test_only_brackets_around_a_whole_run_go(self):
        for markup, shown in (("<size=9>[[x]]</size>", "[x]"), ("<size=9>[a] and [b]</size>", "[a] and [b]"),
                              ("<size=9>[两行\\n文字]</size>", "两行\n文字"), ("<size=9>[半个</size>", "[半个")):
            with self.subTest(markup=markup):
                self.assertEqual(read_markup(markup, plain_style())[0], shown)


class TextSlotEndToEndTest(TempDirTest):
    needs_ffmpeg = False

    def test_a_text_slot_with_emoji_and_cjk(self):
        content = json.dumps({"styles": [{"fill": {"content": {"solid": {"color": [1, 0, 0]}}}, "range": [0, 2],
                                          "size": 10},
                                         {"fill": {"content": {"solid": {"color": [0, 0, 1]}}}, "range": [2, 4],
                                          "size": 14}],
                              "text": "标题文字"}, ensure_ascii=False)
        draft = read_json(os.path.join(REAL_DRAFTS, "jy590-blank", "v1_draft_content.json"))
        draft["materials"]["texts"].append({"id": "TEXT-1", "type": "text", "content": content,
                                            "font_path": "C:/fonts/a.ttf"})
        draft["tracks"].append({"id": "TRACK-1", "type": "text", "attribute": 0, "flag": 0, "segments": [
            {"id": "SEG-1", "material_id": "TEXT-1", "target_timerange": {"start": 0, "duration": 2000000},
             "extra_material_refs": []}]})
        write_json(self.path("tpl", "preset_draft", "draft_content.json"), draft)
        plan = write_json(self.path("plan.json"), {"draft_name": "文字", "text_replacements": [
            {"slot_index": 1, "text": "新😀标题AB"}]})
        result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", self.path("tpl")))
        out = read_json(os.path.join(result["draft_dir"], "draft_content.json"))
        material = materials_by_id(out)["TEXT-1"][1]
        parsed = json.loads(material["content"])
        self.assertEqual(parsed["text"], "新😀标题AB")
        self.assertEqual([s["range"] for s in parsed["styles"]], [[0, 4], [4, 7]])
        self.assertEqual([s["size"] for s in parsed["styles"]], [10, 14])
        self.assertEqual(material["font_path"], "C:/fonts/a.ttf")


class HighlightTest(unittest.TestCase):
    """Highlight words land on their own UTF-16 units; the rest of the line keeps its runs."""

    CASES = [
        # (text, runs before, words, expected (range, highlighted) pieces)
        ("这是重点内容", [style(0, 6, 8)], ["重点"], [([0, 2], False), ([2, 4], True), ([4, 6], False)]),
        ("😀重点", [style(0, 4, 8)], ["重点"], [([0, 2], False), ([2, 4], True)]),
        ("前后重点", [style(0, 2, 8), style(2, 4, 10)], ["后重"], [([0, 1], False), ([1, 2], True), ([2, 3], True),
                                                                  ([3, 4], False)]),
        ("开头强调", [style(0, 4, 8)], ["开头", "强调"], [([0, 2], True), ([2, 4], True)]),
    ]

    def test_words_take_the_highlight_and_nothing_else_does(self):
        for text, runs, words, expected in self.CASES:
            with self.subTest(text=text, words=words):
                material = {"content": json.dumps({"styles": runs, "text": text})}
                spans, missing = term_spans(text, words)
                self.assertEqual(missing, [])
                self.assertTrue(apply_highlight(material, spans, {"size": 99}))
                out = json.loads(material["content"])["styles"]
                self.assertEqual([(r["range"], r["size"] == 99) for r in out], expected)
                # Every unit keeps the size it had unless highlighted.
                for run in out:
                    if run["size"] != 99:
                        before = next(r for r in runs if r["range"][0] <= run["range"][0] < r["range"][1])
                        self.assertEqual(run["size"], before["size"])

    def test_a_text_without_style_runs_takes_no_highlight(self):
        for content in ("bare text", "<font>markup</font>", json.dumps({"text": "无样式"})):
            with self.subTest(content=content):
                material = {"content": content}
                self.assertFalse(apply_highlight(material, [(0, 1)], None))
                self.assertEqual(material["content"], content)
