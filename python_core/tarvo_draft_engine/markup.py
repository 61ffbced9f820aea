"""Early-schema text markup, as CapCut 2.x and early JianyingPro drafts keep a styled text:

    <font id="" path="C:/…/a.ttf"><color=(1,1,1,1)><size=8.0>[13:00]</size></color></font>
    <outline color=(0,0,0,1) width=0.08><size=15>…</size></outline>

Tags nest in any order; the shown text of each run sits in one pair of square brackets, and a
written backslash-n is a line break. We read such a text into the rich text newer drafts keep:
the shown text without tags or brackets, and one style run per run of the markup with its fill
colour, size, font and outline."""

from . import base_draft


def _opens_tag(text, at):
    if at + 1 >= len(text):
        return False
    c = text[at + 1]
    return c == "/" or ("a" <= c <= "z") or ("A" <= c <= "Z")


def is_markup(text):
    """A text that holds a tag of the markup: "<", a letter or "/", …, ">" ("a < b" is plain)."""
    if not isinstance(text, str):
        return False
    at = text.find("<")
    while at >= 0:
        if _opens_tag(text, at) and text.find(">", at + 2) >= 0:
            return True
        at = text.find("<", at + 1)
    return False


def _numbers(value):
    """The numbers of "(r,g,b,a)" ("(1.000000, 0.5, 0, 1)" too), or None."""
    value = value.strip()
    if not (value.startswith("(") and value.endswith(")")):
        return None
    try:
        numbers = [float(v) for v in value[1:-1].split(",")]
    except ValueError:
        return None
    return numbers if len(numbers) in (3, 4) else None


def _attributes(body):
    """The name and the attributes of one opening tag's body ("outline color=(0,0,0,1) width=0.08",
    "size=15", 'font id="" path="C:/a b/c.ttf"'). A value runs to its closing quote, to its ")" or to
    the next blank; an unquoted `path` runs to the end of the tag, as its folders may hold blanks."""
    name_end = 0
    while name_end < len(body) and (body[name_end].isalnum() or body[name_end] == "_"):
        name_end += 1
    name = body[:name_end]
    attributes = {}
    rest = body[name_end:]
    if rest.startswith("="):
        # "<size=15>", "<color=(1,1,1,1)>": the tag's own value.
        attributes[name] = rest[1:].strip().strip('"')
        return name, attributes
    at = 0
    while at < len(rest):
        while at < len(rest) and rest[at] in " \t":
            at += 1
        equals = rest.find("=", at)
        if equals < 0:
            break
        key = rest[at:equals].strip()
        at = equals + 1
        if at < len(rest) and rest[at] == '"':
            close = rest.find('"', at + 1)
            close = len(rest) if close < 0 else close
            value, at = rest[at + 1:close], close + 1
        elif at < len(rest) and rest[at] == "(":
            close = rest.find(")", at)
            close = len(rest) - 1 if close < 0 else close
            value, at = rest[at:close + 1], close + 1
        elif key == "path":
            value, at = rest[at:].strip(), len(rest)
        else:
            space = rest.find(" ", at)
            space = len(rest) if space < 0 else space
            value, at = rest[at:space], space
        attributes[key] = value
    return name, attributes


def _solid(numbers):
    alpha = numbers[3] if len(numbers) == 4 else 1.0
    return {"alpha": alpha, "content": {"render_type": "solid", "solid": {"alpha": alpha,
                                                                          "color": numbers[:3]}}}


def plain_style(font_size=8.0, font_path=""):
    """The look of a text no tag styles: white, no outline, the material's own font and size."""
    run = base_draft.text_style(font_size)
    run["font"]["path"] = font_path
    run["strokes"] = []
    return run


def _style_of(stack, base):
    """One style run for the tags open around a run: the innermost tag of each kind wins."""
    run = dict(base)
    for name, attributes in stack:
        lowered = name.lower()
        if lowered == "color":
            numbers = _numbers(attributes.get("color", ""))
            if numbers:
                run["fill"] = _solid(numbers)
        elif lowered == "size":
            try:
                run["size"] = float(attributes.get("size", ""))
            except ValueError:
                pass
        elif lowered == "font":
            run["font"] = {"id": attributes.get("id", ""), "path": attributes.get("path", "")}
        elif lowered == "outline":
            numbers = _numbers(attributes.get("color", ""))
            stroke = _solid(numbers or [0.0, 0.0, 0.0, 1.0])
            try:
                stroke["width"] = float(attributes.get("width", ""))
            except ValueError:
                stroke["width"] = 0.08
            run["strokes"] = [stroke]
    return run


def _unbracketed(text):
    """A run's text without the one pair of square brackets that encloses it whole: "[13:00]" shows
    13:00, while "[a] and [b]" is two bracketed words and stays as written."""
    if len(text) < 2 or not text.startswith("[") or not text.endswith("]"):
        return text
    depth = 0
    for c in text[:-1]:
        depth += (c == "[") - (c == "]")
        if depth == 0:
            return text
    return text[1:-1]


def read_markup(raw, base):
    """(shown text, style runs without ranges, the UTF-16 length of each run's text) of a markup
    text; `base` is the look of what no tag styles. Every `<…>` is a tag and a stray ">" is
    dropped; the shown text is trimmed."""
    stack = []
    runs = []  # [text, style]
    pending = []

    def flush():
        if pending:
            text = _unbracketed("".join(pending))
            if text:
                runs.append([text, _style_of(stack, base)])
            del pending[:]

    i = 0
    while i < len(raw):
        c = raw[i]
        if c == "<":
            close = raw.find(">", i + 1)
            if close < 0:
                i += 1
                continue
            flush()
            body = raw[i + 1:close].strip()
            if body.startswith("/"):
                name = body[1:].strip().lower()
                for at in range(len(stack) - 1, -1, -1):
                    if stack[at][0].lower() == name:
                        del stack[at:]
                        break
            elif body:
                stack.append(_attributes(body))
            i = close + 1
            continue
        if c == ">":
            i += 1
            continue
        if c == "\\" and raw[i + 1:i + 2] == "n":
            pending.append("\n")
            i += 2
            continue
        pending.append(c)
        i += 1
    flush()
    # The shown text is trimmed as every reader of the markup trims it.
    while runs and not runs[0][0].lstrip():
        runs.pop(0)
    while runs and not runs[-1][0].rstrip():
        runs.pop()
    if runs:
        runs[0][0] = runs[0][0].lstrip()
        runs[-1][0] = runs[-1][0].rstrip()
    text = "".join(t for t, _ in runs)
    return text, [s for _, s in runs], [len(t.encode("utf-16-le")) // 2 for t, _ in runs]


def markup_to_rich(raw, font_size=8.0, font_path=""):
    """The rich-text document ({"styles", "text"}) that shows what a markup text shows; what no tag
    styles keeps the material's own font and size."""
    base = plain_style(font_size, font_path)
    text, styles, lengths = read_markup(raw, base)
    if not styles:
        base["range"] = [0, 0]
        return {"styles": [base], "text": text}
    cursor = 0
    for style, length in zip(styles, lengths):
        style["range"] = [cursor, cursor + length]
        cursor += length
    return {"styles": styles, "text": text}


def font_size_of(material):
    """A text material's own font size, 8.0 when it names none."""
    size = material.get("font_size")
    return float(size) if isinstance(size, (int, float)) and not isinstance(size, bool) and size > 0 else 8.0


def material_markup_to_rich(material):
    """The rich text of a text material whose `content` is markup; what no tag styles keeps the
    material's own `font_size` and `font_path`."""
    font_path = material.get("font_path") if isinstance(material.get("font_path"), str) else ""
    return markup_to_rich(material["content"], font_size_of(material), font_path)
