"""Video templates and plain plans: a source video cut by its keep ranges, material
clips over it, subtitles and titles in the template's styles, and the voice."""

from .compose import clamp_speed, to_us_from_ms, to_us_from_seconds
from .errors import EngineError
from .timeline import set_text_content


def _text_of(entry):
    text = entry.get("text")
    if isinstance(text, str) and text.strip():
        return text.strip()
    lines = entry.get("lines")
    if isinstance(lines, list):
        joined = "\n".join(l.strip() for l in lines if isinstance(l, str) and l.strip())
        if joined:
            return joined
    return ""


def _span_ms(entry):
    """(start, end) in microseconds from `*_ms` keys, else from `start`/`end` in seconds."""
    start = to_us_from_ms(entry.get("target_start_ms", entry.get("start_ms")))
    end = to_us_from_ms(entry.get("target_end_ms", entry.get("end_ms")))
    if start is None:
        start = to_us_from_seconds(entry.get("start"))
    if end is None:
        end = to_us_from_seconds(entry.get("end"))
    if end is None and start is not None:
        duration = to_us_from_ms(entry.get("duration_ms"))
        end = start + duration if duration is not None else None
    return start, end


def _file_of(entry):
    for key in ("file_path", "path", "material_path"):
        value = entry.get(key)
        if isinstance(value, str) and value.strip():
            return value.strip()
    return None


def _keep_ranges(plan):
    cut = plan.get("cut_plan")
    if not isinstance(cut, dict) or not isinstance(cut.get("keep_ranges"), list):
        return None
    speed = cut.get("playback_speed", cut.get("playbackSpeed"))
    options = cut.get("cut_options")
    if speed is None and isinstance(options, dict):
        speed = options.get("playback_speed", options.get("playbackSpeed"))
    base_speed = speed if isinstance(speed, (int, float)) and not isinstance(speed, bool) and speed > 0 else 1.0
    ranges = []
    for item in cut["keep_ranges"]:
        if not isinstance(item, dict):
            continue
        start = to_us_from_seconds(item.get("source_start", item.get("start")))
        end = to_us_from_seconds(item.get("source_end", item.get("end")))
        if start is None or end is None or end <= start:
            continue
        speed = item.get("speed")
        speed = speed if isinstance(speed, (int, float)) and not isinstance(speed, bool) and speed > 0 else 1.0
        # Held within the editor's speeds, so the range's length on the timeline follows its one speed.
        ranges.append((start, end, clamp_speed(speed * base_speed)))
    return ranges


def _integer(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def head_skip_us(plan):
    """The head the user's editing settings skip on every matched B-roll video, in microseconds.

    The client puts the settings' `source_trim` into the material plan (always the user's current
    choice) and keeps a plan's own `video_editing_settings`; the material plan's is read first."""
    holders = (plan.get("material_plan"), plan.get("video_editing_settings"))
    for holder in holders:
        trim = holder.get("source_trim") if isinstance(holder, dict) else None
        if not isinstance(trim, dict) or "video_head_ms" not in trim:
            continue
        apply_to = trim.get("apply_to")
        if apply_to is not None and apply_to != "matched_broll_video":
            return 0
        head = _integer(trim.get("video_head_ms"))
        return head * 1000 if head is not None and head > 0 else 0
    return 0


def _is_first_segment(item):
    index = _integer(item.get("segment_index"))
    return index is None or index < 2


def item_spans(items, has_source_video):
    """Where each material item shows, as (item, start_us, end_us) in the items' order.

    Items bound to one line share its display span one after another: each shows from its
    appearance start (when its first word is spoken) until the next item of the line appears, the
    last until the line ends. The first of a line starts with the line unless a source video plays
    beneath it, as the plan's realignment decided. An item without a usable appearance start takes
    its share of the line by its `segment_index`; items that still begin together split their span
    evenly, so no item of a line ever covers another."""
    spans = []
    groups = {}
    for item in items:
        start, end = _span_ms(item)
        entry = [item, start, end]
        spans.append(entry)
        line = item.get("line_id")
        if isinstance(line, str) and line.strip() and start is not None and end is not None and end > start:
            groups.setdefault(line.strip(), []).append(entry)
    for members in groups.values():
        line_start = min(e[1] for e in members)
        line_end = max(e[2] for e in members)
        placed = []
        for order, entry in enumerate(members):
            item = entry[0]
            appearance = _integer(item.get("appearance_start_ms"))
            count = _integer(item.get("segment_count"))
            index = _integer(item.get("segment_index"))
            if _is_first_segment(item) and (not has_source_video or appearance is None):
                anchor = line_start
            elif appearance is not None and appearance >= 0:
                anchor = appearance * 1000
            elif count is not None and index is not None and count >= 2 and 1 <= index <= count:
                anchor = line_start + (line_end - line_start) * (index - 1) // count
            else:
                anchor = line_start
            anchor = min(max(anchor, line_start), line_end - 1)
            placed.append((anchor, index if index is not None else 0, order, entry))
        placed.sort(key=lambda p: p[:3])
        anchors = sorted(set(p[0] for p in placed))
        for position, anchor in enumerate(anchors):
            stop = anchors[position + 1] if position + 1 < len(anchors) else line_end
            together = [p[3] for p in placed if p[0] == anchor]
            share = (stop - anchor) / float(len(together))
            for n, entry in enumerate(together):
                entry[1] = anchor + int(round(share * n))
                entry[2] = anchor + int(round(share * (n + 1))) if n + 1 < len(together) else stop
    return [tuple(e) for e in spans]


class VideoFiller(object):
    def __init__(self, composer):
        self.c = composer
        self.tl = composer.tl
        self.counts = {"clips": 0, "overlays": 0, "subtitles": 0, "titles": 0, "audio": 0}

    def _main_track(self):
        tracks = self.tl.tracks_of("video")
        if not tracks:
            return None
        def total(track):
            return sum((s.get("target_timerange") or {}).get("duration", 0) or 0
                       for s in track.get("segments") or [] if isinstance(s, dict))
        return max(tracks, key=total)

    def apply(self, plan):
        c = self.c
        duration_limit = to_us_from_ms(plan.get("timeline_duration_ms"))
        main = self._main_track()
        main_proto = c.prototype(main) if main is not None else None
        overlay_tracks = [t for t in self.tl.tracks_of("video") if t is not main]
        overlay = overlay_tracks[0] if overlay_tracks else None
        overlay_proto = (c.prototype(overlay) if overlay is not None else None) or main_proto
        subtitle_protos, titles = c.text_prototypes()

        source = plan.get("source_video") if isinstance(plan.get("source_video"), dict) else {}
        source_file = _file_of(source)
        light = plan.get("light_ip_plan") if isinstance(plan.get("light_ip_plan"), dict) else {}
        light_segments = [s for s in light.get("segments") or [] if isinstance(s, dict) and _file_of(s)]
        if source_file or light_segments:
            if main is not None:
                self.tl.remove_segments(main, lambda s: False)
            else:
                main = self.tl.add_track("video")
        cursor = 0
        if source_file:
            ranges = _keep_ranges(plan)
            if not ranges:
                length = to_us_from_ms(source.get("duration_ms"))
                info = c.prober.probe(c.resolve(source_file))
                length = info.duration_us or length or duration_limit
                if duration_limit:
                    length = min(length, duration_limit) if length else duration_limit
                if not length:
                    raise EngineError("无法确定源视频时长：{}".format(source_file))
                ranges = [(0, length, 1.0)]
            for start, end, speed in ranges:
                segment = c.add_media(source_file, cursor, int(round((end - start) / speed)), start, speed,
                                      proto=main_proto, track=main)
                if segment is not None:
                    cursor += segment["target_timerange"]["duration"]
                    self.counts["clips"] += 1
        for entry in light_segments:
            start, end = _span_ms(entry)
            if start is None or end is None or end <= start:
                continue
            segment = c.add_media(_file_of(entry), start, end - start,
                                  to_us_from_ms(entry.get("source_start_ms"), 0),
                                  proto=main_proto if not source_file else overlay_proto,
                                  track=main if not source_file else overlay)
            if segment is not None:
                self.counts["clips"] += 1

        material_plan = plan.get("material_plan") if isinstance(plan.get("material_plan"), dict) else {}
        items = [i for i in material_plan.get("items") or [] if isinstance(i, dict) and _file_of(i)]
        if items and overlay is None and (source_file or light_segments or self.counts["clips"]):
            overlay = self.tl.add_track("video", after=main)
        head = head_skip_us(plan)
        for item, start, end in item_spans(items, bool(source_file)):
            if start is None or end is None or end <= start:
                continue
            source_start = to_us_from_ms(item.get("source_start_ms"), 0)
            if head:
                source_start += self._head_of(item, source_start, end - start, head)
            segment = c.add_media(_file_of(item), start, end - start, source_start,
                                  proto=overlay_proto, track=overlay)
            if segment is not None:
                self.counts["overlays"] += 1
                if overlay is None:
                    overlay = next(t for t in self.tl.tracks if segment in (t.get("segments") or []))

        self._subtitles(plan, subtitle_protos)
        self._titles(plan, titles)

        audio = plan.get("source_audio") if isinstance(plan.get("source_audio"), dict) else {}
        audio_file = _file_of(audio)
        if audio_file:
            info = c.prober.probe(c.resolve(audio_file))
            length = info.duration_us or duration_limit or cursor
            if duration_limit:
                length = min(length, duration_limit)
            empty_audio = next((t for t in self.tl.tracks_of("audio") if not t.get("segments")), None)
            if c.add_media(audio_file, 0, length, 0, track=empty_audio or self.tl.add_track("audio"),
                           kind="audio") is not None:
                self.counts["audio"] += 1
        if duration_limit:
            c.trim_to(duration_limit)
        return self.counts

    def _head_of(self, item, source_start, duration, head):
        """How much of a matched B-roll video's head to skip: the settings' head, as far as the clip
        still fills its place after it. Pictures are never trimmed; a clip too short to give up the
        whole head gives up what it can spare, and one that cannot fill its place even from its
        start keeps its head."""
        info = self.c.prober.probe(self.c.resolve(_file_of(item)))
        if info.kind != "video":
            return 0
        if not info.duration_us:
            return head
        spare = info.duration_us - source_start - duration
        return max(0, min(head, spare))

    def _subtitles(self, plan, protos):
        subtitles = plan.get("subtitles")
        if not isinstance(subtitles, list):
            return
        c = self.c
        for proto in protos:
            self.tl.remove_segments(proto.track, lambda s: (self.tl.material(s.get("material_id")) or {})
                                    .get("type") != "subtitle")
        main_proto = protos[0] if protos else None
        second_proto = protos[1] if len(protos) > 1 else main_proto
        main_track = main_proto.track if main_proto else None
        second_track = protos[1].track if len(protos) > 1 else None
        for entry in subtitles:
            if not isinstance(entry, dict):
                continue
            text = _text_of(entry)
            start, end = _span_ms(entry)
            if not text or start is None or end is None or end <= start:
                continue
            segment = c.add_text(text, start, end - start, proto=main_proto, track=main_track)
            if segment is not None:
                self.counts["subtitles"] += 1
                if main_track is None:
                    main_track = next(t for t in self.tl.tracks if segment in (t.get("segments") or []))
            secondary = entry.get("secondary_text")
            if isinstance(secondary, str) and secondary.strip():
                if second_track is None:
                    second_track = self.tl.add_track("text", after=main_track)
                c.add_text(secondary.strip(), start, end - start, proto=second_proto, track=second_track)

    def _titles(self, plan, title_segments):
        texts = []
        titles = plan.get("titles")
        if isinstance(titles, list):
            ordered = sorted((t for t in titles if isinstance(t, dict) and isinstance(t.get("text"), str)),
                             key=lambda t: t.get("index", 0) if isinstance(t.get("index"), int) else 0)
            texts = [t["text"].strip() for t in ordered if t["text"].strip()]
        if not texts and isinstance(plan.get("title"), dict):
            title = plan["title"]
            lines = title.get("lines")
            if isinstance(lines, list) and lines:
                texts = ["\n".join(l for l in lines if isinstance(l, str))]
            elif isinstance(title.get("text"), str) and title["text"].strip():
                texts = [title["text"].strip()]
        elif not texts and isinstance(plan.get("title"), str) and plan["title"].strip():
            texts = [plan["title"].strip()]
        for (segment, material), text in zip(title_segments, texts):
            set_text_content(material, text)
            self.counts["titles"] += 1
        title_track = None
        for text in texts[len(title_segments):]:
            # Titles the template has no place for get a track of their own, not a subtitle track.
            title_track = title_track or self.tl.add_track("text")
            segment = self.c.add_text(text, 0, 3000000, track=title_track, text_type="text")
            if segment is not None:
                segment["clip"]["transform"]["y"] = 0.62
                self.counts["titles"] += 1
