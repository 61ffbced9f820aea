"""The template runner:

    --mode MODE --plan FILE --template-config FILE --template-dir DIR
    --draft-output-dir DIR --base-draft-dir DIR

Mode "template_designer" builds a draft from a layout document on the base
draft; "hot_template" and "video_template" fill the template folder's draft.
"""

import os
import sys

from tarvo_draft_engine import cli, engine
from tarvo_draft_engine.errors import EngineError
from tarvo_draft_engine.hot import load_config
from tarvo_draft_engine.jsonio import read_json_file
from tarvo_draft_engine.template import load_base

from .common import parse_run_arguments
from .layout_design import fill_design

TEMPLATE_MODES = ("hot_template", "video_template")


def _roots(args, document):
    roots = []
    task_dir = document.get("task_dir") if isinstance(document, dict) else None
    if isinstance(task_dir, str) and task_dir.strip():
        roots.append(task_dir.strip())
    roots.append(os.path.dirname(os.path.abspath(args.plan)))
    if os.path.isdir(args.template_dir):
        roots.append(args.template_dir)
    return roots


def run_template(args, preview=False):
    mode = args.mode.strip()
    if mode == "template_designer" and not preview:
        design = read_json_file(args.plan, "layout_design.json")
        if not isinstance(design, dict):
            raise EngineError("layout_design.json 必须是 JSON object。")
        width, height = engine.plan_canvas(design)
        source = load_base(args.base_draft_dir, width, height)
        result = engine.generate(design, args.draft_output_dir, source, roots=_roots(args, design),
                                 fill=fill_design, extra={"mode": mode})
    elif mode in TEMPLATE_MODES:
        plan = engine.read_plan(args.plan)
        if not os.path.isdir(args.template_dir):
            raise EngineError("模板目录不存在：{}".format(args.template_dir))
        source = engine.choose_source(plan, template_dir=args.template_dir)
        config = load_config(plan, args.template_config)
        result = engine.generate(plan, args.draft_output_dir, source, roots=_roots(args, plan), config=config,
                                 hot=mode == "hot_template", extra={"mode": mode})
    else:
        raise EngineError("不支持的模板模式：{}".format(mode))
    return result


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    return cli.run_main(lambda a: run_template(parse_run_arguments("tarvo_core", a)), argv)


if __name__ == "__main__":
    raise SystemExit(main())
