"""Editing a parsed draft timeline: cloning styled segments, placing them
without overlaps, pointing materials at new media, rewriting texts.

A draft stays a plain JSON tree; this module only keeps indexes beside it.
"""

import bisect
import json
import os

from . import base_draft
from .ids import new_guid
from .jsonio import fast_copy
from .markup import font_size_of, is_markup, material_markup_to_rich

PLACEHOLDER_PREFIX = "##_draftpath_placeholder_0E685133-18CE-45ED-8CB8-2904A212EC80_##"


def draft_placeholder_suffix(text):
    """The part below the draft folder of a path stored through a draft-folder placeholder of any id
    ("##_draftpath_placeholder_<id>_##/Resources/local/a.mp4" gives "Resources/local/a.mp4"), or None."""
    text = text.strip()
    start = "##_draftpath_placeholder_"
    if not text.startswith(start):
        return None
    end = text.find("_##", len(start))
    if end < 0:
        return None
    parts = [p for p in text[end + 3:].replace("\\", "/").split("/") if p not in ("", ".")]
    if not parts or any(p == ".." or ":" in p for p in parts):
        return None
    return "/".join(parts)


def utf16_len(text):
    return len(text.encode("utf-16-le")) // 2


def _utf16_boundaries(text):
    """Offsets, in UTF-16 units, of every code point boundary of `text` (0 and the end included)."""
    bounds = [0]
    total = 0
    for ch in text:
        total += 2 if ord(ch) > 0xFFFF else 1
        bounds.append(total)
    return bounds


def _snap(bounds, value):
    i = bisect.bisect_left(bounds, value)
    if i >= len(bounds):
        return bounds[-1]
    if bounds[i] == value or i == 0:
        return bounds[i]
    return bounds[i] if bounds[i] - value < value - bounds[i - 1] else bounds[i - 1]


def restyle_ranges(styles, old_text, new_text):
    """Style runs of `old_text` moved onto `new_text`: boundaries scaled, kept on code point
    boundaries, the first run starting at 0 and the last ending at the new length, in UTF-16 units."""
    new_len = utf16_len(new_text)
    old_len = utf16_len(old_text)
    bounds = _utf16_boundaries(new_text)
    runs = [s for s in styles if isinstance(s, dict)]
    if not runs:
        run = base_draft.text_style()
        run["range"] = [0, new_len]
        return [run]
    runs.sort(key=lambda s: _range_of(s)[0])
    out = []
    cursor = 0
    for index, style in enumerate(runs):
        start, end = _range_of(style)
        if index == len(runs) - 1:
            new_end = new_len
        elif old_len > 0:
            new_end = _snap(bounds, int(round(min(end, old_len) * new_len / float(old_len))))
        else:
            new_end = new_len
        new_end = max(new_end, cursor)
        if new_end > cursor or (not out and index == len(runs) - 1):
            copy = dict(style)
            copy["range"] = [cursor, new_end]
            out.append(copy)
        cursor = new_end
    if not out:
        copy = dict(runs[0])
        copy["range"] = [0, new_len]
        out.append(copy)
    return out


def _range_of(style):
    value = style.get("range")
    if isinstance(value, list) and len(value) == 2 and all(isinstance(v, int) for v in value):
        return value[0], value[1]
    return 0, 0


def set_text_content(material, text):
    """Replaces the visible text of a text material, keeping its look."""
    content = material.get("content")
    parsed = None
    if isinstance(content, str) and content.lstrip().startswith("{"):
        try:
            parsed = json.loads(content)
        except ValueError:
            parsed = None
    if not isinstance(parsed, dict) and is_markup(content):
        # Early markup becomes the rich text newer drafts keep, with the markup's own look.
        parsed = material_markup_to_rich(material)
    if isinstance(parsed, dict):
        old_text = parsed.get("text") if isinstance(parsed.get("text"), str) else ""
        parsed["styles"] = restyle_ranges(parsed.get("styles") or [], old_text, text)
        parsed["text"] = text
        material["content"] = json.dumps(parsed, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    elif isinstance(content, str) and content.strip() and not content.lstrip().startswith("{"):
        # Early drafts keep bare text, with the look in flat fields.
        material["content"] = text
    else:
        run = base_draft.text_style(font_size_of(material))
        run["range"] = [0, utf16_len(text)]
        material["content"] = json.dumps({"styles": [run], "text": text}, ensure_ascii=False,
                                         separators=(",", ":"), sort_keys=True)
    if isinstance(material.get("base_content"), str):
        material["base_content"] = ""
    for key in ("words", "current_words"):
        if isinstance(material.get(key), dict):
            material[key] = {"end_time": [], "start_time": [], "text": []}


def display_path(path):
    """Paths inside drafts use forward slashes, as the editor writes them on every system."""
    return os.path.abspath(path).replace(os.sep, "/")


class Timeline(object):
    """One draft document (the main timeline or a nested compound's) and its indexes."""

    def __init__(self, draft):
        self.draft = draft
        materials = draft.get("materials")
        if not isinstance(materials, dict):
            materials = {}
            draft["materials"] = materials
        self.materials = materials
        tracks = draft.get("tracks")
        if not isinstance(tracks, list):
            tracks = []
            draft["tracks"] = tracks
        self.tracks = tracks
        self._index = None
        self._intervals = {}
        self.detached = set()

    # ------------------------------------------------------------ materials

    def index(self):
        if self._index is None:
            index = {}
            for bucket, items in self.materials.items():
                if isinstance(items, list):
                    for item in items:
                        if isinstance(item, dict) and isinstance(item.get("id"), str) and item["id"]:
                            index[item["id"]] = (bucket, item)
            self._index = index
        return self._index

    def material(self, material_id):
        found = self.index().get(material_id)
        return found[1] if found else None

    def bucket_of(self, material_id):
        found = self.index().get(material_id)
        return found[0] if found else None

    def add_material(self, bucket, material):
        items = self.materials.get(bucket)
        if not isinstance(items, list):
            items = []
            self.materials[bucket] = items
        items.append(material)
        self.index()[material["id"]] = (bucket, material)
        return material

    def clone_material(self, material_id):
        found = self.index().get(material_id)
        if found is None:
            return None
        copy = fast_copy(found[1])
        copy["id"] = new_guid()
        return self.add_material(found[0], copy)

    # -------------------------------------------------------------- segments

    def segments(self):
        for t, track in enumerate(self.tracks):
            if isinstance(track, dict):
                for s, segment in enumerate(track.get("segments") or []):
                    if isinstance(segment, dict):
                        yield t, s, track, segment

    def reference_counts(self):
        counts = {}
        for _, _, _, segment in self.segments():
            for ref in [segment.get("material_id")] + list(segment.get("extra_material_refs") or []):
                if isinstance(ref, str) and ref:
                    counts[ref] = counts.get(ref, 0) + 1
        return counts

    def clone_segment(self, prototype, material_id):
        """A copy of `prototype` with fresh ids that uses `material_id`; the helpers it names
        (speed, canvas, animations, ...) are copied too, so the new segment owns its own."""
        segment = fast_copy(prototype)
        segment["id"] = new_guid()
        segment["material_id"] = material_id
        refs_key = "extra_material_refs" if "extra_material_refs" in segment or \
            "extra_material_ids" not in segment else "extra_material_ids"
        refs = []
        for ref in segment.get(refs_key) or []:
            copy = self.clone_material(ref) if isinstance(ref, str) else None
            if copy is not None:
                refs.append(copy["id"])
        segment[refs_key] = refs
        if isinstance(segment.get("common_keyframes"), list):
            for group in segment["common_keyframes"]:
                if isinstance(group, dict):
                    group["id"] = new_guid()
                    for frame in group.get("keyframe_list") or []:
                        if isinstance(frame, dict):
                            frame["id"] = new_guid()
        segment["keyframe_refs"] = []
        return segment

    def new_segment(self, kind, material_id):
        """A default segment with the helpers the editor gives that kind."""
        segment = base_draft.segment(material_id, kind)
        for bucket, make in base_draft.SEGMENT_HELPERS.get(kind, ()):
            segment["extra_material_refs"].append(self.add_material(bucket, make())["id"])
        return segment

    def _speed_materials(self, segment):
        """The speed materials a segment names; early drafts list them under `extra_material_ids`."""
        found = []
        for key in ("extra_material_refs", "extra_material_ids"):
            for ref in segment.get(key) or []:
                if isinstance(ref, str) and self.bucket_of(ref) == "speeds":
                    found.append(self.material(ref))
        return found

    def speed_of(self, segment):
        """The speed the editor plays a segment at: its speed material's, else the segment's own."""
        for item in self._speed_materials(segment):
            speed = item.get("speed")
            if isinstance(speed, (int, float)) and not isinstance(speed, bool) and speed > 0:
                return float(speed)
        speed = segment.get("speed")
        if isinstance(speed, (int, float)) and not isinstance(speed, bool) and speed > 0:
            return float(speed)
        return 1.0

    def set_speed(self, segment, speed):
        """One speed per clip: the segment and every speed material it names say the same."""
        segment["speed"] = float(speed)
        for item in self._speed_materials(segment):
            item["speed"] = float(speed)

    def detach(self, segment):
        """Marks what a removed segment used, for pruning when nothing else uses it."""
        for ref in [segment.get("material_id")] + list(segment.get("extra_material_refs") or []):
            if isinstance(ref, str) and ref:
                self.detached.add(ref)

    def remove_segments(self, track, keep):
        kept = []
        for segment in track.get("segments") or []:
            if keep(segment):
                kept.append(segment)
            else:
                self.detach(segment)
        track["segments"] = kept
        self._intervals.pop(id(track), None)

    def prune_detached(self):
        if not self.detached:
            return
        used = self.reference_counts()
        gone = {ref for ref in self.detached if ref not in used}
        if gone:
            for bucket, items in self.materials.items():
                if isinstance(items, list):
                    self.materials[bucket] = [m for m in items if not (isinstance(m, dict) and m.get("id") in gone)]
            self._index = None
        self.detached = set()

    # ------------------------------------------------------------- placement

    def tracks_of(self, kind):
        return [t for t in self.tracks if isinstance(t, dict) and t.get("type") == kind]

    def add_track(self, kind, after=None, flag=0):
        track = base_draft.track(kind, flag)
        if after is not None and after in self.tracks:
            self.tracks.insert(self.tracks.index(after) + 1, track)
        else:
            self.tracks.append(track)
        return track

    def _intervals_of(self, track):
        key = id(track)
        spans = self._intervals.get(key)
        if spans is None:
            spans = []
            for segment in track.get("segments") or []:
                if isinstance(segment, dict):
                    start, duration = segment_target(segment)
                    spans.append((start, start + duration))
            spans.sort()
            self._intervals[key] = spans
        return spans

    def fits(self, track, start, end):
        spans = self._intervals_of(track)
        i = bisect.bisect_left(spans, (start, end))
        if i > 0 and spans[i - 1][1] > start:
            return False
        if i < len(spans) and spans[i][0] < end:
            return False
        return True

    def place(self, segment, kind, preferred=None, flag=0):
        """Puts the segment on `preferred` when it fits there, else on the first track of its kind
        where it does, else on a new track: no track ever holds two overlapping segments."""
        start, duration = segment_target(segment)
        end = start + duration
        candidates = ([preferred] if preferred is not None else []) + \
            [t for t in self.tracks_of(kind) if t is not preferred]
        target = next((t for t in candidates if self.fits(t, start, end)), None)
        if target is None:
            after = (self.tracks_of(kind) or [None])[-1]
            target = self.add_track(kind, after=after, flag=flag)
        target.setdefault("segments", []).append(segment)
        bisect.insort(self._intervals_of(target), (start, end))
        return target

    def retimed(self, track):
        """Forgets the spans of a track whose segments were retimed in place."""
        self._intervals.pop(id(track), None)

    def move(self, segment, track, kind):
        """Takes a retimed segment off its track and places it again, so it overlaps nothing."""
        track["segments"] = [s for s in track.get("segments") or [] if s is not segment]
        self._intervals.pop(id(track), None)
        return self.place(segment, kind, preferred=track)

    def finish(self):
        """Segments in time order on every track, and the draft's length."""
        self.prune_detached()
        end = 0
        for track in self.tracks:
            if not isinstance(track, dict):
                continue
            segments = [s for s in track.get("segments") or [] if isinstance(s, dict)]
            segments.sort(key=lambda s: segment_target(s)[0])
            track["segments"] = segments
            for segment in segments:
                start, duration = segment_target(segment)
                end = max(end, start + duration)
        self.draft["duration"] = end
        return end


def segment_target(segment):
    value = segment.get("target_timerange")
    if not isinstance(value, dict):
        return 0, 0
    start = value.get("start")
    duration = value.get("duration")
    start = start if isinstance(start, int) and not isinstance(start, bool) and start > 0 else 0
    duration = duration if isinstance(duration, int) and not isinstance(duration, bool) and duration > 0 else 0
    return start, duration


def set_times(segment, target_start, target_duration, source_start=None, source_duration=None):
    segment["target_timerange"] = base_draft.timerange(target_start, target_duration)
    if source_start is not None:
        segment["source_timerange"] = base_draft.timerange(source_start, source_duration)


def point_media(material, info, path_text, local_id):
    """Points a videos/audios material at a probed file, keeping its styling."""
    name = os.path.basename(info.path)
    material["path"] = path_text
    if info.kind == "audio":
        material["name"] = name
        material["duration"] = int(info.duration_us or 0)
        material["local_material_id"] = local_id
        material["type"] = "extract_music"
        return
    material["type"] = "photo" if info.kind == "photo" else "video"
    material["material_name"] = name
    material["duration"] = int(info.duration_us or 0)
    material["width"] = int(info.width or 0)
    material["height"] = int(info.height or 0)
    material["has_audio"] = bool(info.has_audio)
    material["local_material_id"] = local_id
    if "crop" in material:
        material["crop"] = base_draft.video_material("video")["crop"]
        material["crop_ratio"] = "free"
        material["crop_scale"] = 1.0
    for key in ("media_path", "reverse_path", "intensifies_path", "intensifies_audio_path",
                "reverse_intensifies_path", "cartoon_path", "material_url"):
        if key in material:
            material[key] = ""
    if isinstance(material.get("matting"), dict):
        material["matting"]["path"] = ""
        material["matting"]["strokes"] = []
