"""JSON in and out the way the editor writes its own files.

The editor writes compact UTF-8 without a byte-order mark, keys sorted, non-ASCII
unescaped, no trailing line break, and whole floats as `30.0`; Python's json
module does all of that with these options.
"""

import json
import os
import tempfile

from .errors import EngineError


def dumps_app(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True, allow_nan=False)


def fast_copy(value):
    """A deep copy of a JSON tree (dicts, lists, scalars), several times faster than copy.deepcopy."""
    if isinstance(value, dict):
        return {k: fast_copy(v) for k, v in value.items()}
    if isinstance(value, list):
        return [fast_copy(v) for v in value]
    return value


def read_json_file(path, label=None):
    """The parsed document; a missing, unreadable or broken file is an EngineError naming `label`."""
    label = label or os.path.basename(path)
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as exc:
        raise EngineError("读取 {} 失败：{}".format(label, exc.strerror or exc))
    try:
        text = data.decode("utf-8-sig")
        return json.loads(text)
    except (UnicodeDecodeError, ValueError) as exc:
        raise EngineError("解析 {} 失败：{}".format(label, exc))


def write_bytes_atomic(path, data):
    """Writes through a temporary file in the same folder and a rename, so a reader never sees half a file."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".tmp-", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        # mkstemp makes the file private; the index is an ordinary file of the drafts folder.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temp, 0o666 & ~mask)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def write_bytes(path, data):
    with open(path, "wb") as handle:
        handle.write(data)
