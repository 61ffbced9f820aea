"""The draft follows the plan the client assembled: when each material of a line appears, the head
the user's editing settings skip, and one playback speed per clip."""

import os

from support import (REAL_DRAFTS, TempDirTest, check_draft_rules, engine_create, make_photo, make_template,
                     make_video, materials_by_id, read_json, write_json)

SUBTITLES = os.path.join(REAL_DRAFTS, "helloint-subtitles-v0", "draft_content.json")
PHOTO_GROUP = os.path.join(REAL_DRAFTS, "jy590-photo-group-anim", "draft_content.json")


def clips_of(draft, path):
    """(target start, target end, source start, source duration, track number) of every clip of `path`."""
    index = materials_by_id(draft)
    found = []
    for number, track in enumerate(draft["tracks"]):
        for segment in track["segments"]:
            if index[segment["material_id"]][1].get("path") == path:
                target, source = segment["target_timerange"], segment["source_timerange"]
                found.append((target["start"], target["start"] + target["duration"], source["start"],
                              source["duration"], number))
    return sorted(found)


def speeds_of(draft, segment):
    """The segment's own speed and those of the speed materials it names, in either reference key."""
    index = materials_by_id(draft)
    refs = (segment.get("extra_material_refs") or []) + (segment.get("extra_material_ids") or [])
    return segment["speed"], [index[r][1]["speed"] for r in refs if r in index and index[r][0] == "speeds"]


class LineMaterialTimingTest(TempDirTest):
    """A line whose material is split into segments shows them one after another, as the client
    realigned them to the spoken words, never one over the other."""

    def setUp(self):
        super().setUp()
        self.template = make_template(self.path("tpl"), SUBTITLES)
        self.a = make_photo(self.path("a.png"), color="red")
        self.b = make_photo(self.path("b.png"), color="blue")
        self.c = make_photo(self.path("c.png"), color="green")
        self.source = make_video(self.path("talk.mp4"), seconds=8)

    def item(self, path, line, **keys):
        # The keys the client's line timing writes: the line is displayed from 2000 to 6000 ms.
        item = {"file_path": path, "line_id": line, "target_start_ms": 2000, "target_end_ms": 6000,
                "target_duration_ms": 4000, "display_start_ms": 2000, "display_end_ms": 6000,
                "layout_start_ms": 2000, "layout_end_ms": 6000, "start": 2.0, "end": 6.0}
        item.update(keys)
        return item

    def generate(self, items, with_source):
        plan = {"draft_name": "分段素材", "timeline_duration_ms": 8000, "material_plan": {"items": items}}
        if with_source:
            plan["source_video"] = {"file_path": self.source}
        else:
            plan["source_audio"] = {"file_path": self.source}
        result = self.assertOk(engine_create(write_json(self.path("plan.json"), plan), self.drafts,
                                             "--resource-root", self.template, "--legacy-plan"))
        draft, _ = check_draft_rules(self, result["draft_dir"])
        return draft

    def test_each_segment_of_a_line_shows_from_its_appearance_until_the_next(self):
        seg = lambda n, word_ms: {"segment_count": 3, "segment_index": n, "appearance_start_ms": word_ms,
                                  "appearance_end_ms": 6000, "timing_source": "word_alignment"}
        cases = [
            # Over a source video the first segment waits for its word too; without one it starts with the line.
            ("source video", True, [seg(1, 2300), seg(2, 3350), seg(3, 4800)],
             [(2300000, 3350000), (3350000, 4800000), (4800000, 6000000)]),
            ("voice only", False, [seg(1, 2300), seg(2, 3350), seg(3, 4800)],
             [(2000000, 3350000), (3350000, 4800000), (4800000, 6000000)]),
            # The items come in any order; the appearance decides.
            ("listed out of order", False, [seg(3, 4800), seg(1, 2000), seg(2, 3350)],
             [(4800000, 6000000), (2000000, 3350000), (3350000, 4800000)]),
            # The workbench could not realign the second: it takes its share of the line by its number.
            ("realign required", False,
             [seg(1, 2000), {"segment_count": 3, "segment_index": 2, "timing_source": "workbench_realign_required"},
              seg(3, 4800)],
             [(2000000, 3333333), (3333333, 4800000), (4800000, 6000000)]),
            # Two materials matched to one line without any segment keys follow each other too.
            ("plain items", False, [{}, {}, {}],
             [(2000000, 3333333), (3333333, 4666667), (4666667, 6000000)]),
        ]
        for label, with_source, keys, expected in cases:
            with self.subTest(label):
                items = [self.item(path, "L1", **k) for path, k in zip((self.a, self.b, self.c), keys)]
                draft = self.generate(items, with_source)
                shown = [clips_of(draft, path) for path in (self.a, self.b, self.c)]
                self.assertEqual([[(c[0], c[1]) for c in clips] for clips in shown], [[e] for e in expected])
                # Following, not covering: the three share one track.
                self.assertEqual(len({clips[0][4] for clips in shown}), 1)

    def test_items_of_other_lines_keep_their_own_spans(self):
        items = [self.item(self.a, "L1", segment_count=2, segment_index=1, appearance_start_ms=2000),
                 self.item(self.b, "L1", segment_count=2, segment_index=2, appearance_start_ms=4500),
                 self.item(self.c, "L2", target_start_ms=6000, target_end_ms=7500)]
        draft = self.generate(items, False)
        self.assertEqual([(c[0], c[1]) for p in (self.a, self.b, self.c) for c in clips_of(draft, p)],
                         [(2000000, 4500000), (4500000, 6000000), (6000000, 7500000)])


class HeadSkipTest(TempDirTest):
    """The editing settings' head skip (`source_trim.video_head_ms`) cuts the head of matched B-roll
    videos only: never pictures, the source video or the light IP clips."""

    def setUp(self):
        super().setUp()
        self.template = make_template(self.path("tpl"), SUBTITLES)
        self.long = make_video(self.path("long.mp4"), seconds=4)
        self.short = make_video(self.path("short.mp4"), seconds=2)
        self.photo = make_photo(self.path("still.png"))
        self.source = make_video(self.path("talk.mp4"), seconds=8)

    def generate(self, material_plan, **extra):
        plan = {"draft_name": "跳过片头", "timeline_duration_ms": 8000, "source_video": {"file_path": self.source},
                "material_plan": material_plan}
        plan.update(extra)
        result = self.assertOk(engine_create(write_json(self.path("plan.json"), plan), self.drafts,
                                             "--resource-root", self.template, "--legacy-plan"))
        draft, _ = check_draft_rules(self, result["draft_dir"])
        return draft

    def test_matched_broll_video_skips_the_head_as_far_as_it_still_fills_its_place(self):
        trim = {"video_head_ms": 1000, "apply_to": "matched_broll_video", "note": "…"}
        items = [{"file_path": self.long, "target_start_ms": 0, "target_end_ms": 1500},
                 {"file_path": self.long, "target_start_ms": 1500, "target_end_ms": 2500, "source_start_ms": 500},
                 # 2 s of clip for 1.5 s of place: only 0.5 s of head can go.
                 {"file_path": self.short, "target_start_ms": 2500, "target_end_ms": 4000},
                 # Longer than the clip: nothing to spare, the head stays.
                 {"file_path": self.short, "target_start_ms": 4000, "target_end_ms": 6500},
                 {"file_path": self.photo, "target_start_ms": 6500, "target_end_ms": 7000}]
        draft = self.generate({"items": items, "source_trim": trim})
        long_clips, short_clips = clips_of(draft, self.long), clips_of(draft, self.short)
        self.assertEqual([(c[0], c[2], c[3]) for c in long_clips],
                         [(0, 1000000, 1500000), (1500000, 1500000, 1000000)])
        self.assertEqual([(c[0], c[1], c[2]) for c in short_clips],
                         [(2500000, 4000000, 500000), (4000000, 6000000, 0)])
        self.assertEqual(clips_of(draft, self.photo)[0][2], 0)
        self.assertEqual([c[2] for c in clips_of(draft, self.source)], [0])

    def test_the_material_plans_trim_is_the_users_choice(self):
        items = [{"file_path": self.long, "target_start_ms": 0, "target_end_ms": 1000}]
        cases = [
            ("material plan wins", {"source_trim": {"video_head_ms": 2000}},
             {"source_trim": {"video_head_ms": 500}}, 2000000),
            ("settings alone", {}, {"source_trim": {"video_head_ms": 500}}, 500000),
            ("head 0", {"source_trim": {"video_head_ms": 0}}, {"source_trim": {"video_head_ms": 3000}}, 0),
            ("not for B-roll", {"source_trim": {"video_head_ms": 1000, "apply_to": "main_video"}}, {}, 0),
            ("no settings", {}, {}, 0),
        ]
        for label, material_keys, settings, expected in cases:
            with self.subTest(label):
                material_plan = dict(material_keys, items=items)
                draft = self.generate(material_plan, video_editing_settings=settings)
                self.assertEqual(clips_of(draft, self.long)[0][2], expected)


class OneSpeedPerClipTest(TempDirTest):
    """A clip has one speed (the segment's and its speed material's agree, and its source lasts its
    target times that speed), and no clip is slowed below 0.1x: the rest of its slot repeats it."""

    def setUp(self):
        super().setUp()
        self.one_second = make_video(self.path("one.mp4"), seconds=1)
        self.three_seconds = make_video(self.path("three.mp4"), seconds=3)
        self.tiny = make_video(self.path("tiny.mp4"), seconds=0.4)

    def fill(self, timeline, clip):
        template = make_template(self.path("tpl-" + os.path.basename(os.path.dirname(timeline))), timeline)
        plan = write_json(self.path("plan.json"), {"draft_name": "变速", "text_replacements": [],
                                                  "media_replacements": [{"slot_index": 1, "file_path": clip}]})
        result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", template, "--legacy-plan"))
        draft, _ = check_draft_rules(self, result["draft_dir"])
        index = materials_by_id(draft)
        pieces = [s for t in draft["tracks"] for s in t["segments"] if index[s["material_id"]][1].get("path") == clip]
        return draft, sorted(pieces, key=lambda s: s["target_timerange"]["start"])

    def test_every_clip_plays_at_one_speed_within_the_floor(self):
        # The early-schema template names its speed material under `extra_material_ids`; its video slot
        # lasts 24.93 s. The 5.9 template's first slot lasts 5 s.
        slot_of = {SUBTITLES: (0, 24933333), PHOTO_GROUP: (0, 5000000)}
        cases = [
            ("early schema, slowed", SUBTITLES, self.three_seconds, 3000000 / 24933333.0, 1),
            ("early schema, at the floor", SUBTITLES, self.one_second, 0.1, 3),
            ("5.9 schema, slowed", PHOTO_GROUP, self.three_seconds, 0.6, 1),
            ("5.9 schema, at the floor", PHOTO_GROUP, self.tiny, 0.1, 2),
        ]
        for label, timeline, clip, speed, count in cases:
            with self.subTest(label):
                draft, pieces = self.fill(timeline, clip)
                self.assertEqual(len(pieces), count)
                for piece in pieces:
                    own, materials = speeds_of(draft, piece)
                    self.assertAlmostEqual(own, speed)
                    self.assertTrue(materials)
                    self.assertEqual(materials, [own] * len(materials))
                    target, source = piece["target_timerange"], piece["source_timerange"]
                    self.assertLessEqual(abs(source["duration"] - target["duration"] * own), 1)
                # The pieces cover the slot end to end, on one track, each from the same source start.
                start, length = slot_of[timeline]
                spans = [(p["target_timerange"]["start"], p["target_timerange"]["duration"]) for p in pieces]
                self.assertEqual(spans[0][0], start)
                for (a, a_len), (b, _) in zip(spans, spans[1:]):
                    self.assertEqual(a + a_len, b)
                self.assertEqual(spans[-1][0] + spans[-1][1], start + length)
                self.assertEqual({p["source_timerange"]["start"] for p in pieces}, {0})
                # Only the first piece keeps the slot's entrance animation.
                index = materials_by_id(draft)
                animated = [any(index.get(r, ("", {}))[0] == "material_animations"
                                for r in (p.get("extra_material_refs") or []) + (p.get("extra_material_ids") or []))
                            for p in pieces]
                original = any(index.get(r, ("", {}))[0] == "material_animations"
                               for r in read_json(timeline)["tracks"][0]["segments"][0].get(
                                   "extra_material_refs") or [])
                self.assertEqual(animated, [original] + [False] * (count - 1))

    def test_the_slots_transition_leads_out_of_its_last_repeat(self):
        # The 5.9 template with a transition from its first slot into the second.
        timeline = read_json(PHOTO_GROUP)
        timeline["materials"].setdefault("transitions", []).append(
            {"id": "TRANSITION-1", "type": "transition", "name": "叠化", "duration": 466666, "is_overlap": True})
        timeline["tracks"][0]["segments"][0]["extra_material_refs"].append("TRANSITION-1")
        source = write_json(self.path("with-transition", "draft_content.json"), timeline)
        draft, pieces = self.fill(source, self.tiny)
        index = materials_by_id(draft)
        transitions = [[r for r in p["extra_material_refs"] if index[r][0] == "transitions"] for p in pieces]
        self.assertEqual([len(t) for t in transitions], [0] * (len(pieces) - 1) + [1])
        self.assertEqual(index[transitions[-1][0]][1]["name"], "叠化")
        self.assertEqual(len(draft["materials"]["transitions"]), 1)


class HandwriteARollTest(TempDirTest):
    """A continuous handwrite A-roll fills the main track under the talk; a near miss of the rule is
    no A-roll (the client then treats the task as voice only)."""

    def test_the_continuous_aroll_fills_the_timeline_and_near_misses_do_not(self):
        template = make_template(self.path("tpl"), SUBTITLES)
        handwrite = make_video(self.path("hand.mp4"), seconds=4)
        good = {"kind": "handwrite", "track_role": "handwrite_a_roll", "clock": "master_audio",
                "continuous_clock": True, "file_path": handwrite, "target_start_ms": 0, "target_end_ms": 3000}
        cases = [
            ("as the skill writes it", {}, [(0, 3000000, 0)]),
            ("another kind", {"kind": "Handwrite"}, []),
            ("no continuous clock", {"continuous_clock": "true"}, []),
            ("a late start", {"target_start_ms": 1}, []),
            ("an end before the timeline's", {"target_end_ms": 2999}, []),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                plan = write_json(self.path(name + ".json"), {
                    "draft_name": name, "timeline_duration_ms": 3000,
                    "a_roll_plan": dict(good, **change), "subtitles": [{"start_ms": 0, "end_ms": 3000, "text": "一句"}],
                })
                result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", template, "--legacy-plan"))
                draft, _ = check_draft_rules(self, result["draft_dir"])
                self.assertEqual([c[:3] for c in clips_of(draft, handwrite)], expected)
                self.assertFalse([w for w in result["warnings"] if "手写视频" in w])

    def test_a_handwrite_video_shorter_than_the_timeline_is_named_in_the_warnings(self):
        template = make_template(self.path("tpl"), SUBTITLES)
        handwrite = make_video(self.path("hand.mp4"), seconds=2)
        plan = write_json(self.path("short.json"), {
            "draft_name": "short", "timeline_duration_ms": 3000,
            "a_roll_plan": {"kind": "handwrite", "track_role": "handwrite_a_roll", "clock": "master_audio",
                            "continuous_clock": True, "file_path": handwrite, "target_start_ms": 0,
                            "target_end_ms": 3000},
            "subtitles": [{"start_ms": 0, "end_ms": 3000, "text": "一句"}],
        })
        result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", template, "--legacy-plan"))
        draft, _ = check_draft_rules(self, result["draft_dir"])
        self.assertEqual([c[:3] for c in clips_of(draft, handwrite)], [(0, 2000000, 0)])
        self.assertIn("手写视频只有 2.0 秒，短于时间线的 3.0 秒：2.0 秒之后没有画面。请把手写视频做到和口播一样长。",
                      result["warnings"])
