"""The template preview: a test draft of a hot or video template, filled with the test
bench's sample texts and material. Same command line as the template runner; the
result names the draft (`draft_dir`) and how each template file was found
(`resource_relinks`, status "kept", "relinked" or "missing_resource")."""

import sys

from tarvo_draft_engine import cli
from tarvo_draft_engine.errors import EngineError

from .common import parse_run_arguments
from .runner import TEMPLATE_MODES, run_template


def _body(argv):
    args = parse_run_arguments("tarvo_core.template_preview", argv)
    if args.mode.strip() not in TEMPLATE_MODES:
        raise EngineError("模板预览只支持 hot_template 或 video_template：{}".format(args.mode.strip()))
    result = run_template(args, preview=True)
    result["preview"] = True
    return result


def main(argv=None):
    return cli.run_main(_body, sys.argv[1:] if argv is None else argv)


if __name__ == "__main__":
    raise SystemExit(main())
