"""What a video template's configuration says about its texts: which texts are its title slots, which
tracks hold its subtitle styles, how highlight words are written, and the text styles of a
key-subtitle preset. The client writes the configuration (`<slug>.template.json`) and, beside it, the
assembly file it names (`assembly_config_file`), which keeps the material ids of the slots."""

import json
import os

from .errors import EngineError
from .jsonio import fast_copy, read_json_file
from .markup import is_markup, material_markup_to_rich, plain_style, read_markup
from .template import find_template_draft_dir, find_timeline_file
from .timeline import display_path, draft_placeholder_suffix

# A highlight for a template whose subtitles offer no highlight style of their own: the line's own
# style in gold, the colour the preview page gives emphasised lines.
HIGHLIGHT_GOLD = [1.0, 0.8, 0.0]

# Used when the configuration has no `subtitle_highlight` key, as the client writes it then.
DEFAULT_HIGHLIGHT = {"enabled": True, "field": "highlight_terms", "range_field": "highlight_ranges"}


def _bare_name(text):
    """A file name beside the configuration, or None when it names another folder."""
    if not isinstance(text, str) or not text.strip():
        return None
    name = text.strip()
    if "/" in name or "\\" in name or name in (".", ".."):
        return None
    return name


def _read_object(path):
    try:
        value = read_json_file(path, os.path.basename(path))
    except EngineError:
        return None
    return value if isinstance(value, dict) else None


class TemplateTexts(object):
    """The text side of a template configuration; every member is empty when there is none."""

    def __init__(self, config=None, assembly=None):
        config = config if isinstance(config, dict) else {}
        assembly = assembly if isinstance(assembly, dict) else {}
        source = assembly if isinstance(assembly.get("title_slots"), list) else config
        slots = [s for s in source.get("title_slots") or [] if isinstance(s, dict) and s.get("enabled") is not False]
        self.title_slots = sorted(slots, key=lambda s: s.get("index") if isinstance(s.get("index"), int) else 0)
        groups = []
        for key in ("subtitle_style_groups", "excluded_subtitle_style_groups"):
            groups.extend(g for g in assembly.get(key) or [] if isinstance(g, dict))
        self.subtitle_groups = groups
        if "subtitle_highlight" in config:
            highlight = config.get("subtitle_highlight")
        else:
            highlight = assembly.get("subtitle_highlight", DEFAULT_HIGHLIGHT)
        self.highlight = highlight if isinstance(highlight, dict) and highlight.get("enabled") is not False else None

    @property
    def highlight_fields(self):
        """The subtitle keys that carry the highlight words and their ranges."""
        if self.highlight is None:
            return None, None
        field = self.highlight.get("field")
        range_field = self.highlight.get("range_field")
        return (field if isinstance(field, str) and field else "highlight_terms",
                range_field if isinstance(range_field, str) and range_field else "highlight_ranges")

    def group_material_ids(self, style_level):
        """The material ids of the sample lines of the subtitle group of that style level."""
        for group in self.subtitle_groups:
            if group.get("style_level") == style_level:
                return [v.get("material_id") for v in group.get("variants") or []
                        if isinstance(v, dict) and isinstance(v.get("material_id"), str)]
        return []

    def highlight_style_of(self, material_id):
        """The highlight style the analysis found on a sample line, without its range."""
        for group in self.subtitle_groups:
            for variant in group.get("variants") or []:
                if isinstance(variant, dict) and variant.get("material_id") == material_id:
                    style = variant.get("highlight_style")
                    return fast_copy(style) if isinstance(style, dict) else None
        return None


def load_template_texts(plan, config=None):
    """The template texts of the plan's `template_config_file` (or of the given configuration)."""
    path = plan.get("template_config_file")
    path = path.strip() if isinstance(path, str) else ""
    if config is None and path and os.path.isfile(path):
        config = _read_object(path)
    assembly = None
    name = _bare_name(config.get("assembly_config_file")) if isinstance(config, dict) else None
    if name and path:
        candidate = os.path.join(os.path.dirname(os.path.abspath(path)), name)
        if os.path.isfile(candidate):
            assembly = _read_object(candidate)
    return TemplateTexts(config, assembly)


def _content_of(material):
    content = material.get("content")
    if isinstance(content, str) and content.lstrip().startswith("{"):
        try:
            parsed = json.loads(content)
        except ValueError:
            return None
        return parsed if isinstance(parsed, dict) and isinstance(parsed.get("styles"), list) else None
    return None


def _utf16_offsets(text):
    offsets = [0]
    for ch in text:
        offsets.append(offsets[-1] + (2 if ord(ch) > 0xFFFF else 1))
    return offsets


def term_spans(text, terms):
    """(start, end) in UTF-16 units of the first place of every term in `text`, and the terms not found."""
    offsets = _utf16_offsets(text)
    spans, missing = [], []
    for term in terms:
        at = text.find(term)
        if at < 0:
            missing.append(term)
        else:
            spans.append((offsets[at], offsets[at + len(term)]))
    return sorted(spans), missing


def derived_highlight(style):
    """The line's own style with a gold fill, for templates without a highlight style."""
    run = {k: fast_copy(v) for k, v in style.items() if k != "range"}
    fill = run.get("fill") if isinstance(run.get("fill"), dict) else {"alpha": 1.0}
    content = fill.get("content") if isinstance(fill.get("content"), dict) else {}
    solid = content.get("solid") if isinstance(content.get("solid"), dict) else {"alpha": 1.0}
    solid["color"] = list(HIGHLIGHT_GOLD)
    content["solid"] = solid
    content["render_type"] = "solid"
    fill["content"] = content
    run["fill"] = fill
    return run


def apply_highlight(material, spans, highlight=None):
    """Gives the parts of a rich text under `spans` the highlight style (the template's, else the
    run's own in gold); the rest keeps its style. Returns False when the text has no style runs."""
    parsed = _content_of(material)
    if parsed is None:
        return False
    runs = sorted((s for s in parsed["styles"] if isinstance(s, dict) and isinstance(s.get("range"), list)
                   and len(s["range"]) == 2), key=lambda s: s["range"][0])
    if not runs:
        return False
    cuts = set()
    for run in runs:
        cuts.update(run["range"])
    for start, end in spans:
        cuts.update((start, end))
    cuts = sorted(cuts)
    out = []
    for a, b in zip(cuts, cuts[1:]):
        run = next((r for r in runs if r["range"][0] <= a and b <= r["range"][1]), None)
        if run is None or a >= b:
            continue
        piece = fast_copy(run)
        if any(s <= a and b <= e for s, e in spans):
            overlay = fast_copy(highlight) if highlight else derived_highlight(run)
            overlay.pop("range", None)
            piece.update(overlay)
        piece["range"] = [a, b]
        out.append(piece)
    parsed["styles"] = out
    material["content"] = json.dumps(parsed, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    return True


def _rooted(value, draft_dir):
    """A path inside the preset's draft, written as the editor's placeholder, made absolute: the
    new draft lies elsewhere."""
    own = draft_placeholder_suffix(value) if isinstance(value, str) else None
    if own is not None:
        return display_path(os.path.join(draft_dir, *own.split("/")))
    return value


class PresetText(object):
    __slots__ = ("material", "clip")

    def __init__(self, material, clip):
        self.material = material
        self.clip = clip


def _text_holder(material):
    """The string that holds a text material's text, as every reader of a draft takes it: its
    `content` string; without a `content`, a `text` member (drafts written by other tools); else
    its `translate_original_text` or `name`, trimmed. The empty text when that is no string."""
    if isinstance(material.get("content"), str):
        holder = material["content"]
    elif "content" not in material and "text" in material:
        holder = material.get("text")
    else:
        holder = material.get("translate_original_text", material.get("name"))
        holder = holder.strip() if isinstance(holder, str) else ""
    return holder if isinstance(holder, str) else ""


def _shown_text(holder):
    """The text a text holder shows, as the preset analysis counts its slots."""
    if holder.strip().startswith("{"):
        try:
            parsed = json.loads(holder)
        except ValueError:
            parsed = None
        if isinstance(parsed, dict) and isinstance(parsed.get("text"), str):
            return parsed["text"]
    return read_markup(holder, plain_style())[0] if is_markup(holder) else holder


def _preset_slots(draft):
    """(material, clip) of every text slot of a preset draft, in the analysis's order: by start,
    track and segment within a draft, the texts of nested drafts after those of their holder."""
    found = []
    stack = [draft]
    seen = set()
    while stack:
        current = stack.pop(0)
        if not isinstance(current, dict) or id(current) in seen:
            continue
        seen.add(id(current))
        materials = current.get("materials")
        if not isinstance(materials, dict):
            continue
        texts = {m.get("id"): m for m in materials.get("texts") or [] if isinstance(m, dict)}
        own = []
        for t, track in enumerate(current.get("tracks") or []):
            if not isinstance(track, dict) or str(track.get("type") or "").lower() != "text":
                continue
            for s, segment in enumerate(track.get("segments") or []):
                material = texts.get(segment.get("material_id")) if isinstance(segment, dict) else None
                if material is None or not _shown_text(_text_holder(material)).strip():
                    continue
                start = (segment.get("target_timerange") or {}).get("start", 0)
                start = int(start / 1000.0 + 0.5) if isinstance(start, int) and start > 0 else 0
                own.append((start, t, s, material, segment.get("clip")))
        own.sort(key=lambda f: f[:3])
        found.extend((material, clip) for _, _, _, material, clip in own)
        nested = [n.get("draft") for n in materials.get("drafts") or [] if isinstance(n, dict)]
        # Depth first, in order: a nested draft's own nested drafts come before its next sibling.
        stack[0:0] = [n for n in nested if isinstance(n, dict)]
    return found


def load_preset_texts(preset):
    """The text slots of a key-subtitle preset, in the order its analysis counts them, each as the
    text material (its font paths made absolute) and the placement of its segment. A slot's text
    may be rich text, early markup (read into rich text with the markup's look) or bare text
    (its look in the material's own fields). Raises EngineError."""
    path = preset.get("preset_path") if isinstance(preset, dict) else None
    if not isinstance(path, str) or not path.strip() or not os.path.isdir(path.strip()):
        raise EngineError("预设目录不存在：{}".format(path if isinstance(path, str) else ""))
    draft_dir = find_template_draft_dir(path.strip())
    if draft_dir is None:
        raise EngineError("预设中没有草稿：{}".format(path.strip()))
    draft = _read_object(find_timeline_file(draft_dir))
    if draft is None:
        raise EngineError("预设草稿无法读取：{}".format(draft_dir))
    found = _preset_slots(draft)
    if not found:
        raise EngineError("预设中没有可用的文字：{}".format(path.strip()))
    out = []
    for material, clip in found:
        copy = fast_copy(material)
        copy["content"] = _text_holder(material)
        copy["font_path"] = _rooted(copy.get("font_path"), draft_dir)
        if is_markup(copy["content"]) and _content_of(copy) is None:
            copy["content"] = json.dumps(material_markup_to_rich(copy), ensure_ascii=False, separators=(",", ":"),
                                         sort_keys=True)
        parsed = _content_of(copy)
        if parsed is not None:
            for run in parsed["styles"]:
                font = run.get("font") if isinstance(run, dict) else None
                if isinstance(font, dict):
                    font["path"] = _rooted(font.get("path"), draft_dir)
            copy["content"] = json.dumps(parsed, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
        out.append(PresetText(copy, fast_copy(clip) if isinstance(clip, dict) else None))
    return out
