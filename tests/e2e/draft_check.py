"""A reader of a draft folder of its own, apart from the client's readers and
the core that wrote the draft: it checks what the editor needs to open a draft
(the timeline file and the meta file parse, every segment names a material
that exists, every reference resolves, times are whole non-negative
microseconds, clips on one track do not overlap, a clip's speed is one speed,
every text shows something)
and prints "ok <tracks> <segments>", or the faults it found and exits 1.

Usage: draft_check.py <draft folder>
"""

import json
import os
import sys

TRACK_TYPES = {"video", "audio", "text", "sticker", "effect", "filter", "adjust"}


def load(path):
    with open(path, "rb") as handle:
        return json.loads(handle.read().decode("utf-8"))


def is_us(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def text_faults(material):
    """A text shows something, and rich text's style runs lie within it: tools that rewrite texts
    divide by these lengths."""
    content = material.get("content")
    if not isinstance(content, str) or not content.strip():
        return ["empty text"]
    if not content.lstrip().startswith("{"):
        return []
    try:
        rich = json.loads(content)
    except ValueError:
        return ["text content is no JSON"]
    text = rich.get("text") if isinstance(rich, dict) else None
    if not isinstance(text, str) or not text.strip():
        return ["empty text"]
    length = len(text.encode("utf-16-le")) // 2
    faults = []
    for run in rich.get("styles") or []:
        span = run.get("range") if isinstance(run, dict) else None
        if not (isinstance(span, list) and len(span) == 2 and 0 <= span[0] < span[1] <= length):
            faults.append("style range %r outside the text" % (span,))
    return faults


def check(folder):
    faults = []
    timeline = None
    for name in ("draft_content.json", "draft_info.json"):
        if os.path.isfile(os.path.join(folder, name)):
            timeline = load(os.path.join(folder, name))
            break
    if timeline is None:
        return ["no timeline file"], 0, 0
    meta_path = os.path.join(folder, "draft_meta_info.json")
    if not os.path.isfile(meta_path):
        faults.append("no draft_meta_info.json")
    else:
        meta = load(meta_path)
        for key in ("draft_id", "draft_name", "draft_fold_path"):
            if not isinstance(meta.get(key), str) or not meta.get(key):
                faults.append("meta: %s missing" % key)
    for key in ("id", "canvas_config", "materials", "tracks", "duration"):
        if key not in timeline:
            faults.append("timeline: %s missing" % key)
    materials = timeline.get("materials") or {}
    by_id = {}
    for bucket, items in materials.items():
        if not isinstance(items, list):
            continue
        for item in items:
            if isinstance(item, dict) and isinstance(item.get("id"), str):
                if item["id"] in by_id:
                    faults.append("material id %s used twice" % item["id"])
                by_id[item["id"]] = (bucket, item)
    duration = timeline.get("duration")
    if not is_us(duration):
        faults.append("timeline duration is not whole microseconds")
        duration = 0
    segment_count = 0
    tracks = timeline.get("tracks") or []
    for track in tracks:
        kind = track.get("type")
        if kind not in TRACK_TYPES:
            faults.append("track type %r" % kind)
        spans = []
        for segment in track.get("segments") or []:
            segment_count += 1
            sid = segment.get("id")
            material = by_id.get(segment.get("material_id"))
            if material is None:
                faults.append("segment %s: material %s not found" % (sid, segment.get("material_id")))
            for ref in segment.get("extra_material_refs") or []:
                if ref not in by_id:
                    faults.append("segment %s: reference %s not found" % (sid, ref))
            target = segment.get("target_timerange") or {}
            start, length = target.get("start"), target.get("duration")
            if not is_us(start) or not is_us(length) or length == 0:
                faults.append("segment %s: target range %r" % (sid, target))
                continue
            if start + length > duration:
                faults.append("segment %s ends at %d past the draft's %d" % (sid, start + length, duration))
            spans.append((start, start + length, sid))
            if kind == "text" and material is not None and material[0] == "texts":
                faults.extend("segment %s: %s" % (sid, f) for f in text_faults(material[1]))
            if kind in ("video", "audio"):
                source = segment.get("source_timerange") or {}
                if not is_us(source.get("start")) or not is_us(source.get("duration")) or source.get("duration") == 0:
                    faults.append("segment %s: source range %r" % (sid, source))
                speed = segment.get("speed", 1.0)
                if not isinstance(speed, (int, float)) or speed <= 0:
                    faults.append("segment %s: speed %r" % (sid, speed))
                for ref in segment.get("extra_material_refs") or []:
                    found = by_id.get(ref)
                    if found and found[0] == "speeds" and abs(found[1].get("speed", 1.0) - speed) > 1e-6:
                        faults.append("segment %s: speed %r but speed material %r" % (sid, speed, found[1].get("speed")))
        spans.sort()
        for (a_start, a_end, a_id), (b_start, b_end, b_id) in zip(spans, spans[1:]):
            if b_start < a_end:
                faults.append("segments %s and %s overlap on one track" % (a_id, b_id))
    return faults, len(tracks), segment_count


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1])
        return 2
    faults, tracks, segments = check(argv[1])
    if faults:
        for fault in faults:
            print(fault)
        return 1
    print("ok %d %d" % (tracks, segments))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
