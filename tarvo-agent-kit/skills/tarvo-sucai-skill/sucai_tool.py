#!/usr/bin/env python3
"""Writes the material library of the Tarvo client beside the running client.

Every command prints one JSON object on stdout. Writes take the database's
write lock at once (BEGIN IMMEDIATE), wait for it up to the busy timeout, and
hold it only for the few statements of one source, so the client's own
searches, edits and imports never meet a lock for long.
Python 3.9, standard library only.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

BUSY_TIMEOUT_MS = 10000
TRANSFERS = ("copy", "move", "clip", "in_place")


class ToolError(Exception):
    pass


def now_us():
    return max(0, time.time_ns() // 1000)


def connect(db_path):
    if not os.path.isfile(db_path):
        raise ToolError("素材库数据库不存在：" + db_path)
    # isolation_level=None: the transactions below are begun by hand.
    conn = sqlite3.connect(db_path, timeout=BUSY_TIMEOUT_MS / 1000, isolation_level=None)
    conn.execute("PRAGMA busy_timeout = %d" % BUSY_TIMEOUT_MS)
    conn.execute("PRAGMA foreign_keys = ON")
    conn.row_factory = sqlite3.Row
    return conn


class Write:
    """BEGIN IMMEDIATE ... COMMIT, rolled back on any error."""

    def __init__(self, conn):
        self.conn = conn

    def __enter__(self):
        self.conn.execute("BEGIN IMMEDIATE")
        return self.conn

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.conn.execute("COMMIT")
        else:
            self.conn.execute("ROLLBACK")
        return False


def next_id(conn, table, prefix, width):
    """prefix_<n>, one above the largest number in use, as the client numbers its rows."""
    largest = 0
    rows = conn.execute("SELECT id FROM %s WHERE substr(id, 1, ?) = ?" % table,
                        (len(prefix) + 1, prefix + "_")).fetchall()
    for (row_id,) in rows:
        rest = row_id[len(prefix) + 1:]
        if rest.isdigit():
            largest = max(largest, int(rest))
    return "%s_%0*d" % (prefix, width, largest + 1)


def library_row(conn, library_id):
    row = conn.execute("SELECT id, name, root_path FROM libraries WHERE id = ?", (library_id,)).fetchone()
    if row is None:
        raise ToolError("素材库不存在：" + library_id)
    return row


def source_row(conn, source_id):
    row = conn.execute("SELECT * FROM source_materials WHERE id = ?", (source_id,)).fetchone()
    if row is None:
        raise ToolError("待整理素材不存在：" + source_id)
    return row


def inside(root, path):
    root = os.path.realpath(root)
    path = os.path.realpath(path)
    return path != root and os.path.commonpath([root, path]) == root


def free_name(path):
    """The path itself when free, else name-1.ext, name-2.ext ... (never an existing file)."""
    if not os.path.lexists(path):
        return path
    stem, ext = os.path.splitext(path)
    for n in range(1, 1000):
        candidate = "%s-%d%s" % (stem, n, ext)
        if not os.path.lexists(candidate):
            return candidate
    raise ToolError("目标文件名已用尽：" + path)


def probe(ffprobe, path):
    """duration_sec, width, height of a media file; None where ffprobe gives none."""
    if not ffprobe:
        return None, None, None
    try:
        done = subprocess.run([ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                               "./" + path if path.startswith("-") else path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        info = json.loads(done.stdout.decode("utf-8", "replace") or "{}")
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return None, None, None
    duration = None
    try:
        duration = float(info.get("format", {}).get("duration"))
    except (TypeError, ValueError):
        pass
    for stream in info.get("streams", []):
        if stream.get("codec_type") == "video" and stream.get("width"):
            return duration, int(stream["width"]), int(stream["height"])
    return duration, None, None


def orientation(width, height):
    if not width or not height:
        return ""
    if width > height:
        return "landscape"
    return "portrait" if height > width else "square"


def place_file(plan, source, root, ffmpeg):
    """Copies, moves or cuts the source into the library folder; the file's path."""
    transfer = plan.get("transfer", "copy")
    if transfer not in TRANSFERS:
        raise ToolError("未知的 transfer：%s（可用 %s）" % (transfer, "、".join(TRANSFERS)))
    original = source["original_path"]
    if transfer == "in_place":
        if not inside(root, original):
            raise ToolError("in_place 只用于已经在素材库目录里的文件：" + original)
        return original
    if not os.path.isfile(original):
        raise ToolError("源文件不存在：" + original)
    relative = str(plan.get("relative_path") or "").strip()
    if not relative or os.path.isabs(relative):
        raise ToolError("relative_path 要写素材库目录里的相对路径，例如 旅行/海边/Beach.mp4")
    target = os.path.join(root, relative)
    if not inside(root, target):
        raise ToolError("目标路径不在素材库目录中：" + target)
    target = free_name(target)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    # Written under a temporary name beside the target, renamed when whole.
    partial = "%s.part-%d%s" % (os.path.splitext(target)[0], os.getpid(), os.path.splitext(target)[1])
    try:
        if transfer == "clip":
            start, end = plan.get("start_sec"), plan.get("end_sec")
            if not isinstance(start, (int, float)) or not isinstance(end, (int, float)) or end <= start:
                raise ToolError("clip 需要数字 start_sec 和 end_sec，且 end_sec 大于 start_sec")
            if not ffmpeg:
                raise ToolError("没有检测到 FFmpeg（agent-context.json 的 tools.ffmpeg_path）")
            done = subprocess.run([ffmpeg, "-y", "-v", "error", "-ss", "%.3f" % start, "-to", "%.3f" % end,
                                   "-i", original, "-map", "0", "-c", "copy", partial],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600, check=False)
            if done.returncode != 0:
                raise ToolError("FFmpeg 裁剪失败：" + done.stderr.decode("utf-8", "replace").strip())
        else:
            shutil.copy2(original, partial)
        os.replace(partial, target)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
    return target


def ensure_collections(conn, library_id, names, stamp):
    """The collection path (outermost first) under the library; the innermost id or None."""
    parent = None
    for name in names:
        name = str(name).strip()
        if not name:
            continue
        if parent is None:
            row = conn.execute("SELECT id FROM collections WHERE library_id = ? AND name = ? AND parent_id IS NULL",
                               (library_id, name)).fetchone()
        else:
            row = conn.execute("SELECT id FROM collections WHERE library_id = ? AND name = ? AND parent_id = ?",
                               (library_id, name, parent)).fetchone()
        if row is None:
            new_id = next_id(conn, "collections", "col", 3)
            conn.execute("INSERT INTO collections (id, library_id, parent_id, name, type, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, 'category', ?, ?)", (new_id, library_id, parent, name, stamp, stamp))
            parent = new_id
        else:
            parent = row["id"]
    return parent


def keyword_text(keywords):
    kept = []
    for word in keywords or []:
        word = str(word).strip()
        if word and word not in kept:
            kept.append(word)
    return json.dumps(kept[:20], ensure_ascii=False, separators=(",", ":"))


def write_material(conn, plan, source, library, path, media, stamp):
    duration, width, height = media
    collection = plan.get("collection") or []
    if isinstance(collection, str):
        collection = [collection]
    collection_id = ensure_collections(conn, library["id"], collection, stamp)
    existing = conn.execute("SELECT id, created_at FROM materials WHERE library_id = ? AND fingerprint = ?",
                            (library["id"], source["fingerprint"])).fetchone()
    material_id = existing["id"] if existing else next_id(conn, "materials", "mat", 4)
    quality = plan.get("quality_score")
    row = {
        "id": material_id, "library_id": library["id"], "collection_id": collection_id, "path": path,
        "relative_path": os.path.relpath(os.path.realpath(path), os.path.realpath(library["root_path"]))
        .replace(os.sep, "/") if inside(library["root_path"], path) else "",
        "file_name": os.path.basename(path), "original_path": source["original_path"],
        "original_file_name": source["file_name"], "type": source["type"],
        "duration_sec": plan.get("duration_sec", duration), "width": plan.get("width", width),
        "height": plan.get("height", height), "fingerprint": source["fingerprint"],
        "summary": str(plan.get("summary") or "").strip(), "keywords_json": keyword_text(plan.get("keywords")),
        "quality_score": float(quality) if isinstance(quality, (int, float)) else None,
        "analysis_status": "completed", "embedding_status": "pending",
        "created_at": existing["created_at"] if existing else stamp, "updated_at": stamp,
    }
    row["orientation"] = orientation(row["width"], row["height"])
    if not row["summary"]:
        raise ToolError("summary 不能为空：素材库的搜索和索引都读它")
    columns = list(row)
    if existing:
        # An update, never a replace: a replaced row would take its usage
        # records and vectors with it (they cascade).
        conn.execute("UPDATE materials SET %s WHERE id = ?" % ", ".join(c + " = ?" for c in columns[1:]),
                     [row[c] for c in columns[1:]] + [material_id])
    else:
        conn.execute("INSERT INTO materials (%s) VALUES (%s)" % (", ".join(columns), ", ".join("?" * len(columns))),
                     [row[c] for c in columns])
    conn.execute("DELETE FROM material_segments WHERE material_id = ?", (material_id,))
    for n, segment in enumerate(plan.get("segments") or [], start=1):
        score = segment.get("quality_score")
        conn.execute("INSERT INTO material_segments (id, material_id, start_sec, end_sec, summary, keywords_json, "
                     "quality_score, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     ("%s_seg_%02d" % (material_id, n), material_id, float(segment.get("start_sec", 0)),
                      float(segment.get("end_sec", 0)), str(segment.get("summary") or "").strip(),
                      keyword_text(segment.get("keywords")), float(score) if isinstance(score, (int, float)) else None,
                      stamp, stamp))
    conn.execute("UPDATE source_materials SET status = 'completed', error_message = '', updated_at = ? WHERE id = ?",
                 (stamp, source["id"]))
    conn.execute("UPDATE libraries SET updated_at = ? WHERE id = ?", (stamp, library["id"]))
    return material_id


def cmd_pending(args):
    conn = connect(args.db)
    library = library_row(conn, args.library)
    statuses = ("pending", "failed", "processing") if args.include_processing else ("pending", "failed")
    rows = conn.execute("SELECT id, original_path, file_name, type, fingerprint, status, error_message "
                        "FROM source_materials WHERE library_id = ? AND status IN (%s) ORDER BY id LIMIT ?"
                        % ", ".join("?" * len(statuses)), (library["id"],) + statuses + (args.limit,)).fetchall()
    return {"library": {"id": library["id"], "name": library["name"], "root_path": library["root_path"]},
            "sources": [dict(r) for r in rows]}


def cmd_claim(args):
    conn = connect(args.db)
    with Write(conn):
        claimed = [sid for sid in args.source
                   if conn.execute("UPDATE source_materials SET status = 'processing', error_message = '', "
                                   "updated_at = ? WHERE id = ? AND status IN ('pending', 'failed')",
                                   (now_us(), sid)).rowcount == 1]
    return {"claimed": claimed}


def cmd_fail(args):
    conn = connect(args.db)
    with Write(conn):
        conn.execute("UPDATE source_materials SET status = 'failed', error_message = ?, updated_at = ? WHERE id = ?",
                     (args.message, now_us(), args.source))
    return {"failed": args.source}


def cmd_save(args):
    with open(args.plan, encoding="utf-8") as handle:
        plan = json.load(handle)
    conn = connect(args.db)
    source = source_row(conn, str(plan.get("source_id") or ""))
    library = library_row(conn, source["library_id"])
    # A material analysed again (the user reset it) keeps the file it has.
    kept = conn.execute("SELECT path, relative_path FROM materials WHERE library_id = ? AND fingerprint = ?",
                        (library["id"], source["fingerprint"])).fetchone()
    kept_path = None
    if kept is not None:
        kept_path = os.path.join(library["root_path"], kept["relative_path"]) if kept["relative_path"] else kept["path"]
    if kept_path and os.path.isfile(kept_path):
        path, placed = kept_path, False
    else:
        # The file work happens outside the lock; only the rows take it.
        path = place_file(plan, source, library["root_path"], args.ffmpeg)
        placed = path != source["original_path"]
    try:
        media = probe(args.ffprobe, path)
        with Write(conn):
            material_id = write_material(conn, plan, source, library, path, media, now_us())
    except BaseException:
        if placed and plan.get("transfer") != "in_place":
            os.remove(path)
        raise
    answer = {"material_id": material_id, "path": path, "library_id": library["id"]}
    if placed and plan.get("transfer") == "move":
        # The material is saved whatever happens to the original now.
        try:
            os.remove(source["original_path"])
        except OSError as failure:
            answer["warning"] = "素材已保存，但原文件没能删除：" + str(failure)
    return answer


def post_json(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode("utf-8"), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=180) as response:
            return response.status, json.loads(response.read().decode("utf-8") or "{}")
    except urllib.error.HTTPError as failure:
        text = failure.read().decode("utf-8", "replace")
        try:
            return failure.code, json.loads(text)
        except ValueError:
            return failure.code, {"ok": False, "message": text}
    except (OSError, ValueError) as failure:
        return 0, {"ok": False, "message": str(failure)}


def cmd_index(args):
    with open(args.context, encoding="utf-8") as handle:
        url = json.load(handle)["local_api"]["sucai_build_embeddings_url"]
    body = {"library_id": args.library, "limit": 100}
    if args.collection:
        body["collection_id"] = args.collection
    saved = 0
    # Each call indexes at most one batch; the list moves on to what is left.
    for _ in range(100):
        status, answer = post_json(url, body)
        if status != 200 or not answer.get("ok"):
            return {"ok": False, "status": status, "saved": saved, "answer": answer,
                    "tell_user": "请回到客户端素材库页面点击「刷新素材库」，再在「更多」里点击「生成索引」（或「更新索引」）。"}
        if not answer.get("saved"):
            return {"ok": True, "saved": saved, "message": answer.get("message", "")}
        saved += answer["saved"]
    return {"ok": True, "saved": saved}


def main(argv):
    parser = argparse.ArgumentParser(prog="sucai_tool.py")
    sub = parser.add_subparsers(dest="command", required=True)
    pending = sub.add_parser("pending")
    pending.add_argument("--db", required=True)
    pending.add_argument("--library", required=True)
    pending.add_argument("--limit", type=int, default=20)
    pending.add_argument("--include-processing", action="store_true")
    claim = sub.add_parser("claim")
    claim.add_argument("--db", required=True)
    claim.add_argument("--source", required=True, action="append")
    fail = sub.add_parser("fail")
    fail.add_argument("--db", required=True)
    fail.add_argument("--source", required=True)
    fail.add_argument("--message", required=True)
    save = sub.add_parser("save")
    save.add_argument("--db", required=True)
    save.add_argument("--plan", required=True)
    save.add_argument("--ffprobe", default="")
    save.add_argument("--ffmpeg", default="")
    index = sub.add_parser("index")
    index.add_argument("--context", required=True)
    index.add_argument("--library", required=True)
    index.add_argument("--collection", default="")
    args = parser.parse_args(argv)
    handler = {"pending": cmd_pending, "claim": cmd_claim, "fail": cmd_fail, "save": cmd_save, "index": cmd_index}
    try:
        answer = handler[args.command](args)
        ok = answer.pop("ok", True)
    except (ToolError, sqlite3.Error, OSError, ValueError, KeyError) as failure:
        answer, ok = {"error": str(failure)}, False
    answer = dict({"ok": ok}, **answer)
    print(json.dumps(answer, ensure_ascii=False))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
