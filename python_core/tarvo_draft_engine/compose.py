"""Adding clips, texts and sounds to a timeline, styled like the template's own."""

import hashlib
import os
import shutil

from . import base_draft
from .errors import EngineError
from .jsonio import fast_copy
from .timeline import PLACEHOLDER_PREFIX, display_path, point_media, set_text_content, set_times


# The slowest and fastest a clip may play. The editor offers 0.1x to 100x; a clip held below that
# would not open as the same clip in the editor, so slower slots are filled another way.
MIN_SPEED = 0.1
MAX_SPEED = 100.0


def clamp_speed(speed):
    """A usable playback speed: a positive number held within the editor's range, else 1."""
    if isinstance(speed, bool) or not isinstance(speed, (int, float)) or speed != speed or speed <= 0:
        return 1.0
    return float(min(MAX_SPEED, max(MIN_SPEED, speed)))


def source_duration_for(target_duration_us, speed):
    """Source microseconds a clip consumes over `target_duration_us` at `speed`: one speed per clip."""
    return int(round(target_duration_us * speed))


def to_us_from_ms(value, default=None):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return default
    if value != value or value < 0:
        return default
    return int(round(value * 1000))


def to_us_from_seconds(value, default=None):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return default
    if value != value or value < 0:
        return default
    return int(round(value * 1000000))


class MediaPlacer(object):
    """Where a draft finds a media file: its own path, or a copy inside the draft folder."""

    def __init__(self, draft_folder=None, copy=False):
        self.draft_folder = draft_folder
        self.copy = copy and draft_folder is not None
        self.copied = []
        self._done = {}

    def place(self, path):
        path = os.path.abspath(path)
        if not self.copy:
            return display_path(path)
        known = self._done.get(path)
        if known is not None:
            return known
        digest = hashlib.md5()
        try:
            with open(path, "rb") as handle:
                for block in iter(lambda: handle.read(1 << 20), b""):
                    digest.update(block)
        except OSError as exc:
            raise EngineError("读取素材失败：{}：{}".format(path, exc.strerror or exc))
        name = digest.hexdigest() + os.path.splitext(path)[1].lower()
        local = os.path.join(self.draft_folder, "Resources", "local")
        os.makedirs(local, exist_ok=True)
        target = os.path.join(local, name)
        if not os.path.exists(target):
            try:
                shutil.copyfile(path, target)
            except OSError as exc:
                raise EngineError("复制素材到草稿失败：{}：{}".format(path, exc.strerror or exc))
            self.copied.append({"dst_path": "Resources/local/" + name, "src_path": display_path(path)})
        text = PLACEHOLDER_PREFIX + "/Resources/local/" + name
        self._done[path] = text
        return text


class Prototype(object):
    """A styled segment of the template and its material, copied for every new piece of its kind."""
    __slots__ = ("segment", "material", "track")

    def __init__(self, segment, material, track):
        self.segment = segment
        self.material = material
        self.track = track


class Composer(object):
    def __init__(self, timeline, prober, placer, resolve):
        self.tl = timeline
        self.prober = prober
        self.placer = placer
        self.resolve = resolve  # plan path text -> absolute file path
        self.warnings = []
        self.owned = set()  # ids of the materials this run pointed at the plan's media

    # ------------------------------------------------------------ prototypes

    def prototype(self, track):
        for segment in track.get("segments") or []:
            if isinstance(segment, dict):
                material = self.tl.material(segment.get("material_id"))
                if material is not None:
                    return Prototype(fast_copy(segment), fast_copy(material), track)
        return None

    def text_prototypes(self):
        """(subtitle prototypes by track, other text segments in time order)."""
        subtitles = []
        titles = []
        for _, _, track, segment in self.tl.segments():
            if track.get("type") != "text":
                continue
            material = self.tl.material(segment.get("material_id"))
            if material is None or self.tl.bucket_of(segment.get("material_id")) != "texts":
                continue
            if material.get("type") == "subtitle":
                if not any(p.track is track for p in subtitles):
                    subtitles.append(Prototype(fast_copy(segment), fast_copy(material), track))
            else:
                titles.append((segment, material))
        titles.sort(key=lambda pair: (pair[0].get("target_timerange") or {}).get("start", 0))
        return subtitles, titles

    # ---------------------------------------------------------------- pieces

    def _segment_for(self, kind, proto, material_id):
        if proto is not None:
            return self.tl.clone_segment(proto.segment, material_id)
        return self.tl.new_segment(kind, material_id)

    def media_material(self, path_text, info, proto):
        if info.kind == "audio":
            material = fast_copy(proto.material) if proto is not None and "music_id" in proto.material \
                else base_draft.audio_material()
            bucket = "audios"
        else:
            material = fast_copy(proto.material) if proto is not None and "crop" in proto.material \
                else base_draft.video_material(info.kind)
            bucket = "videos"
        material["id"] = base_draft.new_guid()
        point_media(material, info, path_text, "")
        self.owned.add(material["id"])
        return self.tl.add_material(bucket, material)

    def probe_picture(self, path):
        """The file of a place that shows a picture (a slot, a material, the talk); a sound is refused."""
        info = self.prober.probe(path)
        if info.kind == "audio":
            raise EngineError("素材文件没有画面，不能放在画面位置：{}".format(path))
        return info

    def add_media(self, file_path, start_us, duration_us, source_start_us=0, speed=1.0, proto=None,
                  track=None, kind=None):
        """One clip of a video, photo or sound file; the source range never passes the file's end.
        Returns the segment, or None when nothing of the file is left to show."""
        path = self.resolve(file_path)
        info = self.prober.probe(path) if kind == "audio" else self.probe_picture(path)
        track_kind = kind or "video"
        speed = clamp_speed(speed)
        needed = source_duration_for(duration_us, speed)
        source_start = max(0, int(source_start_us or 0))
        if info.duration_us:
            if source_start >= info.duration_us:
                source_start = 0
            needed = min(needed, info.duration_us - source_start)
        if needed <= 0 or duration_us <= 0:
            self.warnings.append("素材时长不足，已跳过：{}".format(path))
            return None
        target_duration = max(1, min(duration_us, int(round(needed / speed))))
        needed = max(1, min(needed, source_duration_for(target_duration, speed)))
        material = self.media_material(self.placer.place(path), info, proto)
        segment = self._segment_for(track_kind, proto, material["id"])
        if track_kind == "audio":
            segment["clip"] = None
        set_times(segment, start_us, target_duration, source_start, needed)
        self.tl.set_speed(segment, speed)
        self.tl.place(segment, track_kind, preferred=track)
        return segment

    def add_text(self, text, start_us, duration_us, proto=None, track=None, text_type="subtitle"):
        if duration_us <= 0:
            return None
        material = fast_copy(proto.material) if proto is not None else base_draft.text_material(text_type)
        material["id"] = base_draft.new_guid()
        set_text_content(material, text)
        self.tl.add_material("texts", material)
        segment = self._segment_for("text", proto, material["id"])
        segment["target_timerange"] = base_draft.timerange(start_us, duration_us)
        if proto is None:
            segment["source_timerange"] = None
            # Texts are drawn above the pictures, as the editor numbers them.
            segment["render_index"] = 14000 + len(self.tl.materials.get("texts") or [])
            if text_type == "subtitle":
                segment["clip"]["transform"]["y"] = -0.73
        self.tl.place(segment, "text", preferred=track)
        return segment

    def trim_to(self, end_us):
        """Nothing of the timeline outlasts `end_us`: later segments go, crossing ones are cut."""
        for track in self.tl.tracks:
            if not isinstance(track, dict):
                continue
            def keep(segment):
                start = (segment.get("target_timerange") or {}).get("start", 0)
                return isinstance(start, int) and start < end_us
            self.tl.remove_segments(track, keep)
            for segment in track.get("segments") or []:
                target = segment.get("target_timerange") or {}
                start, duration = target.get("start", 0), target.get("duration", 0)
                if start + duration > end_us:
                    new_duration = end_us - start
                    source = segment.get("source_timerange")
                    if isinstance(source, dict) and isinstance(source.get("duration"), int) and duration > 0:
                        # The cut end keeps the clip's one speed: source = target x speed.
                        source["duration"] = max(1, min(source["duration"], source_duration_for(
                            new_duration, self.tl.speed_of(segment))))
                    target["duration"] = new_duration
