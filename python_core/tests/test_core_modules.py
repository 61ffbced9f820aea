"""The template runner, the template preview and the preset packer, end to end."""

import json
import os
import shutil

from support import (REAL_DRAFTS, TempDirTest, check_draft_rules, make_audio, make_photo, make_template,
                     make_video, materials_by_id, read_json, run_module, write_json)

PHOTO_GROUP = os.path.join(REAL_DRAFTS, "jy590-photo-group-anim", "draft_content.json")
SUBTITLES = os.path.join(REAL_DRAFTS, "helloint-subtitles-v0", "draft_content.json")


def run_args(mode, plan, config, template_dir, drafts, base):
    return ["--mode", mode, "--plan", plan, "--template-config", config, "--template-dir", template_dir,
            "--draft-output-dir", drafts, "--base-draft-dir", base]


class TemplateDesignerTest(TempDirTest):
    def test_a_layout_document_becomes_a_draft_on_the_base_draft(self):
        task = self.path("task")
        os.makedirs(task)
        make_photo(os.path.join(task, "bg.png"), size="1080x1920")
        make_video(os.path.join(task, "clip.mp4"), seconds=2)
        make_audio(os.path.join(task, "voice.mp3"), seconds=3)
        design = write_json(self.path("requests", "d.layout_design.json"), {
            "draft_name": "设计稿", "task_dir": task, "canvas": {"width": 1080, "height": 1920},
            "source_image_path": "bg.png", "audio_path": "voice.mp3",
            "layers": [{"type": "video", "file_path": "clip.mp4", "start_ms": 500, "end_ms": 2500, "y": 0.3,
                        "scale": 0.5},
                       {"type": "text", "text": "大标题😀", "start_ms": 0, "end_ms": 3000, "y": 0.7}],
            "subtitles": [{"start_ms": 0, "end_ms": 1000, "text": "一"}, {"start_ms": 1000, "end_ms": 3000,
                                                                          "text": "二"}]})
        run = run_module("runner", *run_args("template_designer", design, design, self.path("requests"),
                                             self.drafts, self.path("no-base-drafts")))
        result = self.assertOk(run)
        self.assertEqual(result["mode"], "template_designer")
        draft, meta = check_draft_rules(self, result["draft_dir"])
        self.assertEqual(draft["duration"], 3000000)
        self.assertEqual(draft["canvas_config"]["width"], 1080)
        kinds = sorted(t["type"] for t in draft["tracks"])
        self.assertEqual(kinds.count("video"), 2)
        self.assertIn("audio", kinds)
        index = materials_by_id(draft)
        clip = next(s for t in draft["tracks"] for s in t["segments"]
                    if index[s["material_id"]][1].get("path", "").endswith("clip.mp4"))
        # The 2 s clip asked for 2 s from 0.5 s: it fits its file, placed and scaled as designed.
        self.assertEqual(clip["target_timerange"], {"duration": 2000000, "start": 500000})
        self.assertEqual(clip["clip"]["scale"], {"x": 0.5, "y": 0.5})
        self.assertEqual(clip["clip"]["transform"]["y"], 0.3)
        self.assertEqual(len(meta["draft_materials"][0]["value"]), 3)

    def test_unknown_mode_and_bad_document(self):
        design = write_json(self.path("d.json"), [1, 2])
        for mode, fragment in (("template_designer", "必须是 JSON object"), ("designer", "不支持的模板模式")):
            with self.subTest(mode):
                self.assertFails(run_module("runner", *run_args(mode, design, design, self.tmp, self.drafts,
                                                                self.tmp)), fragment)


class PreviewTest(TempDirTest):
    def test_hot_preview_fills_slots_and_reports_relinks(self):
        template = make_template(self.path("tpl"), PHOTO_GROUP)
        # One template file ships in the template's Resources: it is relinked, the others are missing.
        os.makedirs(os.path.join(template, "Resources"))
        make_photo(os.path.join(template, "Resources", "26f1ef1b26db4090b81524d0472bf147.jpeg"))
        material = make_photo(self.path("m.png"), color="yellow")
        plan = write_json(self.path("test", "generation_plan.json"), {
            "draft_name": "tarvo_test_tpl_1", "text_replacements": [],
            "media_replacements": [{"file_path": material, "slot_index": 2}]})
        config = write_json(self.path("test", "tpl.template.json"), {"media_slots": [], "text_slots": []})
        run = run_module("preview", *run_args("hot_template", plan, config, template, self.drafts,
                                              self.path("none")))
        result = self.assertOk(run)
        self.assertEqual(result["draft_dir"], os.path.join(self.drafts, "tarvo_test_tpl_1"))
        self.assertIs(result["preview"], True)
        statuses = sorted(r["status"] for r in result["resource_relinks"])
        self.assertEqual(statuses, ["relinked"] * 3)
        draft, _ = check_draft_rules(self, result["draft_dir"])
        paths = sorted(m["path"] for m in draft["materials"]["videos"])
        self.assertIn(material, paths)
        self.assertEqual(sum(p.endswith("/Resources/26f1ef1b26db4090b81524d0472bf147.jpeg") for p in paths), 3)

        shutil.rmtree(os.path.join(template, "Resources"))
        result = self.assertOk(run_module("preview", *run_args("hot_template", plan, config, template,
                                                               self.drafts, self.path("none"))))
        self.assertEqual([r["status"] for r in result["resource_relinks"]], ["missing_resource"] * 3)

    def test_video_preview_with_the_bench_plan(self):
        template = make_template(self.path("tpl"), SUBTITLES)
        video = make_video(self.path("test.mp4"), seconds=5)
        plan = write_json(self.path("generation_plan.json"), {
            "cut_plan": {"keep_ranges": [{"source_end": 4.0, "source_start": 0}]},
            "draft_name": "tarvo_test_v_2", "material_plan": {"items": [], "mode": "none", "scope": "none"},
            "source_srt": {"file_path": "x.srt", "subtitle_count": 2},
            "source_video": {"duration_ms": 5000, "file_path": video, "height": 1920, "width": 1080},
            "subtitles": [{"duration_ms": 2000, "end_ms": 2000, "index": 1, "line_id": "line_001",
                           "lines": ["第一行"], "start_ms": 0, "text": "第一行", "secondary_text": "Sample subtitle 1"},
                          {"duration_ms": 2000, "end_ms": 4000, "index": 2, "line_id": "line_002",
                           "lines": ["第二行"], "start_ms": 2000, "text": "第二行"}],
            "timeline_duration_ms": 4000, "title": {"lines": ["标题"], "text": "标题"},
            "titles": [{"index": 1, "text": "标题"}]})
        run = run_module("preview", *run_args("video_template", plan, plan, template, self.drafts, self.tmp))
        result = self.assertOk(run)
        draft, _ = check_draft_rules(self, result["draft_dir"])
        self.assertEqual(draft["duration"], 4000000)
        def visible(material):
            content = material["content"]
            return json.loads(content)["text"] if content.startswith("{") else content
        self.assertEqual(sorted(visible(m) for m in draft["materials"]["texts"]),
                         sorted(["Sample subtitle 1", "第一行", "第二行", "标题"]))

    def test_preview_refuses_other_modes(self):
        plan = write_json(self.path("p.json"), {})
        self.assertFails(run_module("preview", *run_args("template_designer", plan, plan, self.tmp, self.drafts,
                                                         self.tmp)), "模板预览只支持")


class PresetPackerTest(TempDirTest):
    def test_materials_are_gathered_into_the_copy(self):
        user = self.path("user")
        os.makedirs(os.path.join(user, "素材"))
        outside = make_photo(os.path.join(user, "素材", "secret.png"))
        copy_root = self.path("work", "preset", "我的预设")
        os.makedirs(os.path.join(copy_root, "素材"))
        kept = make_photo(os.path.join(copy_root, "素材", "a.png"))
        resource_root = self.path("preset-resources")
        os.makedirs(os.path.join(resource_root, "Resources", "audio"))
        song = make_audio(os.path.join(resource_root, "Resources", "audio", "bgm.mp3"))
        draft = read_json(PHOTO_GROUP)
        draft["materials"]["videos"][0]["path"] = kept
        draft["materials"]["videos"][1]["path"] = "C:/Users/someone/Resources/audio/../gone.png"
        draft["materials"]["audios"].append({"id": "A1", "path": "D:/old/Resources/audio/bgm.mp3",
                                             "type": "extract_music"})
        # A file elsewhere on the machine (the user's home) is never taken into the template.
        draft["materials"]["audios"].append({"id": "A2", "path": outside, "type": "extract_music"})
        write_json(os.path.join(copy_root, "preset_draft", "draft_content.json"), draft)
        request = write_json(self.path("work", "pack-request.json"), {
            "ffmpeg": None, "ffprobe": None, "output_dir": self.path("work", "preset", "_packed"),
            "preset_draft": copy_root, "resource_root": resource_root})
        run = run_module("packer", request)
        self.assertOk(run)
        warnings = run.result["result"]["warnings"]
        # The two untouched photos name one missing file: it is reported once. The file
        # elsewhere exists: it is named as left out, not as missing.
        self.assertEqual(warnings, ["预设素材缺失：C:/Users/someone/Resources/audio/../gone.png",
                                    "预设素材缺失：" + read_json(PHOTO_GROUP)["materials"]["videos"][2]["path"],
                                    "未打包：" + outside + "（文件不在预设和它的资源目录中，不随模板打包）"])
        packed = read_json(os.path.join(copy_root, "preset_draft", "draft_content.json"))
        resources = os.path.join(copy_root, "Resources")
        photo_path = packed["materials"]["videos"][0]["path"]
        self.assertEqual(photo_path, os.path.join(resources, "local", "a.png"))
        self.assertEqual(packed["materials"]["audios"][-2]["path"], os.path.join(resources, "audio", "bgm.mp3"))
        self.assertEqual(packed["materials"]["audios"][-1]["path"], outside)
        self.assertNotIn("secret.png", [n for _, _, names in os.walk(copy_root) for n in names])
        for copied, original in ((photo_path, kept), (os.path.join(resources, "audio", "bgm.mp3"), song)):
            with open(copied, "rb") as a, open(original, "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_a_broken_request_fails_with_error_text(self):
        request = write_json(self.path("pack-request.json"), {"preset_draft": self.path("nowhere")})
        run = run_module("packer", request)
        self.assertEqual(run.code, 1)
        self.assertIs(run.result["ok"], False)
        self.assertIn("预设副本目录不存在", run.result["error"])
