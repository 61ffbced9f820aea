"""Template-designer drafts: a layout document of timed layers on our base draft.

The document (written by the agent) is an object with, all optional:
`draft_name`; `canvas` {width, height}; `duration_ms`; `task_dir`, against which
relative paths resolve; `source_image_path` or `cover_path`, a picture behind the
whole draft; `audio_path` or `source_audio_path`, the sound; `layers` (or
`elements`), each {type: video|image|text|audio, file_path, text, start_ms,
end_ms or duration_ms, source_start_ms, x, y, scale, rotation, alpha}; and
`subtitles`, as in a video-template plan.
"""

from tarvo_draft_engine.compose import to_us_from_ms
from tarvo_draft_engine.errors import EngineError
from tarvo_draft_engine.video import VideoFiller, _file_of, _span_ms, _text_of

DEFAULT_DURATION_US = 5000000


def _number(value, default):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else default


def _place_clip(segment, layer):
    clip = segment.get("clip")
    if not isinstance(clip, dict):
        return
    clip.setdefault("transform", {})
    clip["transform"]["x"] = _number(layer.get("x"), clip["transform"].get("x", 0.0))
    clip["transform"]["y"] = _number(layer.get("y"), clip["transform"].get("y", 0.0))
    scale = _number(layer.get("scale"), None)
    if scale is not None and scale > 0:
        clip["scale"] = {"x": scale, "y": scale}
    clip["rotation"] = _number(layer.get("rotation"), clip.get("rotation", 0.0))
    alpha = _number(layer.get("alpha"), None)
    if alpha is not None:
        clip["alpha"] = min(max(alpha, 0.0), 1.0)


def _layers(design):
    layers = design.get("layers", design.get("elements"))
    if layers is None:
        return []
    if not isinstance(layers, list):
        raise EngineError("layout_design 的 layers 必须是数组。")
    return [l for l in layers if isinstance(l, dict)]


def design_duration(design, composer):
    explicit = to_us_from_ms(design.get("duration_ms"))
    if explicit:
        return explicit
    end = 0
    for layer in _layers(design):
        start, stop = _span_ms(layer)
        if start is not None and stop is not None:
            end = max(end, stop)
    for entry in design.get("subtitles") or []:
        if isinstance(entry, dict):
            start, stop = _span_ms(entry)
            end = max(end, stop or 0)
    audio = design.get("audio_path") or design.get("source_audio_path")
    if not end and isinstance(audio, str) and audio.strip():
        info = composer.prober.probe(composer.resolve(audio))
        end = info.duration_us or 0
    return end or DEFAULT_DURATION_US


def fill_design(design, composer, source):
    total = design_duration(design, composer)
    counts = {"layers": 0, "subtitles": 0, "audio": 0, "background": 0}
    background = design.get("source_image_path") or design.get("cover_path")
    tl = composer.tl
    if isinstance(background, str) and background.strip():
        main = (tl.tracks_of("video") or [None])[0] or tl.add_track("video")
        if composer.add_media(background, 0, total, track=main) is not None:
            counts["background"] += 1
    for layer in _layers(design):
        kind = str(layer.get("type") or "").lower()
        start, end = _span_ms(layer)
        start = start or 0
        end = end if end is not None and end > start else total
        if kind == "text":
            text = _text_of(layer)
            if not text:
                continue
            segment = composer.add_text(text, start, end - start, text_type="text")
        elif kind in ("video", "image", "photo", "audio"):
            file_path = _file_of(layer)
            if not file_path:
                raise EngineError("layout_design 的 {} 图层缺少 file_path。".format(kind))
            segment = composer.add_media(file_path, start, end - start,
                                         to_us_from_ms(layer.get("source_start_ms"), 0),
                                         kind="audio" if kind == "audio" else None)
        else:
            composer.warnings.append("未知图层类型，已跳过：{}".format(kind or "(空)"))
            continue
        if segment is not None:
            _place_clip(segment, layer)
            counts["layers"] += 1
    audio = design.get("audio_path") or design.get("source_audio_path")
    if isinstance(audio, str) and audio.strip():
        if composer.add_media(audio, 0, total, kind="audio") is not None:
            counts["audio"] += 1
    if isinstance(design.get("subtitles"), list):
        filler = VideoFiller(composer)
        filler._subtitles(design, composer.text_prototypes()[0])
        counts["subtitles"] = filler.counts["subtitles"]
    composer.trim_to(total)
    return counts
