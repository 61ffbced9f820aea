"""Hot templates: the plan names template slots by number and says what goes in each.

Slot numbers are those of the template's analysis: the text and media segments of
the slot draft in time order (start, track, segment), counted from 1. The
template configuration's own slot lists are used when the plan names one, so
the numbers the agent read are the numbers filled.
"""

import os
import re

from .compose import MIN_SPEED, clamp_speed, source_duration_for, to_us_from_ms
from .errors import EngineError
from .jsonio import read_json_file
from .timeline import Timeline, point_media, set_text_content, set_times

_NESTED = re.compile(r"^root\.drafts\[(\d+)\]$")


def _us_to_ms(value):
    value = value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else 0
    return int(value / 1000.0 + 0.5)


def _unnamed_compound(name):
    return name.startswith("复合片段") and name[4:].isdigit() or name == "复合片段"


def collect_slots(draft, draft_path):
    """The text and media slots of one draft's own tracks, as the template analysis finds them."""
    tl = Timeline(draft)
    text_slots, media_slots = [], []
    nested_ids = {d.get("id", "").strip() for d in (tl.materials.get("drafts") or []) if isinstance(d, dict)}
    nested_ids.discard("")
    for t, s, track, segment in tl.segments():
        if track.get("attribute") == 4 or segment.get("track_attribute") == 4:
            continue
        material_id = (segment.get("material_id") or "").strip() if isinstance(segment.get("material_id"), str) \
            else ""
        if not material_id:
            continue
        kind = str(track.get("type") or "").lower()
        target = segment.get("target_timerange") or {}
        slot = {"material_id": material_id, "track_index": t, "segment_index": s, "draft_path": draft_path,
                "start_ms": _us_to_ms(target.get("start")), "duration_ms": _us_to_ms(target.get("duration"))}
        bucket = tl.bucket_of(material_id)
        if kind == "text" and bucket == "texts":
            text_slots.append(slot)
        elif kind == "video" and bucket in ("videos", "images"):
            material = tl.material(material_id)
            name = material.get("material_name", material.get("name"))
            name = name.strip() if isinstance(name, str) else ""
            if _unnamed_compound(name):
                continue
            refs = {r.strip() for r in segment.get("extra_material_refs") or [] if isinstance(r, str)}
            if draft_path == "root" and nested_ids and refs & nested_ids:
                continue
            media_slots.append(slot)
    return text_slots, media_slots


def find_slots(draft):
    text_slots, media_slots = collect_slots(draft, "root")
    if not text_slots and not media_slots:
        best = None
        drafts = (draft.get("materials") or {}).get("drafts")
        for i, nested in enumerate(drafts if isinstance(drafts, list) else []):
            if isinstance(nested, dict) and isinstance(nested.get("draft"), dict):
                found = collect_slots(nested["draft"], "root.drafts[{}]".format(i))
                count = len(found[0]) + len(found[1])
                if count and (best is None or count >= best[0]):
                    best = (count, found)
        if best is not None:
            text_slots, media_slots = best[1]
    order = lambda slot: (slot["start_ms"], slot["track_index"], slot["segment_index"])
    text_slots.sort(key=order)
    media_slots.sort(key=order)
    for lists in (text_slots, media_slots):
        for number, slot in enumerate(lists, 1):
            slot["index"] = number
    return text_slots, media_slots


def _config_slots(config, key):
    slots = config.get(key) if isinstance(config, dict) else None
    if not isinstance(slots, list):
        return None
    usable = [s for s in slots if isinstance(s, dict) and isinstance(s.get("index"), int)
              and isinstance(s.get("material_id"), str)]
    return usable or None


def load_config(plan, config_path=None):
    path = config_path or plan.get("template_config_file")
    if isinstance(path, str) and path.strip() and os.path.isfile(path.strip()):
        try:
            config = read_json_file(path.strip(), "模板配置")
            return config if isinstance(config, dict) else None
        except EngineError:
            return None
    return None


class SlotTarget(object):
    __slots__ = ("timeline", "track", "segment")

    def __init__(self, timeline, track, segment):
        self.timeline = timeline
        self.track = track
        self.segment = segment


class HotFiller(object):
    def __init__(self, draft, composer, config):
        self.draft = draft
        self.composer = composer
        self.root = composer.tl
        found_text, found_media = find_slots(draft)
        self.text_slots = _config_slots(config, "text_slots") or found_text
        self.media_slots = _config_slots(config, "media_slots") or found_media
        self._timelines = {"root": self.root}
        self.filled = {"texts": 0, "media": 0}
        self.touched = set()
        self.blanked = []

    def _timeline(self, draft_path):
        tl = self._timelines.get(draft_path)
        if tl is None:
            match = _NESTED.match(draft_path or "")
            drafts = (self.draft.get("materials") or {}).get("drafts") or []
            if not match or int(match.group(1)) >= len(drafts):
                return None
            tl = Timeline(drafts[int(match.group(1))].get("draft"))
            self._timelines[draft_path] = tl
        return tl

    def _target(self, slots, entry, what):
        slot = None
        number = entry.get("slot_index", entry.get("index"))
        if isinstance(number, int) and not isinstance(number, bool):
            slot = next((s for s in slots if s.get("index") == number), None)
        elif isinstance(entry.get("material_id"), str):
            slot = next((s for s in slots if s.get("material_id") == entry["material_id"].strip()), None)
        if slot is None:
            raise EngineError("模板中没有第 {} 个{}槽位。".format(number if number is not None
                                                              else entry.get("material_id"), what))
        tl = self._timeline(slot.get("draft_path") or "root")
        try:
            track = tl.tracks[slot["track_index"]]
            segment = track["segments"][slot["segment_index"]]
        except (AttributeError, IndexError, KeyError, TypeError):
            segment = None
        if not isinstance(segment, dict) or (segment.get("material_id") or "").strip() != slot["material_id"]:
            # The configuration was made from another state of the draft: find the material instead.
            found = next(((trk, seg) for _, _, trk, seg in tl.segments()
                          if (seg.get("material_id") or "").strip() == slot["material_id"]), None)
            if found is None:
                raise EngineError("模板第 {} 个{}槽位在草稿中找不到。".format(slot.get("index"), what))
            track, segment = found
        return SlotTarget(tl, track, segment)

    def _own_material(self, target):
        """The segment's material, split off first when other segments share it."""
        tl = target.timeline
        material_id = target.segment.get("material_id")
        if tl.reference_counts().get(material_id, 0) > 1 and material_id not in self.touched:
            copy = tl.clone_material(material_id)
            target.segment["material_id"] = copy["id"]
            material_id = copy["id"]
        self.touched.add(material_id)
        return tl.material(material_id)

    @staticmethod
    def _timing(entry, segment):
        """The slot's (start, duration) in microseconds: the plan's when it gives them, else the template's."""
        timing = segment.get("target_timerange") or {}
        start = timing.get("start") if isinstance(timing.get("start"), int) else 0
        duration = timing.get("duration") if isinstance(timing.get("duration"), int) else 0
        new_start = to_us_from_ms(entry.get("target_start_ms", entry.get("start_ms")))
        new_end = to_us_from_ms(entry.get("target_end_ms", entry.get("end_ms")))
        new_duration = to_us_from_ms(entry.get("duration_ms"))
        start = new_start if new_start is not None else start
        if new_end is not None and new_end > start:
            duration = new_end - start
        elif new_duration:
            duration = new_duration
        return start, duration, (start, duration) != (timing.get("start"), timing.get("duration"))

    def fill_text(self, entry):
        text = entry.get("text")
        if not isinstance(text, str):
            raise EngineError("文字替换缺少 text。")
        target = self._target(self.text_slots, entry, "文字")
        if not text.strip():
            # No empty text is ever written: a slot the plan blanks leaves the draft (after every
            # slot is found, so the numbers the plan uses stay those of the template).
            self.blanked.append(target)
            self.composer.warnings.append("第 {} 个文字槽位的替换文字是空的，这段文字已从草稿中去掉。".format(
                entry.get("slot_index", entry.get("index", entry.get("material_id")))))
            return
        set_text_content(self._own_material(target), text)
        start, duration, moved = self._timing(entry, target.segment)
        if moved:
            target.segment["target_timerange"] = {"duration": duration, "start": start}
            target.timeline.move(target.segment, target.track, "text")
        self.filled["texts"] += 1

    def fill_media(self, entry):
        file_path = entry.get("file_path", entry.get("path"))
        if not isinstance(file_path, str) or not file_path.strip():
            raise EngineError("素材替换缺少 file_path。")
        target = self._target(self.media_slots, entry, "素材")
        composer = self.composer
        info = composer.probe_picture(composer.resolve(file_path))
        material = self._own_material(target)
        point_media(material, info, composer.placer.place(info.path), "")
        composer.owned.add(material["id"])
        segment = target.segment
        tl = target.timeline
        start, duration, moved = self._timing(entry, segment)
        speed = clamp_speed(tl.speed_of(segment))
        source_start = to_us_from_ms(entry.get("source_start_ms"), 0)
        shown = duration  # how much of the slot this clip covers at its one speed
        needed = source_duration_for(duration, speed)
        if info.duration_us:
            if source_start >= info.duration_us:
                source_start = 0
            available = info.duration_us - source_start
            if needed > available and duration > 0:
                # A clip shorter than its slot plays slower rather than overrunning its file, but
                # never below the floor; at the floor it is played again until the slot is full.
                speed = available / float(duration)
                needed = available
                if speed < MIN_SPEED:
                    speed = MIN_SPEED
                    shown = min(duration, max(1, int(available / speed)))
                    needed = min(available, max(1, source_duration_for(shown, speed)))
        tl.set_speed(segment, speed)
        set_times(segment, start, shown, source_start, needed)
        track = target.track
        if moved:
            track = tl.move(segment, target.track, "video")
        else:
            tl.retimed(track)
        if shown < duration:
            self._repeat(tl, segment, track, start + shown, duration - shown, shown, source_start, speed)
        self.filled["media"] += 1

    @staticmethod
    def _repeat(tl, segment, track, start, remaining, piece, source_start, speed):
        """Fills the rest of a slot with the clip played again from the same source start, at the same
        speed. The repeats keep the slot's look (canvas, mask, speed) but not its animations, keyframes
        or transition: the clip enters once, and the transition into the next slot moves to the last repeat."""
        refs_key = "extra_material_refs" if "extra_material_refs" in segment or \
            "extra_material_ids" not in segment else "extra_material_ids"
        refs = [r for r in segment.get(refs_key) or [] if isinstance(r, str)]
        transitions = [r for r in refs if tl.bucket_of(r) == "transitions"]
        prototype = dict(segment)
        prototype[refs_key] = [r for r in refs if tl.bucket_of(r) not in ("material_animations", "transitions")]
        if isinstance(prototype.get("common_keyframes"), list):
            prototype["common_keyframes"] = []
        last = None
        while remaining > 0:
            length = min(piece, remaining)
            copy = tl.clone_segment(prototype, segment.get("material_id"))
            tl.set_speed(copy, speed)
            set_times(copy, start, length, source_start, max(1, source_duration_for(length, speed)))
            tl.place(copy, "video", preferred=track)
            last = copy
            start += length
            remaining -= length
        if last is not None and transitions:
            segment[refs_key] = [r for r in segment.get(refs_key) or [] if r not in transitions]
            last[refs_key] = list(last.get(refs_key) or []) + transitions

    def apply(self, plan):
        for entry in plan.get("text_replacements") or []:
            if isinstance(entry, dict):
                self.fill_text(entry)
        for entry in plan.get("media_replacements") or []:
            if isinstance(entry, dict):
                self.fill_media(entry)
        for target in self.blanked:
            target.timeline.remove_segments(target.track, lambda s, gone=target.segment: s is not gone)
            target.timeline.prune_detached()
        return self.touched
