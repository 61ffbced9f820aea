"""The preset packer: makes a copied preset self-contained before it becomes a hot template.

    --request pack-request.json

The request names the copy (`preset_draft`: the folder holding `preset_draft/`),
where the preset's files may be found (`resource_root`), and FFmpeg. Every media
file the draft names is gathered into the copy's `Resources/` and the draft is
pointed at the gathered copy; what cannot be found is reported in
`result.warnings`, and the rest of the preset is packed all the same.
"""

import os
import shutil
import sys

from tarvo_draft_engine import cli
from tarvo_draft_engine.errors import EngineError
from tarvo_draft_engine.jsonio import dumps_app, read_json_file, write_bytes_atomic
from tarvo_draft_engine.template import TIMELINE_NAMES, Relinker, TemplateSource
from tarvo_draft_engine.timeline import display_path

MEDIA_BUCKETS = ("videos", "audios")


def _text(value):
    # The client writes these paths itself: a folder whose name ends in a space is named so.
    return value if isinstance(value, str) else ""


def _within(path, folder):
    try:
        return os.path.commonpath([os.path.realpath(path), os.path.realpath(folder)]) == os.path.realpath(folder)
    except ValueError:
        return False


class Gatherer(object):
    def __init__(self, copy_root, draft_dir, resource_root):
        self.copy_root = copy_root
        self.resources = os.path.join(copy_root, "Resources")
        self.resource_root = resource_root
        roots = [r for r in (resource_root, copy_root, draft_dir) if r and os.path.isdir(r)]
        self.relinker = Relinker(TemplateSource({}, draft_dir, copy_root, roots))
        self.done = {}
        self.gathered = []
        self.warnings = []

    def _destination(self, found):
        if self.resource_root and _within(found, self.resource_root):
            relative = os.path.relpath(found, self.resource_root)
            parts = relative.split(os.sep)
            if parts and parts[0].lower() == "resources":
                parts = parts[1:]
            return os.path.join(self.resources, *parts)
        name = os.path.basename(found)
        target = os.path.join(self.resources, "local", name)
        stem, ext = os.path.splitext(name)
        number = 2
        while os.path.exists(target) and os.path.realpath(target) not in self.done.values():
            target = os.path.join(self.resources, "local", "{}_{}{}".format(stem, number, ext))
            number += 1
        return target

    def gather(self, path):
        """The path the draft should name for `path`, or the warning why it names none."""
        found = self.relinker.locate(path)
        if found is None:
            return None, "预设素材缺失：{}".format(path)
        found = os.path.abspath(found)
        # A preset from outside may name any file on the machine; only what lies in the
        # copy or in its resource root is taken, so nothing else ends up in a shared template.
        if not (_within(found, self.copy_root) or (self.resource_root and _within(found, self.resource_root))):
            return None, "未打包：{}（文件不在预设和它的资源目录中，不随模板打包）".format(display_path(found))
        if found in self.done:
            return self.done[found], None
        if _within(found, self.resources):
            target = found
        else:
            target = self._destination(found)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if not os.path.exists(target):
                shutil.copyfile(found, target)
            self.gathered.append({"source": display_path(found), "target": display_path(target)})
        self.done[found] = target
        return target, None

    def walk(self, draft):
        stack = [draft]
        seen = set()
        while stack:
            current = stack.pop()
            if not isinstance(current, dict) or id(current) in seen:
                continue
            seen.add(id(current))
            materials = current.get("materials")
            if not isinstance(materials, dict):
                continue
            for bucket in MEDIA_BUCKETS:
                for material in materials.get(bucket) or []:
                    if not isinstance(material, dict):
                        continue
                    path = material.get("path")
                    if not isinstance(path, str) or not path.strip():
                        continue
                    target, warning = self.gather(path)
                    if target is None:
                        self.warnings.append(warning)
                    else:
                        material["path"] = display_path(target)
            for nested in materials.get("drafts") or []:
                if isinstance(nested, dict):
                    stack.append(nested.get("draft"))


def pack(request_path):
    request = read_json_file(request_path, "pack-request.json")
    if not isinstance(request, dict):
        raise EngineError("pack-request.json 必须是 JSON 对象。")
    copy_root = _text(request.get("preset_draft"))
    if not copy_root or not os.path.isdir(copy_root):
        raise EngineError("预设副本目录不存在：{}".format(copy_root))
    draft_dir = os.path.join(copy_root, "preset_draft")
    files = [os.path.join(draft_dir, n) for n in TIMELINE_NAMES if os.path.isfile(os.path.join(draft_dir, n))]
    if not files:
        raise EngineError("预设缺少 preset_draft/draft_content.json。")
    draft = read_json_file(files[0], "preset_draft/" + os.path.basename(files[0]))
    if not isinstance(draft, dict):
        raise EngineError("主草稿 JSON 必须为对象。")
    resource_root = _text(request.get("resource_root"))
    gatherer = Gatherer(copy_root, draft_dir, resource_root if os.path.isdir(resource_root) else None)
    gatherer.walk(draft)
    data = dumps_app(draft).encode("utf-8")
    for path in files:
        write_bytes_atomic(path, data)
    warnings = []
    for text in gatherer.warnings:
        if text not in warnings:
            warnings.append(text)
    return {"ok": True, "result": {"gathered": gatherer.gathered, "preset_draft": display_path(copy_root),
                                   "resources_dir": display_path(gatherer.resources), "warnings": warnings}}


def _body(argv):
    parser = cli.ArgumentParser(prog="tarvo_core.local_template_import", add_help=False)
    parser.add_argument("--request", required=True)
    return pack(parser.parse_args(argv).request)


def main(argv=None):
    return cli.run_main(_body, sys.argv[1:] if argv is None else argv, failure_key="error")


if __name__ == "__main__":
    raise SystemExit(main())
