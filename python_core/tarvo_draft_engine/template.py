"""Finding a template's own draft and the files it links to."""

import os

from . import base_draft
from .errors import EngineError
from .jsonio import read_json_file
from .timeline import display_path, draft_placeholder_suffix

TIMELINE_NAMES = ("draft_content.json", "draft_info.json")
RELINK_BUCKETS = ("videos", "audios")
MANIFEST_NAME = "draft_template_manifest.json"


class TemplateSource(object):
    """The draft a new draft starts from, and what else of its folder is carried over."""

    def __init__(self, draft, draft_dir=None, template_dir=None, resource_roots=(), label="TarvoDrafts"):
        self.draft = draft
        self.draft_dir = draft_dir
        self.template_dir = template_dir
        self.resource_roots = [r for r in resource_roots if r]
        self.label = label
        self.original_bytes = None
        self.mirrors = ()
        self.timelines_layout = False
        self.cover = None
        self.meta_base = None
        self.slug = os.path.basename(os.path.normpath(template_dir)) if template_dir else ""

    @property
    def is_builtin(self):
        return self.draft_dir is None


def find_timeline_file(folder):
    for name in TIMELINE_NAMES:
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def _load_folder(draft_dir, template_dir, resource_roots, label):
    path = find_timeline_file(draft_dir)
    if path is None:
        raise EngineError("模板草稿不存在：{} 中没有 draft_content.json".format(draft_dir))
    with open(path, "rb") as handle:
        original = handle.read()
    draft = read_json_file(path, "模板 " + os.path.basename(path))
    if not isinstance(draft, dict):
        raise EngineError("模板草稿必须是 JSON 对象：{}".format(path))
    source = TemplateSource(draft, draft_dir, template_dir, resource_roots, label)
    source.original_bytes = original
    # Newer editor builds read these mirrors; a template that has them gets them back, in step.
    source.mirrors = tuple(n for n in ("draft_info.json",) if os.path.isfile(os.path.join(draft_dir, n)))
    source.timelines_layout = os.path.isfile(os.path.join(draft_dir, "Timelines", "project.json"))
    for folder in (draft_dir, template_dir):
        cover = os.path.join(folder, "draft_cover.jpg") if folder else None
        if cover and os.path.isfile(cover):
            with open(cover, "rb") as handle:
                source.cover = handle.read()
            break
    meta_path = os.path.join(draft_dir, "draft_meta_info.json")
    if os.path.isfile(meta_path):
        try:
            meta = read_json_file(meta_path)
            source.meta_base = meta if isinstance(meta, dict) else None
        except EngineError:
            source.meta_base = None
    return source


def _slug_of(folder):
    return os.path.basename(os.path.normpath(folder))


def find_template_draft_dir(template_dir):
    """The folder holding a template's own timeline: <template_dir>/preset_draft, else the copy's
    <template_dir>/<slug>/preset_draft (where the client's imports and its template cache put it;
    the slug is the folder's own name), else the template folder itself. None when none holds one.
    The client finds the draft by the same rule (templates/library_paths)."""
    candidates = (os.path.join(template_dir, "preset_draft"),
                  os.path.join(template_dir, _slug_of(template_dir), "preset_draft"), template_dir)
    for candidate in candidates:
        if find_timeline_file(candidate):
            return candidate
    return None


def find_template_manifest(template_dir):
    """A replica's draft_template_manifest.json: in the template folder, else in its copy."""
    for folder in (template_dir, os.path.join(template_dir, _slug_of(template_dir))):
        candidate = os.path.join(folder, MANIFEST_NAME)
        if os.path.isfile(candidate):
            return candidate
    return None


def template_resource_roots(template_dir, draft_dir):
    """Where a template's Resources may lie: the template folder, its copy (the imports copy the
    preset's resources there), the folder holding preset_draft, and the draft folder itself."""
    roots = [template_dir, os.path.join(template_dir, _slug_of(template_dir))]
    if draft_dir and _slug_of(draft_dir) == "preset_draft":
        roots.append(os.path.dirname(draft_dir))
    if draft_dir:
        roots.append(draft_dir)
    found = []
    for root in roots:
        if root and os.path.isdir(root) and root not in found:
            found.append(root)
    return found


def _inner_relative(text):
    """A manifest's relative path as parts, or None when it is blank or could leave its folder."""
    if not isinstance(text, str) or not text.strip():
        return None
    parts = [p for p in text.strip().replace("\\", "/").split("/") if p]
    if not parts or text.strip().startswith("/") or ":" in parts[0] or ".." in parts:
        return None
    return parts


def load_from_manifest(manifest_path):
    manifest = read_json_file(manifest_path, MANIFEST_NAME)
    if not isinstance(manifest, dict):
        raise EngineError("draft_template_manifest.json 必须是 JSON 对象。")
    manifest_dir = os.path.dirname(os.path.abspath(manifest_path))
    # A manifest in the copy (<template>/<slug>/) belongs to the template folder above it.
    parent = os.path.dirname(manifest_dir)
    template_dir = parent if _slug_of(manifest_dir) == _slug_of(parent) else manifest_dir
    source = manifest.get("source") if isinstance(manifest.get("source"), dict) else {}
    relative = _inner_relative(source.get("draft_content"))
    draft_dir = None
    if relative:
        for base in (manifest_dir, template_dir):
            if os.path.isfile(os.path.join(base, *relative)):
                draft_dir = os.path.dirname(os.path.join(base, *relative))
                break
    if draft_dir is None:
        draft_dir = find_template_draft_dir(template_dir) or os.path.join(template_dir, "preset_draft")
    # The client writes the package as `resource_package`; `package` is the older name.
    package = manifest.get("resource_package")
    if not isinstance(package, dict):
        package = manifest.get("package") if isinstance(manifest.get("package"), dict) else {}
    base_dir = _inner_relative(package.get("base_dir"))
    roots = [os.path.join(manifest_dir, *base_dir)] if base_dir else []
    roots.extend(r for r in template_resource_roots(template_dir, draft_dir) if r not in roots)
    return _load_folder(draft_dir, template_dir, roots, "manifest")


def load_template_dir(template_dir):
    template_dir = os.path.abspath(template_dir)
    draft_dir = find_template_draft_dir(template_dir) or template_dir
    return _load_folder(draft_dir, template_dir, template_resource_roots(template_dir, draft_dir), "template")


def load_base(base_draft_dir, width=None, height=None):
    """Our base draft: the first draft of the base drafts folder, else the built-in one; a
    given canvas size replaces the base draft's."""
    found = None
    if isinstance(base_draft_dir, str) and base_draft_dir.strip() and os.path.isdir(base_draft_dir.strip()):
        folder = base_draft_dir.strip()
        candidates = [folder] + [os.path.join(folder, n) for n in sorted(os.listdir(folder))]
        for candidate in candidates:
            if os.path.isdir(candidate) and find_timeline_file(candidate):
                found = _load_folder(candidate, candidate, [candidate], "TarvoDrafts")
                break
    if found is None:
        return TemplateSource(base_draft.blank_timeline(width or 1080, height or 1920))
    if width and height:
        canvas = found.draft.get("canvas_config")
        canvas = canvas if isinstance(canvas, dict) else {"ratio": "original"}
        canvas.update({"width": width, "height": height})
        found.draft["canvas_config"] = canvas
    return found


class Relinker(object):
    """Points the template's media at files that exist on this machine: the copy in the template's
    Resources first, then the original path; what cannot be found is reported."""

    def __init__(self, source):
        self.source = source
        self._by_name = None

    def _names(self):
        if self._by_name is None:
            found = {}
            for root in self.source.resource_roots:
                resources = os.path.join(root, "Resources")
                for base in (resources,):
                    if not os.path.isdir(base):
                        continue
                    for current, dirs, files in os.walk(base):
                        dirs.sort()
                        for name in sorted(files):
                            found.setdefault(name.lower(), os.path.join(current, name))
            self._by_name = found
        return self._by_name

    def locate(self, path):
        text = path.replace("\\", "/")
        own = draft_placeholder_suffix(text)
        if own is not None and self.source.draft_dir:
            candidate = os.path.join(self.source.draft_dir, *own.split("/"))
            if os.path.isfile(candidate):
                return candidate
        lower = text.lower()
        cut = lower.rfind("resources/")
        if cut >= 0:
            tail = text[cut + len("resources/"):].split("/")
            for root in self.source.resource_roots:
                for candidate in (os.path.join(root, "Resources", *tail), os.path.join(root, *tail)):
                    if os.path.isfile(candidate):
                        return candidate
        if os.path.isabs(text) and os.path.isfile(text):
            return text
        if not os.path.isabs(text) and self.source.draft_dir and own is None:
            candidate = os.path.join(self.source.draft_dir, *text.split("/"))
            if os.path.isfile(candidate):
                return candidate
        name = text.rsplit("/", 1)[-1].lower()
        return self._names().get(name) if name else None

    def relink(self, draft, skip_ids=()):
        report = []
        if self.source.is_builtin:
            return report
        materials = draft.get("materials") if isinstance(draft.get("materials"), dict) else {}
        for bucket in RELINK_BUCKETS:
            for material in materials.get(bucket) or []:
                if not isinstance(material, dict) or material.get("id") in skip_ids:
                    continue
                path = material.get("path")
                if not isinstance(path, str) or not path.strip():
                    continue
                found = self.locate(path)
                entry = {"bucket": bucket, "material_id": material.get("id", ""), "original_path": path}
                if found is None:
                    entry.update({"path": path, "status": "missing_resource"})
                else:
                    new_path = display_path(found)
                    material["path"] = new_path
                    entry.update({"path": new_path, "status": "kept" if new_path == path else "relinked"})
                report.append(entry)
        return report
