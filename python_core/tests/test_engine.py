"""The draft engine end to end, started through the client's own bootstrap."""

import os
import subprocess
import sys

from support import (CORE_DIR, REAL_DRAFTS, TempDirTest, check_draft_rules, engine_create, make_photo, make_template,
                     make_video, materials_by_id, read_json, write_json)

PHOTO_GROUP = os.path.join(REAL_DRAFTS, "jy590-photo-group-anim", "draft_content.json")
SUBTITLES = os.path.join(REAL_DRAFTS, "helloint-subtitles-v0", "draft_content.json")


class HotTemplateTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.template = make_template(self.path("tpl"), PHOTO_GROUP)
        os.makedirs(self.path("media"))
        self.photo = make_photo(self.path("media", "a.png"))
        self.video = make_video(self.path("media", "b.mp4"), seconds=3)

    def plan(self, name="春日", **extra):
        plan = {"draft_name": name, "text_replacements": [],
                "media_replacements": [{"slot_index": 1, "file_path": self.photo},
                                       {"slot_index": 3, "file_path": "media/b.mp4"}]}
        plan.update(extra)
        return write_json(self.path("plan-{}.json".format(len(os.listdir(self.tmp)))), plan)

    def test_fills_slots_and_keeps_the_rest_of_the_template(self):
        result = self.assertOk(engine_create(self.plan(), self.drafts, "--resource-root", self.template,
                                             "--legacy-plan"))
        self.assertEqual(result["draft_name"], "春日")
        self.assertEqual(result["draft_dir"], os.path.join(self.drafts, "春日"))
        draft, meta = check_draft_rules(self, result["draft_dir"])
        template = read_json(PHOTO_GROUP)
        index = materials_by_id(draft)
        segments = draft["tracks"][0]["segments"]
        paths = [index[s["material_id"]][1]["path"] for s in segments]
        self.assertEqual(paths[0], self.photo)
        self.assertEqual(paths[2], self.video)
        self.assertEqual(paths[1], template["materials"]["videos"][1]["path"])
        # The video is 3 s long and its slot 5 s: it plays slower instead of running past its end.
        self.assertEqual(segments[2]["target_timerange"], template["tracks"][0]["segments"][2]["target_timerange"])
        self.assertEqual(segments[2]["source_timerange"], {"duration": 3000000, "start": 0})
        self.assertAlmostEqual(segments[2]["speed"], 0.6)
        # Animations and the rest of the template stay as they were.
        self.assertEqual([a["animations"] for a in draft["materials"]["material_animations"]],
                         [a["animations"] for a in template["materials"]["material_animations"]])
        self.assertEqual(draft["canvas_config"], template["canvas_config"])
        registered = read_json(os.path.join(self.drafts, "root_meta_info.json"))["all_draft_store"]
        self.assertEqual([e["draft_fold_path"] for e in registered], [meta["draft_fold_path"]])
        self.assertEqual(registered[0]["draft_id"], meta["draft_id"])

    def test_plan_timings_replace_the_templates(self):
        plan = self.plan("改时长", media_replacements=[
            {"slot_index": 1, "file_path": self.photo, "target_start_ms": 0, "target_end_ms": 2000},
            {"slot_index": 2, "file_path": self.photo, "target_start_ms": 1000, "duration_ms": 6000}])
        result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", self.template))
        draft, _ = check_draft_rules(self, result["draft_dir"])
        timings = sorted((s["target_timerange"]["start"], s["target_timerange"]["duration"])
                         for t in draft["tracks"] for s in t["segments"])
        self.assertEqual(timings, [(0, 2000000), (1000000, 6000000), (10000000, 5000000), (15000000, 5000000)])
        # The second slot now overlaps the first, so it moved to a track of its own.
        self.assertEqual(len(draft["tracks"]), 2)

    def test_a_manifest_names_the_template_draft_and_its_package(self):
        folder = self.path("video-tpl")
        make_template(os.path.join(folder, "drafts", "main"), PHOTO_GROUP)
        package = os.path.join(folder, "pkg", "Resources", "_ai_package", "image")
        os.makedirs(package)
        make_photo(os.path.join(package, "26f1ef1b26db4090b81524d0472bf147.jpeg"), color="white")
        manifest = write_json(os.path.join(folder, "draft_template_manifest.json"), {
            "package": {"base_dir": "pkg", "root": "Resources"},
            "source": {"draft_content": "drafts/main/preset_draft/draft_content.json"}})
        plan = self.plan("清单", media_replacements=[{"slot_index": 4, "file_path": self.video}])
        result = self.assertOk(engine_create(plan, self.drafts, "--template-manifest", manifest, "--legacy-plan"))
        self.assertEqual([r["status"] for r in result["resource_relinks"]], ["relinked"] * 3)
        draft, _ = check_draft_rules(self, result["draft_dir"])
        paths = [materials_by_id(draft)[s["material_id"]][1]["path"] for s in draft["tracks"][0]["segments"]]
        self.assertEqual(paths[3], self.video)
        self.assertEqual(set(paths[:3]), {os.path.join(package, "26f1ef1b26db4090b81524d0472bf147.jpeg")})
        self.assertFails(engine_create(plan, self.drafts, "--template-manifest", self.path("none.json")),
                         "模板清单不存在")

    def test_one_rule_finds_a_templates_draft_wherever_the_client_keeps_it(self):
        from tarvo_draft_engine.template import find_template_draft_dir, find_template_manifest
        own = make_template(self.path("own"), PHOTO_GROUP)
        library = make_template(self.path("lib", "片头", "片头"), PHOTO_GROUP)
        bare = self.path("bare")
        os.makedirs(bare)
        write_json(os.path.join(bare, "draft_info.json"), read_json(PHOTO_GROUP))
        cases = [(own, os.path.join(own, "preset_draft")),
                 (self.path("lib", "片头") + os.sep, os.path.join(library, "preset_draft")),
                 (bare, bare), (self.path("media"), None)]
        for folder, expected in cases:
            self.assertEqual(find_template_draft_dir(folder), expected, folder)
        in_copy = write_json(os.path.join(library, "draft_template_manifest.json"), {})
        self.assertEqual(find_template_manifest(self.path("lib", "片头")), in_copy)
        in_folder = write_json(self.path("lib", "片头", "draft_template_manifest.json"), {})
        self.assertEqual(find_template_manifest(self.path("lib", "片头")), in_folder)

    def test_a_replicas_manifest_finds_the_draft_and_the_package_in_the_copy(self):
        # The analysis writes the manifest into the template folder with paths relative to it and
        # the package in the copy; a manifest may also lie in the copy itself.
        for name, manifest_in_copy in (("复刻", False), ("副本清单", True)):
            copy = make_template(self.path("lib", name, name), PHOTO_GROUP)
            package = os.path.join(copy, "Resources", "_ai_package", "image")
            os.makedirs(package)
            photo = make_photo(os.path.join(package, "26f1ef1b26db4090b81524d0472bf147.jpeg"), color="white")
            folder = copy if manifest_in_copy else self.path("lib", name)
            manifest = write_json(os.path.join(folder, "draft_template_manifest.json"), {
                "resource_package": {"base_dir": "." if manifest_in_copy else name, "root": "Resources"},
                "source": {"draft_content": name + "/preset_draft/draft_content.json"}})
            plan = self.plan(name + "成片", media_replacements=[{"slot_index": 4, "file_path": self.video}])
            result = self.assertOk(engine_create(plan, self.drafts, "--template-manifest", manifest,
                                                 "--legacy-plan"))
            self.assertEqual([r["status"] for r in result["resource_relinks"]], ["relinked"] * 3, name)
            draft, _ = check_draft_rules(self, result["draft_dir"])
            paths = [materials_by_id(draft)[s["material_id"]][1]["path"] for s in draft["tracks"][0]["segments"]]
            self.assertEqual(set(paths[:3]), {photo}, name)
            self.assertEqual(result["template"], self.path("lib", name), name)

    def test_ffprobe_comes_from_the_folder_of_tarvo_ffmpeg(self):
        tools = self.path("tools")
        os.makedirs(tools)
        # This ffprobe says every file is a 1.5 s video: the engine must believe it, not PATH's one.
        fake = os.path.join(tools, "ffprobe")
        with open(fake, "w") as handle:
            handle.write("#!/bin/sh\necho '{\"format\":{\"duration\":\"1.5\"},\"streams\":"
                         "[{\"codec_type\":\"video\",\"width\":64,\"height\":48}]}'\n")
        os.chmod(fake, 0o755)
        from support import run_module
        plan = self.plan("探测", media_replacements=[{"slot_index": 3, "file_path": self.video}])
        run = run_module("engine", "create", "--plan", plan, "--draft-output-dir", self.drafts, "--resource-root",
                         self.template, env={"TARVO_FFMPEG": os.path.join(tools, "ffmpeg")})
        draft = read_json(os.path.join(self.assertOk(run)["draft_dir"], "draft_content.json"))
        segment = draft["tracks"][0]["segments"][2]
        material = materials_by_id(draft)[segment["material_id"]][1]
        self.assertEqual((material["duration"], material["width"], material["height"]), (1500000, 64, 48))
        self.assertEqual(segment["source_timerange"]["duration"], 1500000)

    def test_a_clash_of_names_numbers_the_new_draft(self):
        plan = self.plan("同名")
        names = [self.assertOk(engine_create(plan, self.drafts, "--resource-root", self.template))["draft_name"]
                 for _ in range(3)]
        self.assertEqual(names, ["同名", "同名_2", "同名_3"])
        store = read_json(os.path.join(self.drafts, "root_meta_info.json"))["all_draft_store"]
        self.assertEqual(sorted(os.path.basename(e["draft_fold_path"]) for e in store), sorted(names))
        # Nothing of the engine's own stays beside the drafts.
        self.assertEqual(sorted(os.listdir(self.drafts)), sorted(names + ["root_meta_info.json"]))

    def test_engines_running_at_once_take_distinct_names_and_lose_no_entry(self):
        from concurrent.futures import ThreadPoolExecutor
        plan = self.plan("并发")
        with ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda _: engine_create(plan, self.drafts, "--resource-root", self.template),
                                 range(4)))
        names = sorted(self.assertOk(run)["draft_name"] for run in runs)
        self.assertEqual(names, sorted(["并发", "并发_2", "并发_3", "并发_4"]))
        store = read_json(os.path.join(self.drafts, "root_meta_info.json"))["all_draft_store"]
        self.assertEqual(sorted(os.path.basename(e["draft_fold_path"]) for e in store), names)
        self.assertFalse(os.path.lexists(os.path.join(self.drafts, ".root_meta_info.json.lock")))

    def test_overwrite_replaces_the_draft_through_a_staging_folder(self):
        plan = self.plan("覆盖")
        first = self.assertOk(engine_create(plan, self.drafts, "--resource-root", self.template))
        stale = os.path.join(first["draft_dir"], "stale.txt")
        with open(stale, "w") as handle:
            handle.write("old")
        second = self.assertOk(engine_create(plan, self.drafts, "--resource-root", self.template, "--overwrite"))
        self.assertEqual(second["draft_dir"], first["draft_dir"])
        self.assertFalse(os.path.exists(stale))
        self.assertNotEqual(read_json(os.path.join(second["draft_dir"], "draft_meta_info.json"))["draft_id"],
                            first["draft_id"])
        leftovers = [n for n in os.listdir(self.drafts) if "tarvo-staging" in n or "tarvo-old" in n]
        self.assertEqual(leftovers, [])
        store = read_json(os.path.join(self.drafts, "root_meta_info.json"))["all_draft_store"]
        self.assertEqual([e["draft_id"] for e in store], [second["draft_id"]])

    def test_what_a_killed_engine_left_is_put_right_by_the_next_run(self):
        import subprocess
        import sys
        gone = subprocess.Popen([sys.executable, "-c", ""])
        gone.wait()
        dead, alive = gone.pid, os.getpid()
        # Ended but not yet collected by its parent, as an engine killed with its client is
        # until init collects it.
        unreaped = subprocess.Popen([sys.executable, "-c", ""])
        self.addCleanup(unreaped.wait)
        import time
        for _ in range(500):
            with open("/proc/{}/stat".format(unreaped.pid)) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.01)

        def folder(name, files=()):
            os.makedirs(os.path.join(self.drafts, name))
            for file_name in files:
                with open(os.path.join(self.drafts, name, file_name), "w") as handle:
                    handle.write(name)

        # Killed while filling a new draft: its claim and its staging.
        folder("断电")
        folder(".断电.tarvo-staging-{}".format(dead), ["draft_content.json"])
        # Killed while replacing a draft: the old one aside, the new one unfinished.
        folder(".旧稿.tarvo-old-{}".format(dead), ["draft_content.json"])
        folder(".旧稿.tarvo-staging-{}".format(dead), ["draft_content.json"])
        folder("僵尸")
        folder(".僵尸.tarvo-staging-{}".format(unreaped.pid), ["draft_content.json"])
        # An engine still at work: nothing of it is touched.
        folder("在写")
        folder(".在写.tarvo-staging-{}".format(alive), ["draft_content.json"])

        names = [self.assertOk(engine_create(self.plan(name), self.drafts, "--resource-root", self.template))
                 ["draft_name"] for name in ("断电", "僵尸", "在写")]
        self.assertEqual(names, ["断电", "僵尸", "在写_2"])
        with open(os.path.join(self.drafts, "旧稿", "draft_content.json")) as handle:
            self.assertEqual(handle.read(), ".旧稿.tarvo-old-{}".format(dead))
        self.assertEqual(sorted(n for n in os.listdir(self.drafts) if "tarvo-" in n and "lock" not in n),
                         [".在写.tarvo-staging-{}".format(alive)])
        self.assertEqual(os.listdir(os.path.join(self.drafts, "在写")), [])
        store = read_json(os.path.join(self.drafts, "root_meta_info.json"))["all_draft_store"]
        self.assertEqual(sorted(os.path.basename(e["draft_fold_path"]) for e in store), sorted(names))

    def test_the_receipt_names_the_draft_and_what_the_run_answered(self):
        from support import run_module
        receipt_file = self.path("receipt.json")
        cases = [("收据", [], True), ("收据", ["--overwrite"], False)]
        for name, flags, new_name in cases:
            with self.subTest(flags=flags):
                run = run_module("engine", "create", "--plan", self.plan(name), "--draft-output-dir", self.drafts,
                                 "--resource-root", self.template, *flags, env={"TARVO_DRAFT_RECEIPT": receipt_file})
                result = self.assertOk(run)
                receipt = read_json(receipt_file)
                self.assertEqual(receipt["result"], result)
                self.assertEqual(receipt["draft_dir"], result["draft_dir"])
                self.assertEqual(receipt["new_name"], new_name)
                meta = read_json(os.path.join(result["draft_dir"], "draft_meta_info.json"))
                self.assertEqual(receipt["draft_id"], meta["draft_id"])
        # A run that fails before its draft is placed leaves a receipt with no draft id.
        missing = self.path("media", "gone.mp4")
        failed = self.plan("失败", media_replacements=[{"slot_index": 1, "file_path": missing}])
        self.assertFails(run_module("engine", "create", "--plan", failed, "--draft-output-dir", self.drafts,
                                    "--resource-root", self.template, env={"TARVO_DRAFT_RECEIPT": receipt_file}),
                         "素材文件不存在")
        receipt = read_json(receipt_file)
        self.assertNotIn("draft_id", receipt)
        self.assertFalse(os.path.exists(receipt["draft_dir"]))

    def test_copied_media_travel_with_the_draft(self):
        result = self.assertOk(engine_create(self.plan("带素材", copy_media=True), self.drafts,
                                             "--resource-root", self.template))
        draft, meta = check_draft_rules(self, result["draft_dir"])
        copied = meta["draft_materials_copied_info"]
        self.assertEqual(sorted(c["src_path"] for c in copied), sorted([self.photo, self.video]))
        for entry in copied:
            with open(os.path.join(result["draft_dir"], *entry["dst_path"].split("/")), "rb") as a, \
                    open(entry["src_path"], "rb") as b:
                self.assertEqual(a.read(), b.read())
        moved = self.path("moved")
        os.rename(result["draft_dir"], moved)
        paths = [m["path"] for m in draft["materials"]["videos"] if "draftpath_placeholder" in m["path"]]
        self.assertEqual(len(paths), 2)
        for path in paths:
            self.assertTrue(os.path.isfile(os.path.join(moved, path.split("_##/", 1)[1])))

    def test_failures_are_one_clean_json_answer_and_leave_nothing(self):
        existing = {"all_draft_store": [{"draft_fold_path": "/elsewhere/x", "draft_name": "x"}], "draft_ids": 7,
                    "root_path": self.drafts}
        write_json(os.path.join(self.drafts, "root_meta_info.json"), existing)
        missing = self.path("media", "gone.mp4")
        cases = [
            ("missing media", self.plan("缺素材", media_replacements=[{"slot_index": 1, "file_path": missing}]),
             "素材文件不存在：" + missing),
            ("plan is an array", write_json(self.path("array.json"), [{"draft_name": "x"}]), "数组"),
            ("no such slot", self.plan("无槽位", media_replacements=[{"slot_index": 9, "file_path": self.photo}]),
             "第 9 个素材槽位"),
            ("plan is not JSON", self._text_file("broken.json", "{not json"), "解析 生成计划 失败"),
        ]
        # A picture's place takes a picture: a sound, or a file no prober reads, is refused by name
        # (on the hot road, for a video template's material and for the talk itself).
        from support import make_audio
        sound = make_audio(self.path("media", "voice.mp3"))
        wav = make_audio(self.path("media", "voice.wav"))
        fake = self._text_file("media/fake.mp4", "not a video")
        fake_photo = self._text_file("media/fake.png", "not a photo")
        no_picture, unreadable = "素材文件没有画面，不能放在画面位置：", "素材文件无法读取（不是可用的视频、图片或音频）："
        for label, path, fragment in (("mp3", sound, no_picture), ("wav", wav, no_picture), ("text", fake, unreadable),
                                      ("text photo", fake_photo, unreadable)):
            cases += [
                ("hot slot " + label, self.plan("槽" + label, media_replacements=[{"slot_index": 1, "file_path": path}]),
                 fragment + path),
                ("material " + label, write_json(self.path("item-" + label + ".json"), {
                    "draft_name": "素材" + label, "source_video": {"file_path": self.video},
                    "material_plan": {"items": [{"file_path": path, "target_start_ms": 0, "target_end_ms": 1000}]}}),
                 fragment + path),
                ("talk " + label, write_json(self.path("talk-" + label + ".json"), {
                    "draft_name": "口播" + label, "source_video": {"file_path": path, "duration_ms": 3000}}),
                 fragment + path)]
        for label, plan, fragment in cases:
            with self.subTest(label):
                self.assertFails(engine_create(plan, self.drafts, "--resource-root", self.template), fragment)
        self.assertEqual(os.listdir(self.drafts), ["root_meta_info.json"])
        self.assertEqual(read_json(os.path.join(self.drafts, "root_meta_info.json")), existing)

    def test_a_photo_ffprobe_cannot_read_goes_in_by_its_bytes(self):
        # A HEIF header that this ffprobe does not decode: the bytes, not the name, make it a photo.
        heif = self.path("media", "phone.heic")
        with open(heif, "wb") as handle:
            handle.write(b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic" + b"\x00" * 64)
        plan = self.plan("照片", media_replacements=[{"slot_index": 1, "file_path": heif}])
        draft = read_json(os.path.join(self.assertOk(engine_create(plan, self.drafts, "--resource-root",
                                                                   self.template))["draft_dir"], "draft_content.json"))
        photo = next(m for m in draft["materials"]["videos"] if m["path"] == heif)
        self.assertEqual(photo["type"], "photo")

    def test_a_bad_command_line_is_a_json_answer_too(self):
        from support import run_module
        run = run_module("engine", "create", "--plan", self.plan())
        self.assertEqual(run.code, 2, run)
        self.assertIs(run.result["ok"], False)
        self.assertIn("--draft-output-dir", run.result["message"])
        run = engine_create(self.plan(), self.path("no-such-folder"))
        self.assertEqual(run.code, 1, run)
        self.assertIn("剪映草稿目录不存在", run.result["message"])

    def _text_file(self, name, text):
        with open(self.path(name), "w") as handle:
            handle.write(text)
        return self.path(name)


class RootIndexTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.template = make_template(self.path("tpl"), PHOTO_GROUP)
        self.plan = write_json(self.path("plan.json"), {"draft_name": "索引"})

    def test_other_drafts_entries_are_kept(self):
        other = {"draft_fold_path": "D:/JianyingPro Drafts/旧草稿", "draft_id": "X", "draft_name": "旧草稿"}
        write_json(os.path.join(self.drafts, "root_meta_info.json"),
                   {"all_draft_store": [other], "draft_ids": 41, "root_path": "D:/JianyingPro Drafts"})
        result = self.assertOk(engine_create(self.plan, self.drafts, "--resource-root", self.template))
        index = read_json(os.path.join(self.drafts, "root_meta_info.json"))
        self.assertEqual(index["all_draft_store"][1], other)
        self.assertEqual(index["all_draft_store"][0]["draft_id"], result["draft_id"])
        self.assertEqual(len(index["all_draft_store"][0]), 32)
        self.assertEqual(index["draft_ids"], 42)
        self.assertEqual(index["root_path"], "D:/JianyingPro Drafts")

    def test_an_index_that_is_no_regular_file_fails_the_run_without_blocking_and_leaves_no_draft(self):
        index = os.path.join(self.drafts, "root_meta_info.json")
        for label, make in [("a FIFO", os.mkfifo), ("a folder", os.mkdir)]:
            with self.subTest(label):
                make(index)
                # A FIFO nobody writes to would hold a blocking reader until the run's time
                # limit ends the test with an error instead of this answer.
                run = engine_create(self.plan, self.drafts, "--resource-root", self.template)
                self.assertFails(run, "root_meta_info.json 不是普通文件")
                self.assertEqual(sorted(n for n in os.listdir(self.drafts) if not n.startswith(".")),
                                 ["root_meta_info.json"])
                os.rmdir(index) if os.path.isdir(index) else os.unlink(index)

    def test_an_unreadable_index_is_set_aside_not_emptied(self):
        with open(os.path.join(self.drafts, "root_meta_info.json"), "w") as handle:
            handle.write('{"all_draft_store": [')
        result = self.assertOk(engine_create(self.plan, self.drafts, "--resource-root", self.template))
        aside = [n for n in os.listdir(self.drafts) if n.startswith("root_meta_info.json.broken-")]
        self.assertEqual(len(aside), 1)
        with open(os.path.join(self.drafts, aside[0])) as handle:
            self.assertEqual(handle.read(), '{"all_draft_store": [')
        self.assertTrue(any(aside[0] in w for w in result["warnings"]), result["warnings"])
        index = read_json(os.path.join(self.drafts, "root_meta_info.json"))
        self.assertEqual([e["draft_id"] for e in index["all_draft_store"]], [result["draft_id"]])


    def test_two_core_processes_registering_at_once_lose_no_entry(self):
        # Each child runs the core's own registration many times while the other does the same.
        child = "\n".join([
            "import sys",
            "sys.path.insert(0, sys.argv[1])",
            "from tarvo_draft_engine.folder import register_in_root",
            "root, tag = sys.argv[2], sys.argv[3]",
            "for i in range(40):",
            "    meta = {'draft_id': tag + str(i), 'draft_name': tag + str(i), 'draft_timeline_materials_size_': 0,",
            "            'tm_draft_create': 1, 'tm_draft_modified': 1, 'tm_duration': 0}",
            "    if register_in_root(root, meta, root + '/' + tag + str(i)):",
            "        sys.exit(1)",
        ])
        # Three, so that one waits on the lock file another just removed while a third makes it anew.
        tags = ("a", "b", "c")
        children = [subprocess.Popen([sys.executable, "-c", child, CORE_DIR, self.drafts, tag]) for tag in tags]
        self.assertEqual([c.wait(timeout=120) for c in children], [0, 0, 0])
        index = read_json(os.path.join(self.drafts, "root_meta_info.json"))
        ids = sorted(e["draft_id"] for e in index["all_draft_store"])
        self.assertEqual(ids, sorted(t + str(i) for t in tags for i in range(40)))
        self.assertEqual(index["draft_ids"], 120)
        # Only the index remains: no temporary file of any writer, nor the lock.
        self.assertEqual(sorted(os.listdir(self.drafts)), ["root_meta_info.json"])

    def test_indexes_set_aside_in_one_second_are_all_kept(self):
        from tarvo_draft_engine.folder import set_aside_broken
        path = os.path.join(self.drafts, "root_meta_info.json")
        asides = []
        for text in ("first", "second", "third"):
            with open(path, "w") as handle:
                handle.write(text)
            asides.append(set_aside_broken(path))
        self.assertEqual(len(set(asides)), 3)
        kept = []
        for aside in asides:
            with open(aside) as handle:
                kept.append(handle.read())
        self.assertEqual(kept, ["first", "second", "third"])
        self.assertFalse(os.path.exists(path))

    def test_a_link_in_place_of_the_lock_file_is_not_followed(self):
        victim = self.path("victim")
        os.symlink(victim, os.path.join(self.drafts, ".root_meta_info.json.lock"))
        # The registration fails, so does the run, and the draft it could not list is taken back;
        # nothing is created at the link's end.
        self.assertFails(engine_create(self.plan, self.drafts, "--resource-root", self.template),
                         "草稿未能登记到 root_meta_info.json")
        self.assertEqual([n for n in os.listdir(self.drafts) if not n.startswith(".")], [])
        self.assertFalse(os.path.lexists(victim))


class SubtitleTemplateTest(TempDirTest):
    """A video-template plan on a real subtitle draft: source cut, subtitles restyled, voice added."""

    def test_video_plan_on_a_subtitle_template(self):
        template = make_template(self.path("tpl"), SUBTITLES)
        source = make_video(self.path("src.mp4"), seconds=6)
        overlay = make_photo(self.path("overlay.png"), color="blue")
        from support import make_audio
        voice = make_audio(self.path("voice.mp3"), seconds=5)
        plan = write_json(self.path("plan.json"), {
            "draft_name": "视频模板",
            "source_video": {"file_path": source, "duration_ms": 6000},
            "cut_plan": {"keep_ranges": [{"source_start": 0, "source_end": 2.0}, {"source_start": 3.0,
                                                                                  "source_end": 9.0}]},
            "subtitles": [{"start_ms": 0, "end_ms": 1500, "text": "第一句 😀"},
                          {"start_ms": 1500, "end_ms": 4000, "text": "第二句", "secondary_text": "Line two"},
                          {"start_ms": 3000, "end_ms": 3500, "text": "重叠的一句"}],
            "material_plan": {"items": [{"file_path": overlay, "target_start_ms": 500, "target_end_ms": 1500}]},
            "source_audio": {"file_path": voice},
            "timeline_duration_ms": 4500,
        })
        result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", template, "--legacy-plan"))
        draft, meta = check_draft_rules(self, result["draft_dir"])
        index = materials_by_id(draft)
        self.assertEqual(draft["duration"], 4500000)
        video_tracks = [t for t in draft["tracks"] if t["type"] == "video"]
        main = video_tracks[0]["segments"]
        self.assertEqual([(s["source_timerange"]["start"], s["target_timerange"]["start"]) for s in main],
                         [(0, 0), (3000000, 2000000)])
        # The second keep range runs past the 6 s source and then past the timeline: cut at both.
        self.assertEqual(main[1]["source_timerange"]["duration"], 2500000)
        self.assertEqual(index[video_tracks[1]["segments"][0]["material_id"]][1]["path"], overlay)
        texts = [(index[s["material_id"]][1], s) for t in draft["tracks"] if t["type"] == "text"
                 for s in t["segments"]]
        contents = sorted(m["content"] for m, _ in texts)
        self.assertEqual(contents, sorted(["第一句 😀", "第二句", "重叠的一句", "Line two"]))
        template_text = read_json(SUBTITLES)["materials"]["texts"][0]
        for material, _ in texts:
            self.assertEqual(material["font_path"], template_text["font_path"])
            self.assertEqual(material["text_color"], template_text["text_color"])
        audio = [s for t in draft["tracks"] if t["type"] == "audio" for s in t["segments"]]
        self.assertEqual(len(audio), 1)
        self.assertEqual(audio[0]["target_timerange"], {"duration": 4500000, "start": 0})
        metetypes = sorted(e["metetype"] for e in meta["draft_materials"][0]["value"])
        self.assertEqual(metetypes, ["music", "photo", "video"])


    def test_a_tasks_relative_paths_are_read_in_the_task_folder(self):
        template = make_template(self.path("tpl"), SUBTITLES)
        task = self.path("task")
        os.makedirs(os.path.join(task, "input"))
        talk = make_video(os.path.join(task, "input", "talk.mp4"), seconds=2)
        plan = {"draft_name": "相对", "task_dir": task, "source_video": {"file_path": "input/talk.mp4"}}
        result = self.assertOk(engine_create(write_json(self.path("plan.json"), plan), self.drafts,
                                             "--resource-root", template))
        draft = read_json(os.path.join(result["draft_dir"], "draft_content.json"))
        self.assertIn(talk, [m["path"] for m in draft["materials"]["videos"]])
        plan["source_video"]["file_path"] = "input/gone.mp4"
        self.assertFails(engine_create(write_json(self.path("plan2.json"), plan), self.drafts, "--resource-root",
                                       template), "素材文件不存在：" + os.path.join(task, "input", "gone.mp4"))


class DraftFolderPlaceholderTest(TempDirTest):
    def test_any_placeholder_id_names_the_draft_folder_and_never_leaves_it(self):
        from tarvo_draft_engine.timeline import draft_placeholder_suffix
        cases = [
            ("##_draftpath_placeholder_0E685133-18CE-45ED-8CB8-2904A212EC80_##/Resources/local/a.mp4",
             "Resources/local/a.mp4"),
            ("##_draftpath_placeholder_7C1F2E9A-1111-4000-8000-ABCDEF012345_##\\Resources\\local\\b.png",
             "Resources/local/b.png"),
            ("##_draftpath_placeholder_X_##/../outside.mp4", None),
            ("##_draftpath_placeholder_X_##/C:/outside.mp4", None),
            ("##_draftpath_placeholder_unclosed/Resources/local/a.mp4", None),
            ("C:/Users/u/Resources/local/a.mp4", None),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(draft_placeholder_suffix(text), expected)
