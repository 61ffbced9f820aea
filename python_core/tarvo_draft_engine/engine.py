"""One generation: a plan and a starting draft in, one new draft folder out."""

import os
import shutil

from . import base_draft
from .compose import Composer, MediaPlacer
from .errors import EngineError
from .folder import DraftFolderWriter, DraftReceipt, build_meta, check_root_index, now_us, register_in_root, write_draft_files
from .hot import HotFiller, load_config
from .jsonio import dumps_app, read_json_file
from .media import MediaProber
from .template import Relinker, load_base, load_from_manifest, load_template_dir
from .template_texts import load_template_texts
from .timeline import Timeline
from .video import VideoFiller


def read_plan(path):
    plan = read_json_file(path, "生成计划")
    if isinstance(plan, list):
        raise EngineError("生成计划必须是 JSON 对象，收到的是数组。")
    if not isinstance(plan, dict):
        raise EngineError("生成计划必须是 JSON 对象。")
    return plan


def _text(value):
    return value.strip() if isinstance(value, str) else ""


def is_hot_plan(plan):
    return _text(plan.get("mode")) in ("hot_template", "hot-template") or \
        isinstance(plan.get("text_replacements"), list) or isinstance(plan.get("media_replacements"), list)


def choose_source(plan, resource_root=None, template_manifest=None, template_dir=None):
    if template_manifest:
        if not os.path.isfile(template_manifest):
            raise EngineError("模板清单不存在：{}".format(template_manifest))
        return load_from_manifest(template_manifest)
    for folder in (template_dir, resource_root, _text(plan.get("template_dir"))):
        if folder and os.path.isdir(folder):
            return load_template_dir(folder)
    if template_dir or resource_root:
        raise EngineError("模板目录不存在：{}".format(template_dir or resource_root))
    width, height = plan_canvas(plan)
    return load_base(_text(plan.get("base_draft_dir")), width, height)


def plan_canvas(plan):
    """The canvas a plan asks for, as (width, height), or (None, None)."""
    canvas = plan.get("canvas") if isinstance(plan.get("canvas"), dict) else {}
    width, height = canvas.get("width"), canvas.get("height")
    if all(isinstance(v, int) and not isinstance(v, bool) and v > 0 for v in (width, height)):
        return width, height
    return None, None


class Resolver(object):
    """Plan paths: absolute as given, relative ones against the roots in order."""

    def __init__(self, roots):
        self.roots = [r for r in roots if r]

    def __call__(self, text):
        path = os.path.expanduser(text.strip().strip('"'))
        if os.path.isabs(path):
            return path
        for root in self.roots:
            candidate = os.path.join(root, path)
            if os.path.exists(candidate):
                return os.path.abspath(candidate)
        return os.path.abspath(os.path.join(self.roots[0], path)) if self.roots else os.path.abspath(path)



def missing_resource_warnings(relinks):
    """One line per missing file, with how often the template names it."""
    counts = {}
    for relink in relinks:
        if relink["status"] == "missing_resource":
            counts[relink["original_path"]] = counts.get(relink["original_path"], 0) + 1
    return ["模板素材缺失：{}".format(path) + ("（{} 处引用）".format(n) if n > 1 else "")
            for path, n in counts.items()]

def generate(plan, drafts_root, source, overwrite=False, roots=(), config=None, fill=None, prober=None,
             name=None, hot=None, extra=None):
    """Writes the draft; returns the result keys, `extra` among them. `fill(plan, composer, source)`
    may replace the default filling (hot slots or the video layout). The run's receipt (see
    folder.DraftReceipt) says where the draft goes and, once it is about to be placed, what this
    run answers, so a caller that loses the run after that still knows its draft."""
    if not isinstance(drafts_root, str) or not drafts_root.strip():
        raise EngineError("缺少剪映草稿目录。")
    drafts_root = drafts_root.strip()
    prober = prober or MediaProber()
    draft = source.draft
    name = name or _text(plan.get("draft_name")) or source.slug or "Tarvo草稿"
    writer = DraftFolderWriter(drafts_root, name, overwrite=overwrite)
    staging = writer.begin()
    receipt = DraftReceipt.from_environment()
    receipt.claimed(writer)
    try:
        copy = bool(plan.get("copy_media") or plan.get("copy_materials") or plan.get("copy_media_to_draft"))
        placer = MediaPlacer(staging, copy=copy)
        timeline = Timeline(draft)
        composer = Composer(timeline, prober, placer, Resolver(list(roots) + [source.template_dir]))
        if fill is not None:
            counts = fill(plan, composer, source)
        elif hot or (hot is None and is_hot_plan(plan)):
            filler = HotFiller(draft, composer, config)
            filler.apply(plan)
            counts = dict(filler.filled)
        else:
            counts = VideoFiller(composer, load_template_texts(plan, config)).apply(plan)
        # After filling: what the plan replaced is ours and needs no relinking.
        relinks = Relinker(source).relink(draft, skip_ids=composer.owned)
        if source.is_builtin or source.draft.get("last_modified_platform") is None:
            draft["last_modified_platform"] = base_draft.platform_info()
        timeline.finish()
        # Only what the written draft still uses is reported: a template's clips that the plan
        # replaced or the talk's end cut away need no file from the user.
        used = timeline.reference_counts()
        relinks = [r for r in relinks if r["material_id"] in used]
        # A new draft gets a timeline id of its own, whatever it was made from.
        draft["id"] = base_draft.new_guid()
        created = now_us()
        draft["update_time"] = created
        if not draft.get("create_time"):
            draft["create_time"] = created
        cover = source.cover or base_draft.DEFAULT_COVER_JPEG
        # build_meta fills the materials' local ids, so the timeline is serialised after it and
        # its size counted then.
        meta = build_meta(source.meta_base, draft, writer.final_dir, writer.root, writer.name, created,
                          placer.copied, 0, len(cover))
        data = dumps_app(draft).encode("utf-8")
        meta["draft_timeline_materials_size_"] += len(data)
        write_draft_files(staging, data, draft, meta, cover, source.original_bytes, source.mirrors,
                          source.timelines_layout)
        # A draft the editor's index cannot list is no draft to the user: the run fails before
        # anything is put in place.
        check_root_index(writer.root)
        missing = missing_resource_warnings(relinks)
        segments = sum(len(t.get("segments") or []) for t in timeline.tracks if isinstance(t, dict))
        result = {
            "ok": True, "draft_name": writer.name, "draft_dir": writer.final_dir, "draft_id": meta["draft_id"],
            "duration_us": int(draft.get("duration") or 0), "track_count": len(timeline.tracks),
            "segment_count": segments, "filled": counts, "resource_relinks": relinks,
            "warnings": list(composer.warnings) + missing,
            "copied_media": len(placer.copied), "template": source.template_dir or source.label,
        }
        result.update(extra or {})
        receipt.placing(meta["draft_id"], result)
        final_dir = writer.commit()
    except BaseException:
        writer.abort()
        raise
    try:
        noted = register_in_root(writer.root, meta, final_dir)
    except (OSError, EngineError) as exc:
        # The index changed under the run: the draft it cannot list is taken back (a new
        # name only; an overwritten draft has no older copy left to put back) and the run fails.
        if writer.claimed_new_name():
            shutil.rmtree(final_dir, ignore_errors=True)
        raise EngineError("草稿未能登记到 root_meta_info.json：{}".format(
            getattr(exc, "message", None) or getattr(exc, "strerror", None) or exc))
    if noted:
        # The index's own notes come after the filling's and before the missing media.
        kept = len(composer.warnings)
        result["warnings"] = result["warnings"][:kept] + noted + result["warnings"][kept:]
        try:
            receipt.placing(meta["draft_id"], result)
        except OSError:
            pass  # the draft is in place and listed; only these notes are missing from the receipt
    return result


def create(plan_path, drafts_root, resource_root=None, template_manifest=None, overwrite=False,
           legacy_plan=False, prober=None):
    plan = read_plan(plan_path)
    source = choose_source(plan, resource_root=resource_root, template_manifest=template_manifest)
    config = load_config(plan)
    # A workbench task's relative paths (the agent writes `input/talk.mp4`) are the task folder's.
    roots = [_text(plan.get("task_dir")), resource_root, os.path.dirname(os.path.abspath(plan_path))]
    return generate(plan, drafts_root, source, overwrite=overwrite, roots=roots, config=config, prober=prober,
                    extra={"legacy_plan": bool(legacy_plan)})
