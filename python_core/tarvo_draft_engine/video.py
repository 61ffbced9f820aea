"""Video templates and plain plans: a source video cut by its keep ranges, material
clips over it, subtitles and titles in the template's styles, and the voice."""

from .compose import Prototype, clamp_speed, to_us_from_ms, to_us_from_seconds
from .errors import EngineError
from .jsonio import fast_copy
from .template_texts import TemplateTexts, apply_highlight, load_preset_texts, term_spans
from .timeline import segment_target, set_text_content, utf16_len

# How long a title stands at the start when the template has no place for it.
OWN_TITLE_US = 3000000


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


def continuous_aroll(plan):
    """The handwrite A-roll that runs under the whole talk (the client's rule: the three names
    exactly, a continuous clock, a file, from 0 to at least the timeline's end), else None."""
    aroll = plan.get("a_roll_plan")
    if not isinstance(aroll, dict) or not _file_of(aroll):
        return None
    named = (aroll.get("kind"), aroll.get("track_role"), aroll.get("clock"))
    if named != ("handwrite", "handwrite_a_roll", "master_audio") or aroll.get("continuous_clock") is not True:
        return None
    timeline = _integer(plan.get("timeline_duration_ms")) or 0
    end = _integer(aroll.get("target_end_ms"))
    if _integer(aroll.get("target_start_ms")) != 0 or timeline <= 0 or end is None or end < timeline:
        return None
    return aroll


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
    def __init__(self, composer, texts=None):
        self.c = composer
        self.tl = composer.tl
        self.texts = texts or TemplateTexts()
        self.counts = {"clips": 0, "overlays": 0, "subtitles": 0, "titles": 0, "audio": 0}
        self.talk_end = 0  # where the talk ends: the source, the voice, the last subtitle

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
        subtitle_protos = self._subtitle_prototypes(c.text_prototypes()[0])
        slots = self._title_slots()
        if isinstance(plan.get("subtitles"), list) or _plan_titles(plan):
            # Ours replace the template's texts: only the title slots we fill stay; without a title
            # of ours the template's sample title goes too.
            keep = slots if _plan_titles(plan) else []
            self._clear_template_texts(set(id(segment) for _, segment, _ in keep if segment is not None))

        source = plan.get("source_video") if isinstance(plan.get("source_video"), dict) else {}
        source_file = _file_of(source)
        light = plan.get("light_ip_plan") if isinstance(plan.get("light_ip_plan"), dict) else {}
        light_segments = [s for s in light.get("segments") or [] if isinstance(s, dict) and _file_of(s)]
        aroll = None if source_file else continuous_aroll(plan)
        if source_file or light_segments or aroll:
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
                    self.talk_end = max(self.talk_end, cursor)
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
                self.talk_end = max(self.talk_end, sum(segment_target(segment)))

        if aroll is not None:
            # The handwrite video fills the main track from 0 to the timeline's end, played from its start.
            segment = c.add_media(_file_of(aroll), 0, duration_limit, 0, proto=main_proto, track=main)
            if segment is not None:
                self.counts["clips"] += 1
                covered = sum(segment_target(segment))
                self.talk_end = max(self.talk_end, covered)
                if covered < duration_limit:
                    # A short video still counts as the A-roll; past its end the picture would be black unsaid.
                    c.warnings.append("手写视频只有 {:.1f} 秒，短于时间线的 {:.1f} 秒：{:.1f} 秒之后没有画面。"
                                      "请把手写视频做到和口播一样长。".format(
                                          covered / 1e6, duration_limit / 1e6, covered / 1e6))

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
        self._titles(plan, slots)

        audio = plan.get("source_audio") if isinstance(plan.get("source_audio"), dict) else {}
        audio_file = _file_of(audio)
        if audio_file:
            info = c.prober.probe(c.resolve(audio_file))
            length = info.duration_us or duration_limit or cursor
            if duration_limit:
                length = min(length, duration_limit)
            empty_audio = next((t for t in self.tl.tracks_of("audio") if not t.get("segments")), None)
            voice = c.add_media(audio_file, 0, length, 0, track=empty_audio or self.tl.add_track("audio"),
                                kind="audio")
            if voice is not None:
                self.counts["audio"] += 1
                self.talk_end = max(self.talk_end, sum(segment_target(voice)))
        # A plan without a length ends with its talk, not with the template's own clips after it.
        end = duration_limit or self.talk_end
        if end:
            c.trim_to(end)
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

    # ------------------------------------------------------------------ texts

    def _template_texts(self):
        """(track, segment, material) of every plain text of the root timeline."""
        for _, _, track, segment in self.tl.segments():
            if track.get("type") == "text" and self.tl.bucket_of(segment.get("material_id")) == "texts":
                yield track, segment, self.tl.material(segment.get("material_id"))

    def _text_with_material(self, material_id):
        return next(((t, s, m) for t, s, m in self._template_texts() if m.get("id") == material_id), None)

    def _subtitle_prototypes(self, found):
        """The subtitle styles: the configuration's main subtitle group first, else the texts typed
        as subtitles; the other style levels the template has a group for, by level."""
        self.level_protos = {}
        for level in ("01", "02"):
            for material_id in self.texts.group_material_ids(level):
                hit = self._text_with_material(material_id)
                if hit is not None:
                    self.level_protos[level] = Prototype(fast_copy(hit[1]), fast_copy(hit[2]), hit[0])
                    break
        main = self.level_protos.get("01")
        if main is None:
            return found
        return [main] + [p for p in found if p.track is not main.track]

    def _nested_text(self, material_id):
        """A text material inside a compound clip's draft, by id."""
        for holder in self.tl.materials.get("drafts") or []:
            draft = holder.get("draft") if isinstance(holder, dict) else None
            materials = draft.get("materials") if isinstance(draft, dict) else None
            for material in (materials or {}).get("texts") or [] if isinstance(materials, dict) else []:
                if isinstance(material, dict) and material.get("id") == material_id:
                    return material
        return None

    def _title_slots(self):
        """(slot, segment, material) of every title slot of the configuration found in the draft;
        the segment is None for a title inside a compound clip."""
        found = []
        for slot in self.texts.title_slots:
            material_id = slot.get("material_id")
            hit = self._text_with_material(material_id) if isinstance(material_id, str) else None
            if hit is not None:
                found.append((slot, hit[1], hit[2]))
                continue
            nested = self._nested_text(material_id) if isinstance(material_id, str) else None
            if nested is not None:
                found.append((slot, None, nested))
                continue
            start = slot.get("start_ms")
            if not isinstance(material_id, str) and isinstance(start, int):
                # A configuration without its assembly file names its slots by time only.
                taken = set(id(m) for _, _, m in found)
                hit = next(((t, seg, m) for t, seg, m in self._template_texts() if m.get("type") != "subtitle"
                            and id(m) not in taken and abs(segment_target(seg)[0] - start * 1000) <= 100000), None)
                if hit is not None:
                    found.append((slot, hit[1], hit[2]))
        return found

    def _clear_template_texts(self, keep):
        for track in self.tl.tracks_of("text"):
            self.tl.remove_segments(track, lambda s: id(s) in keep or
                                    self.tl.bucket_of(s.get("material_id")) != "texts")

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
        styler = SubtitleStyler(self, plan, main_proto)
        for number, entry in enumerate(subtitles, 1):
            if not isinstance(entry, dict):
                continue
            text = _text_of(entry)
            start, end = _span_ms(entry)
            if not text or start is None or end is None or end <= start:
                continue
            label = entry.get("index") if isinstance(entry.get("index"), int) else number
            placed = styler.place(entry, label, text, start, end, main_track)
            if placed is not None:
                self.counts["subtitles"] += 1
                self.talk_end = max(self.talk_end, end)
                if main_track is None:
                    main_track = next(t for t in self.tl.tracks if placed in (t.get("segments") or []))
            secondary = entry.get("secondary_text")
            if isinstance(secondary, str) and secondary.strip():
                if second_track is None:
                    second_track = self.tl.add_track("text", after=main_track)
                c.add_text(secondary.strip(), start, end - start, proto=second_proto, track=second_track)

    def _titles(self, plan, slots):
        texts = _plan_titles(plan)
        if not texts:
            return
        filled = 0
        if slots:
            indexed = [t for t in plan.get("titles") or [] if isinstance(t, dict) and isinstance(t.get("index"), int)]
            by_index = {t["index"]: t["text"].strip() for t in indexed if isinstance(t.get("text"), str)
                        and t["text"].strip()}
            slot_indexes = [slot.get("index") for slot, _, _ in slots]
            if by_index and all(i in slot_indexes for i in by_index):
                chosen = [by_index.get(i) for i in slot_indexes]
            else:
                # The lines of one title fill the slots in order; the last slot takes what is left.
                chosen = texts[:len(slots) - 1] + ["\n".join(texts[len(slots) - 1:])]
                chosen += [None] * (len(slots) - len(chosen))
                if len(texts) > len(slots):
                    self.c.warnings.append("模板只有 {} 个标题位置，标题的最后 {} 行已并入最后一个标题位置。".format(
                        len(slots), len(texts) - len(slots) + 1))
            for (slot, segment, material), text in zip(slots, chosen):
                if text:
                    set_text_content(material, text)
                    filled += 1
                elif segment is not None:
                    # A slot the plan leaves empty keeps no sample text of the template.
                    for track in self.tl.tracks_of("text"):
                        self.tl.remove_segments(track, lambda s: s is not segment)
            self.counts["titles"] += filled
            return
        # A template without a title slot: the title gets a text of its own at the start.
        text = "\n".join(texts)
        segment = self.c.add_text(text, 0, OWN_TITLE_US, track=self.tl.add_track("text"), text_type="text")
        if segment is not None:
            segment["clip"]["transform"]["y"] = 0.62
            self.counts["titles"] += 1
            self.c.warnings.append("模板没有标题位置，标题「{}」已放在草稿开头的单独文字中。".format(
                text.replace("\n", " ")))


class SubtitleStyler(object):
    """Places one subtitle line in the style its level and the user's choices ask for: level 03 in
    the chosen key-subtitle preset's styles, level 02 in the template's level-02 group (else the
    whole line in the highlight style), and the highlight words of levels 01 and 02 in the
    highlight style. What cannot be applied is named in the warnings."""

    def __init__(self, filler, plan, main_proto):
        self.f = filler
        self.c = filler.c
        self.main = main_proto
        favorite = plan.get("favorite_selection")
        chosen = favorite.get("selected_for_03") if isinstance(favorite, dict) else None
        self.default_preset = chosen if isinstance(chosen, dict) else None
        self._presets = {}

    def warn(self, text):
        self.c.warnings.append(text)

    def place(self, entry, label, text, start, end, track):
        level = entry.get("style_level") if entry.get("style_level") in ("01", "02", "03") else "01"
        if level == "03":
            placed = self._place_preset(entry, label, text, start, end, track)
            if placed is not None:
                return placed
            level = "01"
        proto = self.main
        whole = False
        if level == "02":
            proto = self.f.level_protos.get("02")
            whole = proto is None
            proto = proto or self.main
        segment = self.c.add_text(text, start, end - start, proto=proto,
                                  track=proto.track if proto is not None and proto is not self.main else track)
        if segment is None:
            return None
        material = self.c.tl.material(segment.get("material_id"))
        style = self.f.texts.highlight_style_of(proto.material.get("id")) if proto is not None else None
        if whole and not apply_highlight(material, [(0, utf16_len(text))], style):
            self.warn("第 {} 句字幕的 02 强调样式未应用：模板的字幕文字不支持局部样式。".format(label))
        self._highlight_words(entry, label, text, material, style)
        return segment

    def _highlight_words(self, entry, label, text, material, style):
        field, range_field = self.f.texts.highlight_fields
        if field is None:
            if entry.get("highlight_terms") or entry.get("highlight_ranges"):
                self.warn("第 {} 句字幕的重点词未应用：模板没有开启字幕重点词。".format(label))
            return
        terms = _highlight_terms(entry, text, field, range_field)
        if not terms:
            return
        spans, missing = term_spans(text, terms)
        if missing:
            self.warn("第 {} 句字幕的重点词「{}」不在字幕文字中，未应用。".format(label, "、".join(missing)))
        if spans and not apply_highlight(material, spans, style):
            found = [t for t in terms if t not in missing]
            self.warn("第 {} 句字幕的重点词「{}」未应用：模板的字幕文字不支持局部样式。".format(label, "、".join(found)))

    def _preset_texts(self, preset):
        key = preset.get("preset_id") or preset.get("preset_path") or preset.get("name")
        key = key if isinstance(key, str) else repr(key)
        if key not in self._presets:
            try:
                self._presets[key] = load_preset_texts(preset)
            except EngineError as exc:
                self._presets[key] = exc.message
        return self._presets[key]

    def _place_preset(self, entry, label, text, start, end, track):
        match = entry.get("preset_match")
        preset = match.get("preset") if isinstance(match, dict) and isinstance(match.get("preset"), dict) \
            else self.default_preset
        if preset is None:
            self.warn("第 {} 句字幕是 03 重点字幕，但没有选定重点字幕预设，已用模板字幕样式。".format(label))
            return None
        slots = self._preset_texts(preset)
        name = preset.get("name") or preset.get("preset_id") or "未命名预设"
        if isinstance(slots, str):
            self.warn("第 {} 句字幕的重点字幕预设「{}」无法使用（{}），已用模板字幕样式。".format(label, name, slots))
            return None
        lines = [l.strip() for l in entry.get("lines") or [] if isinstance(l, str) and l.strip()] \
            if isinstance(entry.get("lines"), list) else []
        lines = lines or [text]
        # One line per text slot of the preset, the last slot taking what is left; slots the line
        # has no piece for stay out of the draft, so no empty text is ever written.
        pieces = lines[:len(slots) - 1]
        if lines[len(slots) - 1:]:
            pieces.append(join_as_spelled(lines[len(slots) - 1:], text))
        first = None
        for piece, slot in zip(pieces, slots):
            segment = self.c.add_text(piece, start, end - start, proto=self.main, track=track)
            if segment is None:
                continue
            material = self.c.tl.material(segment.get("material_id"))
            own_id, own_type = material.get("id"), material.get("type")
            material.clear()
            material.update(fast_copy(slot.material))
            material["id"], material["type"] = own_id, own_type
            set_text_content(material, piece)
            if slot.clip is not None:
                segment["clip"] = fast_copy(slot.clip)
            first = first or segment
        return first


def join_as_spelled(pieces, text):
    """The pieces of a text joined with what the text has between them (a space in a spaced
    language, nothing in Chinese); pieces the text does not hold in order are joined by a space
    between two letters or digits, else by nothing."""
    out = pieces[0]
    at = text.find(pieces[0])
    at = at + len(pieces[0]) if at >= 0 else -1
    for piece in pieces[1:]:
        found = text.find(piece, at) if at >= 0 else -1
        if found >= 0:
            between = text[at:found]
            separator = between if not between.strip() else (" " if any(c.isspace() for c in between) else "")
            at = found + len(piece)
        else:
            spaced = out[-1:].isalnum() and piece[:1].isalnum() and (out[-1:] + piece[:1]).isascii()
            separator = " " if spaced else ""
            at = -1
        out += separator + piece
    return out


def _highlight_terms(entry, text, field, range_field):
    """The highlight words of a subtitle: its terms, else the texts of its ranges (else the part of
    the text they span, in UTF-16 units); trimmed, each once, never the whole text; at most three."""
    raw = []
    terms = entry.get(field)
    if isinstance(terms, list) and terms:
        raw = [t for t in terms if isinstance(t, str)]
    elif isinstance(entry.get(range_field), list):
        encoded = text.encode("utf-16-le")
        for item in entry[range_field]:
            if not isinstance(item, dict):
                continue
            if isinstance(item.get("text"), str):
                raw.append(item["text"])
            elif isinstance(item.get("start"), int) and isinstance(item.get("end"), int):
                raw.append(encoded[2 * max(0, item["start"]):2 * max(0, item["end"])].decode("utf-16-le", "ignore"))
    out = []
    for term in raw:
        term = term.strip()
        if term and term != text.strip() and term not in out:
            out.append(term)
    return out[:3]


def _plan_titles(plan):
    """The plan's title texts: `titles` in index order, else the lines of `title`, else its text."""
    titles = plan.get("titles")
    if isinstance(titles, list):
        ordered = sorted((t for t in titles if isinstance(t, dict) and isinstance(t.get("text"), str)),
                         key=lambda t: t.get("index", 0) if isinstance(t.get("index"), int) else 0)
        texts = [t["text"].strip() for t in ordered if t["text"].strip()]
        if texts:
            return texts
    title = plan.get("title")
    if isinstance(title, dict):
        lines = [l.strip() for l in title.get("lines") or [] if isinstance(l, str) and l.strip()] \
            if isinstance(title.get("lines"), list) else []
        if lines:
            return lines
        if isinstance(title.get("text"), str) and title["text"].strip():
            return [title["text"].strip()]
    elif isinstance(title, str) and title.strip():
        return [title.strip()]
    return []
