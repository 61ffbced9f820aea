"""What the tests share: the client's exact bootstraps, media made by FFmpeg, the fixtures."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CORE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(CORE_DIR)
sys.path.insert(0, os.path.join(REPO_DIR, "tests", "e2e"))
import draft_check  # noqa: E402  (the e2e tests' own reader of a written draft)
FIXTURES = os.environ.get("TARVO_FIXTURES_DIR") or os.path.join(os.path.dirname(REPO_DIR), "shared", "fixtures")
REAL_DRAFTS = os.path.join(FIXTURES, "real-drafts")
DRAFT_FOLDERS = os.path.join(FIXTURES, "draft-folder")

# The launcher's bootstrap texts, byte for byte as the client passes them after "-c".
BOOTSTRAPS = {
    "engine": "import sys; core_dir = sys.argv[1]; sys.path.insert(0, core_dir); sys.argv = "
              "['tarvo_draft_engine', *sys.argv[2:]]; from tarvo_draft_engine.runner import main; "
              "raise SystemExit(main())",
    "runner": "import sys; core_dir = sys.argv[1]; sys.path.insert(0, core_dir); sys.argv = "
              "['tarvo_core', *sys.argv[2:]]; from tarvo_core.runner import main; raise SystemExit(main())",
    "preview": "import sys; sys.path.insert(0, sys.argv[1]); sys.argv = ['tarvo_core.template_preview', "
               "*sys.argv[2:]]; from tarvo_core.template_preview import main; raise SystemExit(main())",
    "packer": "import sys; sys.path.insert(0, sys.argv[1]); sys.argv = ['tarvo_core.local_template_import', "
              "'--request', sys.argv[2]]; from tarvo_core.local_template_import import main; "
              "raise SystemExit(main())",
}

FFMPEG = shutil.which("ffmpeg")


class Run(object):
    def __init__(self, code, stdout, stderr):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.result = json.loads(stdout)  # exactly one JSON document, or the test fails here

    def __repr__(self):
        return "exit {} stdout {} stderr {}".format(self.code, self.stdout, self.stderr[-2000:])


def run_module(kind, *args, env=None):
    full_env = dict(os.environ)
    full_env.update({"PYTHONIOENCODING": "utf-8", "PYTHONUTF8": "1"})
    if FFMPEG:
        full_env["TARVO_FFMPEG"] = FFMPEG
    full_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", BOOTSTRAPS[kind], CORE_DIR] + [str(a) for a in args],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                          timeout=300)
    return Run(done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8", "replace"))


def engine_create(plan_path, drafts, *extra):
    return run_module("engine", "create", "--plan", plan_path, "--draft-output-dir", drafts, *extra)


def make_photo(path, size="320x240", color="red"):
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "color=c={}:s={}".format(color, size),
                    "-frames:v", "1", path], check=True)
    return path


def make_video(path, seconds=3, size="320x240", audio=True):
    args = [FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s={}:d={}:r=25".format(size, seconds)]
    if audio:
        args += ["-f", "lavfi", "-i", "sine=d={}".format(seconds), "-shortest"]
    subprocess.run(args + ["-pix_fmt", "yuv420p", path], check=True)
    return path


def make_audio(path, seconds=4):
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d={}".format(seconds), path],
                   check=True)
    return path


def write_json(path, value):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(value, handle, ensure_ascii=False)
    return path


def read_json(path):
    with open(path, "rb") as handle:
        return json.loads(handle.read().decode("utf-8"))


def make_template(folder, timeline_source):
    """A hot-template folder whose preset draft is a copy of `timeline_source`."""
    os.makedirs(os.path.join(folder, "preset_draft"), exist_ok=True)
    shutil.copyfile(timeline_source, os.path.join(folder, "preset_draft", "draft_content.json"))
    return folder


def real_draft_files():
    found = []
    for name in sorted(os.listdir(REAL_DRAFTS)):
        folder = os.path.join(REAL_DRAFTS, name)
        if os.path.isdir(folder):
            for file in sorted(os.listdir(folder)):
                if file.endswith(".json"):
                    found.append((name, os.path.join(folder, file)))
    return found


def drafts_within(draft):
    """The draft and every draft nested in it (the inner timelines of compound clips)."""
    stack, found = [draft], []
    while stack:
        current = stack.pop()
        found.append(current)
        for nested in (current.get("materials") or {}).get("drafts") or []:
            if isinstance(nested, dict) and isinstance(nested.get("draft"), dict):
                stack.append(nested["draft"])
    return found


def segments_by_track(draft):
    return [(t.get("type"), t.get("segments") or []) for t in draft.get("tracks") or []]


def materials_by_id(draft):
    index = {}
    for bucket, items in (draft.get("materials") or {}).items():
        for item in items or []:
            if isinstance(item, dict) and item.get("id"):
                index[item["id"]] = (bucket, item)
    return index


class TempDirTest(unittest.TestCase):
    needs_ffmpeg = True

    def setUp(self):
        if self.needs_ffmpeg and not FFMPEG:
            self.skipTest("ffmpeg is not installed")
        self.tmp = tempfile.mkdtemp(prefix="tarvo-core-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.drafts = os.path.join(self.tmp, "drafts")
        os.makedirs(self.drafts)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def assertOk(self, run):
        self.assertEqual(run.code, 0, run)
        self.assertIs(run.result.get("ok"), True, run)
        return run.result

    def assertFails(self, run, fragment):
        self.assertEqual(run.code, 1, run)
        self.assertIs(run.result.get("ok"), False, run)
        message = run.result.get("message") or run.result.get("error")
        self.assertIsInstance(message, str)
        self.assertIn(fragment, message)
        return message


FFPROBE = shutil.which("ffprobe")
_probed = {}


def probed_duration_us(path):
    if path not in _probed:
        done = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "format=duration", "-of",
                               "default=nw=1:nk=1", path], stdout=subprocess.PIPE, check=True)
        text = done.stdout.decode().strip()
        _probed[path] = int(float(text) * 1000000) if text and text != "N/A" else None
    return _probed[path]


def shown_text(material):
    """What a written text material shows: the text of its rich content, else the content."""
    content = material.get("content")
    if isinstance(content, str) and content.startswith("{"):
        return json.loads(content)["text"]
    return content


def check_texts_shown(test, draft):
    """Every text a segment shows has something to show, by the e2e tests' own draft checker."""
    index = materials_by_id(draft)
    for kind, segments in segments_by_track(draft):
        for segment in segments:
            bucket, material = index[segment["material_id"]]
            if bucket == "texts":
                test.assertEqual(draft_check.text_faults(material), [], material)


def check_draft_rules(test, draft_dir):
    """The rules every written draft keeps; returns (timeline, meta)."""
    draft = read_json(os.path.join(draft_dir, "draft_content.json"))
    meta = read_json(os.path.join(draft_dir, "draft_meta_info.json"))
    index = materials_by_id(draft)
    end = 0
    for kind, segments in segments_by_track(draft):
        spans = []
        for segment in segments:
            target = segment["target_timerange"]
            for value in target.values():
                test.assertIsInstance(value, int)
            spans.append((target["start"], target["start"] + target["duration"]))
            end = max(end, target["start"] + target["duration"])
            bucket, material = index[segment["material_id"]]
            source = segment.get("source_timerange")
            path = material.get("path", "")
            if bucket in ("videos", "audios") and isinstance(source, dict) and path and os.path.isfile(path) \
                    and material.get("type") != "photo":
                length = probed_duration_us(path)
                if length:
                    test.assertLessEqual(source["start"] + source["duration"], length, (path, source))
        spans.sort()
        for (a_start, a_end), (b_start, _) in zip(spans, spans[1:]):
            test.assertLessEqual(a_end, b_start, "segments overlap on a {} track".format(kind))
    test.assertEqual(draft["duration"], end)
    test.assertEqual(meta["tm_duration"], draft["duration"])
    groups = meta["draft_materials"]
    test.assertEqual([g["type"] for g in groups], [0, 1, 2, 3, 6, 7, 8])
    bin_entries = {e["id"]: e for e in groups[0]["value"]}
    placeholder = "##_draftpath_placeholder_0E685133-18CE-45ED-8CB8-2904A212EC80_##"
    inner_media = [(bucket, m) for inner in drafts_within(draft)[1:] for bucket, m in materials_by_id(inner).values()]
    for bucket, material in list(index.values()) + inner_media:
        if bucket not in ("videos", "audios") or not material.get("path"):
            continue
        local_id = material.get("local_material_id")
        test.assertTrue(local_id, material)
        test.assertIn(local_id, bin_entries)
        expected = material["path"]
        if expected.startswith(placeholder):
            expected = "." + expected[len(placeholder):]
        test.assertEqual(bin_entries[local_id]["file_Path"], expected)
    for inner in drafts_within(draft):
        check_texts_shown(test, inner)
    test.assertEqual(meta["draft_name"], os.path.basename(draft_dir))
    test.assertEqual(meta["draft_fold_path"], draft_dir.replace(os.sep, "/"))
    with open(os.path.join(draft_dir, "draft_content.json"), "rb") as a, \
            open(os.path.join(draft_dir, "template-2.tmp"), "rb") as b:
        test.assertEqual(a.read(), b.read())
    return draft, meta
