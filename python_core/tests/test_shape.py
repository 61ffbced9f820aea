"""Generated drafts have the shape the editor's own drafts have."""

import hashlib
import os
import re
import shutil

from support import (DRAFT_FOLDERS, TempDirTest, check_draft_rules, drafts_within, engine_create, make_photo,
                     make_template, read_json, real_draft_files, write_json)

WIN_BLANK = os.path.join(DRAFT_FOLDERS, "jy590-win-blank")
MAC_BLANK = os.path.join(DRAFT_FOLDERS, "jy590-mac-blank")
BACKUP_NAME = re.compile(r"^\d{14}_([0-9a-f]{32})\.save\.bak$")


def key_paths(value, prefix=""):
    """Every key path of a JSON tree, array elements folded into one "[]" step."""
    paths = set()
    if isinstance(value, dict):
        for key, child in value.items():
            path = prefix + "/" + key
            paths.add(path)
            paths |= key_paths(child, path)
    elif isinstance(value, list):
        for child in value:
            paths |= key_paths(child, prefix + "/[]")
    return paths


def folder_shape(folder):
    """Relative file names, backups reduced to a pattern (their names hold a time and a digest)."""
    names = set()
    for current, dirs, files in os.walk(folder):
        for name in files:
            relative = os.path.relpath(os.path.join(current, name), folder).replace(os.sep, "/")
            if relative.startswith(".backup/"):
                match = BACKUP_NAME.match(name)
                relative = ".backup/<time>_<md5>.save.bak" if match else relative
            names.add(relative)
    return names


def _own_slots(draft, root):
    index = {m["id"]: b for b, items in draft["materials"].items() for m in items if isinstance(m, dict)}
    nested = {n["id"] for n in draft["materials"].get("drafts") or []}
    texts = media = 0
    for track in draft["tracks"]:
        for segment in track["segments"]:
            bucket = index.get(segment["material_id"])
            texts += track["type"] == "text" and bucket == "texts"
            # At the root, a clip that shows a nested draft is the compound clip itself, not a slot.
            compound = root and bool(nested & set(segment.get("extra_material_refs") or []))
            media += track["type"] == "video" and bucket == "videos" and not compound
    return texts, media


def count_slots(draft):
    """The slots a hot template made of the draft has: its own, or, when it has none (a compound
    clip's wrapper), those of the nested draft with the most."""
    texts, media = _own_slots(draft, True)
    if texts or media:
        return texts, media
    inner = [_own_slots(n["draft"], False) for n in draft["materials"].get("drafts") or [] if n.get("draft")]
    return max(inner, key=sum, default=(0, 0))


class ShapeTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.photo = make_photo(self.path("p.png"), size="360x640")

    def test_every_real_draft_as_a_template_keeps_its_key_paths(self):
        for name, timeline in real_draft_files():
            with self.subTest(name):
                template = make_template(self.path("tpl-" + name), timeline)
                source = read_json(timeline)
                texts, media = count_slots(source)
                plan = write_json(self.path("plan-" + name + ".json"), {
                    "draft_name": name,
                    "text_replacements": [{"slot_index": i, "text": "第{}行😀".format(i)}
                                          for i in range(1, texts + 1)],
                    "media_replacements": [{"slot_index": i, "file_path": self.photo}
                                           for i in range(1, media + 1)]})
                result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", template))
                draft, meta = check_draft_rules(self, result["draft_dir"])
                missing = key_paths(source) - key_paths(draft)
                self.assertEqual(missing, set())
                self.assertEqual(result["filled"], {"texts": texts, "media": media})
                # The bin lists every file the draft plays, those inside its compound clips too: the
                # app links the inner materials to bin entries by their local_material_id.
                used = {m["path"] for inner in drafts_within(draft)
                        for m in inner["materials"]["videos"] + inner["materials"]["audios"] if m.get("path")}
                self.assertEqual({e["file_Path"] for e in meta["draft_materials"][0]["value"]}, used)
                if media:
                    self.assertIn(self.photo, used)

    def test_a_new_folder_holds_the_files_of_an_app_saved_one(self):
        result = self.assertOk(engine_create(write_json(self.path("plan.json"), {"draft_name": "空白"}),
                                             self.drafts))
        folder = result["draft_dir"]
        self.assertEqual(folder_shape(folder), folder_shape(WIN_BLANK))
        for name in ("draft_content.json", "draft_meta_info.json", "template.tmp", "template-2.tmp",
                     "attachment_pc_common.json", "draft_agency_config.json"):
            with self.subTest(name):
                self.assertEqual(sorted(read_json(os.path.join(folder, name))),
                                 sorted(read_json(os.path.join(WIN_BLANK, name))))
        self.assertEqual(sorted(read_json(os.path.join(folder, "draft_content.json"))["materials"]),
                         sorted(read_json(os.path.join(WIN_BLANK, "draft_content.json"))["materials"]))
        self.assertEqual(os.path.getsize(os.path.join(folder, "draft_biz_config.json")), 0)
        with open(os.path.join(folder, "draft_settings")) as handle:
            settings = handle.read().splitlines()
        self.assertEqual(settings[0], "[General]")
        keys = {line.split("=")[0] for line in settings[1:]}
        with open(os.path.join(WIN_BLANK, "draft_settings")) as handle:
            self.assertEqual(keys, {line.split("=")[0] for line in handle.read().splitlines()[1:]})
        with open(os.path.join(folder, "draft_content.json"), "rb") as handle:
            content = handle.read()
        backups = os.listdir(os.path.join(folder, ".backup"))
        self.assertIn(hashlib.md5(content).hexdigest(), [BACKUP_NAME.match(n).group(1) for n in backups])
        for name in backups:
            with open(os.path.join(folder, ".backup", name), "rb") as handle:
                self.assertEqual(BACKUP_NAME.match(name).group(1), hashlib.md5(handle.read()).hexdigest())
        meta = read_json(os.path.join(folder, "draft_meta_info.json"))
        self.assertNotEqual(meta["draft_id"], read_json(os.path.join(folder, "draft_content.json"))["id"])
        self.assertEqual(meta["draft_is_from_deeplink"], "false")
        self.assertFalse(content.endswith(b"\n"))

    def test_mirrors_are_written_where_the_template_has_them(self):
        mac = self.path("mac-template")
        shutil.copytree(MAC_BLANK, os.path.join(mac, "preset_draft"))
        shutil.copyfile(os.path.join(mac, "preset_draft", "draft_info.json"),
                        os.path.join(mac, "preset_draft", "draft_content.json"))
        layered = make_template(self.path("layered"), os.path.join(WIN_BLANK, "draft_content.json"))
        write_json(os.path.join(layered, "preset_draft", "Timelines", "project.json"), {"id": "old"})
        plan = write_json(self.path("plan.json"), {"draft_name": "镜像"})
        mac_result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", mac))
        layered_result = self.assertOk(engine_create(plan, self.drafts, "--resource-root", layered))

        def read(*parts):
            with open(os.path.join(*parts), "rb") as handle:
                return handle.read()
        mac_dir = mac_result["draft_dir"]
        main = read(mac_dir, "draft_content.json")
        for mirror in ("draft_info.json", "draft_info.json.bak", "draft_content.json.bak", "template-2.tmp"):
            self.assertEqual(read(mac_dir, mirror), main, mirror)
        self.assertEqual(folder_shape(mac_dir) - {"draft_content.json", "draft_content.json.bak"},
                         folder_shape(MAC_BLANK))
        layered_dir = layered_result["draft_dir"]
        main = read(layered_dir, "draft_content.json")
        timeline_id = read_json(os.path.join(layered_dir, "draft_content.json"))["id"]
        project = read_json(os.path.join(layered_dir, "Timelines", "project.json"))
        self.assertEqual({project["id"], project["main_timeline_id"], project["timelines"][0]["id"]},
                         {timeline_id})
        for name in ("draft_content.json", "draft_content.json.bak", "template-2.tmp"):
            self.assertEqual(read(layered_dir, "Timelines", timeline_id, name), main)
        layout = read_json(os.path.join(layered_dir, "timeline_layout.json"))
        self.assertEqual(layout["dockItems"][0]["timelineIds"], [timeline_id])


class BaseDraftTest(TempDirTest):
    needs_ffmpeg = False

    def test_the_shipped_base_draft_is_current_and_used(self):
        from support import CORE_DIR
        from tarvo_draft_engine.base_draft import blank_timeline
        base_dir = os.path.join(CORE_DIR, "TarvoDrafts")
        shipped = read_json(os.path.join(base_dir, "tarvo_base", "draft_content.json"))
        self.assertEqual(key_paths(shipped), key_paths(blank_timeline()))
        self.assertEqual(sorted(shipped["materials"]), sorted(read_json(os.path.join(WIN_BLANK,
                                                                                     "draft_content.json"))
                                                              ["materials"]))
        plan = write_json(self.path("plan.json"), {"draft_name": "基础", "base_draft_dir": base_dir,
                                                   "canvas": {"width": 1920, "height": 1080}})
        result = self.assertOk(engine_create(plan, self.drafts))
        self.assertEqual(result["template"], os.path.join(base_dir, "tarvo_base"))
        draft = read_json(os.path.join(result["draft_dir"], "draft_content.json"))
        self.assertEqual((draft["canvas_config"]["width"], draft["canvas_config"]["height"]), (1920, 1080))
        self.assertNotEqual(draft["id"], shipped["id"])
