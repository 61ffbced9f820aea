"""Writing a whole draft folder and registering it in the drafts root.

A draft is built in a staging folder beside its final place and renamed into
place only when every file is written, so the editor never lists half a
draft. An existing draft is replaced only when the caller allows it.
"""

import contextlib
import hashlib
import json
import os
import re
import shutil
import stat
import time

from . import base_draft
from .errors import EngineError
from .ids import local_material_id, new_guid
from .jsonio import dumps_app, write_bytes, write_bytes_atomic
from .timeline import PLACEHOLDER_PREFIX

ROOT_META = "root_meta_info.json"
TIMELINE_FILE = "draft_content.json"
MIRROR_FILE = "draft_info.json"

_BAD_NAME_CHARS = re.compile(r'[\\/:*?"<>|\x00-\x1f]')
# What DraftFolderWriter keeps beside a draft while it works, named by its process.
_LEFTOVER = re.compile(r"^\.(?P<name>.+)\.tarvo-(?P<kind>staging|old)-(?P<pid>[0-9]+)$")


def sanitize_draft_name(name, fallback="Tarvo草稿"):
    text = name if isinstance(name, str) else ""
    text = _BAD_NAME_CHARS.sub("_", text).strip().strip(".").strip()
    if text in ("", ".", ".."):
        text = fallback
    return text[:120]


def now_us():
    return int(time.time() * 1000000)


def _slash(path):
    return path.replace(os.sep, "/")


def _sep_style(path):
    """The drafts root as the editor records it: backslashes on Windows, slashes elsewhere."""
    return path.replace("/", "\\") if os.name == "nt" else path


def _drive(path):
    drive = os.path.splitdrive(path)[0]
    return drive if drive and drive.upper() != "C:" else ""


def lock_path(document):
    """The lock file of a store document: ".<name>.lock" beside it, the name the client's own
    writers lock too, so the engine and every client queue on one file for one document."""
    folder, name = os.path.split(document)
    return os.path.join(folder, "." + name + ".lock")


def _same_file(handle, path):
    try:
        return os.path.samestat(os.fstat(handle.fileno()), os.lstat(path))
    except FileNotFoundError:
        return False


@contextlib.contextmanager
def _locked(path):
    """An exclusive lock on a side file, so two engines never interleave the root index. The side
    file is removed while still held, so the user's drafts folder keeps no file of ours once no
    engine runs; a waiter that then gets the removed file locks the one made anew at the name
    instead, so two writers never hold the index at once. A link put in its place is refused
    rather than followed. On Windows an open file cannot be removed: there it stays."""
    flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    if os.name == "nt":
        flags |= os.O_BINARY
    while True:
        handle = os.fdopen(os.open(path, flags, 0o600), "r+b")
        if os.name == "nt":
            import msvcrt
            handle.seek(0)
            while True:
                try:
                    msvcrt.locking(handle.fileno(), msvcrt.LK_LOCK, 1)
                    break
                except OSError:
                    time.sleep(0.05)
            break
        import fcntl
        while True:
            try:
                fcntl.flock(handle.fileno(), fcntl.LOCK_EX)
                break
            except InterruptedError:
                continue
        if _same_file(handle, path):
            break
        handle.close()
    try:
        yield
    finally:
        if os.name == "nt":
            try:
                import msvcrt
                handle.seek(0)
                msvcrt.locking(handle.fileno(), msvcrt.LK_UNLCK, 1)
            except OSError:
                pass
        elif _same_file(handle, path):
            try:
                os.unlink(path)
            except OSError:
                pass
        handle.close()


def set_aside_broken(path):
    """Moves an unreadable document to "<name>.broken-<unix seconds>" (then "-2", "-3", ...), never
    over an earlier one set aside in the same second; returns where it went."""
    base = "{}.broken-{}".format(path, int(time.time()))
    aside = base
    number = 1
    while True:
        try:
            os.link(path, aside)  # fails where the name is taken, unlike a rename
            break
        except FileExistsError:
            number += 1
            aside = "{}-{}".format(base, number)
    os.unlink(path)
    return aside


class MediaEntry(object):
    """One media file of the draft, for the bin of draft_meta_info.json."""
    __slots__ = ("timeline_path", "meta_path", "source_path", "metetype", "duration_us", "width", "height")

    def __init__(self, timeline_path, meta_path, source_path, metetype, duration_us, width, height):
        self.timeline_path = timeline_path
        self.meta_path = meta_path
        self.source_path = source_path
        self.metetype = metetype
        self.duration_us = duration_us
        self.width = width
        self.height = height


def collect_media(draft):
    """Every media file the timeline (and its nested drafts) names, each once, and the bin id it
    gets; fills every such material's `local_material_id` with that id."""
    entries = {}
    stack = [draft]
    seen = set()
    while stack:
        current = stack.pop()
        if id(current) in seen or not isinstance(current, dict):
            continue
        seen.add(id(current))
        materials = current.get("materials")
        if not isinstance(materials, dict):
            continue
        for bucket in ("videos", "audios"):
            for material in materials.get(bucket) or []:
                if not isinstance(material, dict):
                    continue
                path = material.get("path")
                if not isinstance(path, str) or not path.strip():
                    continue
                kind = material.get("type")
                if bucket == "audios":
                    metetype = "music"
                elif kind == "photo":
                    metetype = "photo"
                elif kind == "video":
                    metetype = "video"
                else:
                    continue
                entry_id = local_material_id(path)
                material["local_material_id"] = entry_id
                if entry_id not in entries:
                    meta_path = path
                    if path.startswith(PLACEHOLDER_PREFIX):
                        meta_path = "." + path[len(PLACEHOLDER_PREFIX):]
                    duration = material.get("duration") if isinstance(material.get("duration"), int) else 0
                    entries[entry_id] = MediaEntry(path, meta_path, None, metetype, duration,
                                                   int(material.get("width") or 0),
                                                   int(material.get("height") or 0))
        for nested in materials.get("drafts") or []:
            if isinstance(nested, dict) and isinstance(nested.get("draft"), dict):
                stack.append(nested["draft"])
    return entries


def _process_runs(pid):
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # another user's process: it runs
    # An engine killed with its client is a zombie until init collects it; it has ended.
    try:
        with open("/proc/{}/stat".format(pid)) as stat:
            text = stat.read()
    except OSError:
        return True
    close = text.rfind(")")
    return close < 0 or close + 2 >= len(text) or text[close + 2] not in "ZX"


def sweep_leftovers(root):
    """Puts right what an engine killed half-way (with the client that ran it) left in the drafts
    root, before a new draft is claimed: its staging folder goes, and the empty folder that claimed
    the name with it, so a retry gets the same name instead of a second one beside a hole; a draft
    it had moved aside to replace it comes back. Only for engines that no longer run."""
    try:
        names = sorted(os.listdir(root))
    except OSError:
        return
    # Sorted, ".x.tarvo-old-N" comes before ".x.tarvo-staging-N": a moved-aside draft is back in
    # place before the staging's claim is looked at, so that claim is no longer empty.
    for entry in names:
        match = _LEFTOVER.match(entry)
        if match is None or _process_runs(int(match.group("pid"))):
            continue
        path = os.path.join(root, entry)
        if os.path.islink(path) or not os.path.isdir(path):
            continue
        final = os.path.join(root, match.group("name"))
        if match.group("kind") == "staging":
            shutil.rmtree(path, ignore_errors=True)
            try:
                os.rmdir(final)  # only an empty claim: a written draft is never empty
            except OSError:
                pass
        elif os.path.lexists(final):
            shutil.rmtree(path, ignore_errors=True)  # the replacement was already in place
        else:
            try:
                os.rename(path, final)
            except OSError:
                pass


RECEIPT_ENV = "TARVO_DRAFT_RECEIPT"


class DraftReceipt(object):
    """What a run tells its caller on disk, in the file the caller names in TARVO_DRAFT_RECEIPT
    (nothing without one). Once the name is claimed: {"draft_dir", "new_name"}; just before the
    draft is put in place, and again should the index add notes, "draft_id" and "result" (what
    the run prints) as well. A caller that lost the run (killed, or killed with it) reads there
    whether the draft is whole and registered: the draft folder's draft_meta_info.json and the
    root index then carry the receipt's draft_id. Each write replaces the file whole."""

    def __init__(self, path):
        self.path = path
        self.document = None

    @classmethod
    def from_environment(cls):
        return cls(os.environ.get(RECEIPT_ENV) or None)

    def claimed(self, writer):
        self.document = {"draft_dir": writer.final_dir, "new_name": writer.claimed_new_name()}
        self._write()

    def placing(self, draft_id, result):
        self.document["draft_id"] = draft_id
        self.document["result"] = result
        self._write()

    def _write(self):
        if self.path:
            write_bytes_atomic(self.path, json.dumps(self.document, ensure_ascii=False, sort_keys=True).encode("utf-8"))


class DraftFolderWriter(object):
    """Claims a draft name in the drafts root, fills a staging folder, then puts it in place."""

    def __init__(self, drafts_root, name, overwrite=False):
        if not os.path.isdir(drafts_root):
            raise EngineError("剪映草稿目录不存在：{}".format(drafts_root))
        self.root = os.path.abspath(drafts_root)
        self.overwrite = overwrite
        self.requested_name = sanitize_draft_name(name)
        self.name = None
        self.final_dir = None
        self.staging = None
        self._claimed = False

    def begin(self):
        sweep_leftovers(self.root)
        base = self.requested_name
        if self.overwrite:
            self.name = base
        else:
            number = 1
            while True:
                candidate = base if number == 1 else "{}_{}".format(base, number)
                target = os.path.join(self.root, candidate)
                try:
                    # mkdir is the claim: a second engine running at once takes the next name.
                    os.mkdir(target)
                    self._claimed = True
                    self.name = candidate
                    break
                except FileExistsError:
                    number += 1
                    if number > 10000:
                        raise EngineError("生成草稿失败：同名草稿过多：{}".format(base))
        self.final_dir = os.path.join(self.root, self.name)
        self.staging = os.path.join(self.root, ".{}.tarvo-staging-{}".format(self.name, os.getpid()))
        if os.path.lexists(self.staging):
            shutil.rmtree(self.staging, ignore_errors=True)
        os.mkdir(self.staging)
        return self.staging

    def claimed_new_name(self):
        """True when the draft's folder is one this run made (not one it overwrote)."""
        return self._claimed

    def abort(self):
        if self.staging and os.path.isdir(self.staging):
            shutil.rmtree(self.staging, ignore_errors=True)
        if self._claimed and self.final_dir:
            try:
                os.rmdir(self.final_dir)
            except OSError:
                pass

    def commit(self):
        if self._claimed:
            os.rmdir(self.final_dir)
            os.rename(self.staging, self.final_dir)
            return self.final_dir
        if os.path.lexists(self.final_dir):
            if not os.path.isdir(self.final_dir) or os.path.islink(self.final_dir):
                raise EngineError("覆盖草稿失败：目标不是草稿文件夹：{}".format(self.final_dir))
            old = os.path.join(self.root, ".{}.tarvo-old-{}".format(self.name, os.getpid()))
            os.rename(self.final_dir, old)
            try:
                os.rename(self.staging, self.final_dir)
            except OSError:
                os.rename(old, self.final_dir)
                raise
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(self.staging, self.final_dir)
        return self.final_dir


def _backup_name(data, when):
    stamp = time.strftime("%Y%m%d%H%M%S", time.localtime(when))
    return "{}_{}.save.bak".format(stamp, hashlib.md5(data).hexdigest())


def build_meta(meta_base, draft, final_dir, root, name, created_us, copied, timeline_size, cover_size):
    meta = base_draft.meta_info()
    if isinstance(meta_base, dict):
        meta.update({k: v for k, v in meta_base.items() if k not in meta})
    media = collect_media(draft)
    now_s = created_us // 1000000
    bin_entries = []
    media_bytes = 0
    for entry_id in sorted(media):
        entry = media[entry_id]
        file_on_disk = entry.source_path or entry.timeline_path
        if entry.timeline_path.startswith(PLACEHOLDER_PREFIX):
            file_on_disk = os.path.join(final_dir, entry.timeline_path[len(PLACEHOLDER_PREFIX):].lstrip("/"))
        try:
            stat = os.stat(file_on_disk)
            file_time = int(stat.st_mtime)
            media_bytes += stat.st_size
        except OSError:
            file_time = now_s
        full = {"duration": entry.duration_us, "start": 0} if entry.metetype in ("video", "music") \
            else {"duration": -1, "start": -1}
        bin_entries.append({
            "create_time": file_time, "duration": entry.duration_us,
            "extra_info": entry.meta_path.replace("\\", "/").rsplit("/", 1)[-1], "file_Path": entry.meta_path,
            "height": entry.height, "id": entry_id, "import_time": now_s, "import_time_ms": created_us,
            "item_source": 1, "md5": "", "metetype": entry.metetype, "roughcut_time_range": full,
            "sub_time_range": {"duration": -1, "start": -1}, "type": 0, "width": entry.width,
        })
    groups = []
    for kind in base_draft.META_MATERIAL_TYPES:
        groups.append({"type": kind, "value": bin_entries if kind == 0 else []})
    meta.update({
        "draft_fold_path": _slash(final_dir), "draft_id": new_guid(), "draft_materials": groups,
        "draft_materials_copied_info": copied, "draft_name": name, "draft_root_path": _sep_style(root),
        "draft_removable_storage_device": _drive(root),
        "draft_timeline_materials_size_": timeline_size + cover_size + media_bytes,
        "tm_draft_create": created_us, "tm_draft_modified": created_us, "tm_draft_removed": 0,
        "tm_duration": int(draft.get("duration") or 0),
    })
    meta["draft_cover"] = "draft_cover.jpg"
    return meta


def write_draft_files(folder, data, draft, meta, cover, original_timeline=None, mirrors=(), timelines_layout=False):
    """Every file of a draft folder, as the editor writes a new one; `data` is the serialised `draft`."""
    write_bytes(os.path.join(folder, TIMELINE_FILE), data)
    write_bytes(os.path.join(folder, TIMELINE_FILE + ".bak"), data)
    write_bytes(os.path.join(folder, "template-2.tmp"), data)
    for mirror in mirrors:
        write_bytes(os.path.join(folder, mirror), data)
        write_bytes(os.path.join(folder, mirror + ".bak"), data)
    write_bytes(os.path.join(folder, "template.tmp"), dumps_app(base_draft.skeleton_timeline()).encode("utf-8"))
    write_bytes(os.path.join(folder, "draft_meta_info.json"), dumps_app(meta).encode("utf-8"))
    create_s = meta["tm_draft_create"] // 1000000
    settings = "[General]\ndraft_create_time={0}\ndraft_last_edit_time={0}\nreal_edit_seconds=0\n" \
               "real_edit_keys=0\n".format(create_s)
    write_bytes(os.path.join(folder, "draft_settings"), settings.encode("utf-8"))
    write_bytes(os.path.join(folder, "draft_agency_config.json"), dumps_app(base_draft.agency_config()).encode())
    write_bytes(os.path.join(folder, "draft_biz_config.json"), b"")
    write_bytes(os.path.join(folder, "attachment_pc_common.json"),
                dumps_app(base_draft.attachment_pc_common()).encode("utf-8"))
    write_bytes(os.path.join(folder, "draft_cover.jpg"), cover)
    backup = os.path.join(folder, ".backup")
    os.mkdir(backup)
    when = create_s
    if original_timeline:
        write_bytes(os.path.join(backup, _backup_name(original_timeline, when)), original_timeline)
    write_bytes(os.path.join(backup, _backup_name(data, when)), data)
    if timelines_layout:
        _write_timelines_layout(folder, draft, data, meta["tm_draft_create"])
    return data


def _write_timelines_layout(folder, draft, data, created_us):
    """The multi-timeline layout: one timeline, whose id is the timeline file's id."""
    timeline_id = draft.get("id") or new_guid()
    base = os.path.join(folder, "Timelines")
    inner = os.path.join(base, timeline_id)
    os.makedirs(inner)
    project = {"config": {"color_space": 0, "render_index_track_mode_on": True, "use_float_render": False},
               "create_time": created_us, "id": timeline_id, "main_timeline_id": timeline_id,
               "timelines": [{"create_time": created_us, "id": timeline_id, "is_marked_delete": False,
                              "name": "时间线01", "update_time": created_us}],
               "update_time": created_us, "version": 0}
    project_data = dumps_app(project).encode("utf-8")
    write_bytes(os.path.join(base, "project.json"), project_data)
    write_bytes(os.path.join(base, "project.json.bak"), project_data)
    for name in (TIMELINE_FILE, TIMELINE_FILE + ".bak", "template-2.tmp"):
        write_bytes(os.path.join(inner, name), data)
    write_bytes(os.path.join(inner, "template.tmp"), dumps_app(base_draft.skeleton_timeline()).encode("utf-8"))
    write_bytes(os.path.join(inner, "attachment_pc_common.json"),
                dumps_app(base_draft.attachment_pc_common()).encode("utf-8"))
    layout = {"dockItems": [{"dockIndex": 0, "ratio": 1, "timelineIds": [timeline_id],
                             "timelineNames": ["时间线01"]}], "layoutOrientation": 1}
    write_bytes(os.path.join(folder, "timeline_layout.json"), dumps_app(layout).encode("utf-8"))


def _root_entry(meta, final_dir):
    sep = "\\" if os.name == "nt" else "/"
    fold = _slash(final_dir)
    return {
        "cloud_draft_cover": False, "cloud_draft_sync": False, "draft_cloud_last_action_download": False,
        "draft_cloud_purchase_info": "", "draft_cloud_template_id": "", "draft_cloud_tutorial_info": "",
        "draft_cloud_videocut_purchase_info": "", "draft_cover": fold + sep + "draft_cover.jpg",
        "draft_fold_path": fold, "draft_id": meta["draft_id"], "draft_is_ai_shorts": False,
        "draft_is_cloud_temp_draft": False, "draft_is_invisible": False, "draft_is_web_article_video": False,
        "draft_json_file": fold + sep + TIMELINE_FILE, "draft_name": meta["draft_name"],
        "draft_new_version": "", "draft_root_path": _slash(os.path.dirname(final_dir)),
        "draft_timeline_materials_size": meta["draft_timeline_materials_size_"], "draft_type": "",
        "draft_web_article_video_enter_from": "", "streaming_edit_draft_ready": True,
        "tm_draft_cloud_completed": "", "tm_draft_cloud_entry_id": -1, "tm_draft_cloud_modified": 0,
        "tm_draft_cloud_parent_entry_id": -1, "tm_draft_cloud_space_id": -1, "tm_draft_cloud_user_id": -1,
        "tm_draft_create": meta["tm_draft_create"], "tm_draft_modified": meta["tm_draft_modified"],
        "tm_draft_removed": 0, "tm_duration": meta["tm_duration"],
    }


def check_root_index(root):
    """Refuses a root index that is there but is no regular file (a folder, a FIFO, a device):
    the draft could not be registered, so it must not be put in place at all. Run before the
    draft's commit."""
    path = os.path.join(root, ROOT_META)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return
    except OSError as exc:
        raise EngineError("无法登记草稿：读取 {} 失败：{}".format(ROOT_META, exc.strerror or exc))
    if not stat.S_ISREG(info.st_mode):
        raise EngineError("无法登记草稿：{} 不是普通文件：{}".format(ROOT_META, path))


def _read_root_index(path):
    """The index's bytes, opened as a regular file only: without blocking, so a FIFO in its
    place cannot hold the engine, and checked on the open descriptor, so nothing swapped in
    after check_root_index is read either."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except OSError as exc:
        raise EngineError("无法登记草稿：读取 {} 失败：{}".format(ROOT_META, exc.strerror or exc))
    with os.fdopen(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise EngineError("无法登记草稿：{} 不是普通文件：{}".format(ROOT_META, path))
        try:
            data = handle.read()
        except OSError as exc:
            raise EngineError("无法登记草稿：读取 {} 失败：{}".format(ROOT_META, exc.strerror or exc))
    try:
        return json.loads(data.decode("utf-8-sig"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise ValueError("解析 {} 失败：{}".format(ROOT_META, exc))


def register_in_root(root, meta, final_dir):
    """Adds (or replaces) the draft's entry in the drafts root index, keeping every other entry.
    Returns warnings: an index that cannot be read is set aside, never silently emptied."""
    warnings = []
    path = os.path.join(root, ROOT_META)
    with _locked(lock_path(path)):
        index = None
        if os.path.lexists(path):
            try:
                index = _read_root_index(path)
                if not isinstance(index, dict) or not isinstance(index.get("all_draft_store", []), list):
                    raise ValueError("{} 不是草稿索引对象".format(ROOT_META))
            except ValueError as exc:
                # Damaged content only: a file that cannot be opened or is no regular file is
                # an EngineError and fails the registration.
                aside = set_aside_broken(path)
                warnings.append("草稿索引无法读取，已另存为 {}：{}".format(os.path.basename(aside), exc))
                index = None
        if index is None:
            index = {"all_draft_store": [], "draft_ids": 0, "root_path": _slash(root)}
        fold = _slash(final_dir)
        store = [e for e in index.get("all_draft_store") or []
                 if not (isinstance(e, dict) and e.get("draft_fold_path") == fold)]
        store.insert(0, _root_entry(meta, final_dir))
        index["all_draft_store"] = store
        ids = index.get("draft_ids")
        index["draft_ids"] = (ids if isinstance(ids, int) and not isinstance(ids, bool) else len(store) - 1) + 1
        index.setdefault("root_path", _slash(root))
        write_bytes_atomic(path, dumps_app(index).encode("utf-8"))
    return warnings
