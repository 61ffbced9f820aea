"""What every module's main() shares: one JSON object on stdout, diagnostics on stderr."""

import argparse
import json
import sys
import traceback

from .errors import EngineError

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


class ArgumentParser(argparse.ArgumentParser):
    """Reports a bad command line as a JSON failure instead of argparse's own exit."""

    def error(self, message):
        raise EngineError("命令行参数无效：{}".format(message), usage=True)


def emit(result):
    text = json.dumps(result, ensure_ascii=False, sort_keys=True)
    out = getattr(sys.stdout, "buffer", None)
    if out is not None:
        out.write(text.encode("utf-8") + b"\n")
        out.flush()
    else:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def _failure(message, failure_key, extra=None):
    failure = {"ok": False, failure_key: message}
    failure.update(extra or {})
    failure["message"] = message
    emit(failure)


def run_main(body, argv, failure_key="message"):
    """Runs body(argv) -> result dict, prints one JSON object and returns the exit code.
    A failure carries its text in `failure_key` and in `message`."""
    try:
        result = body(argv)
    except EngineError as exc:
        _failure(exc.message, failure_key, {k: v for k, v in exc.extra.items() if k != "usage"})
        return EXIT_USAGE if exc.extra.get("usage") else EXIT_FAILED
    except OSError as exc:
        traceback.print_exc(file=sys.stderr)
        where = exc.filename + "：" if exc.filename else ""
        _failure("读写文件失败：{}{}".format(where, exc.strerror or exc), failure_key)
        return EXIT_FAILED
    except Exception as exc:  # the caller must still get one JSON object
        traceback.print_exc(file=sys.stderr)
        _failure("草稿引擎内部错误：{}: {}".format(type(exc).__name__, exc), failure_key)
        return EXIT_FAILED
    result = dict(result)
    result.setdefault("ok", True)
    emit(result)
    return EXIT_OK
