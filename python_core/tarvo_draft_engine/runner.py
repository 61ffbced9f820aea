"""Command line of the draft engine:

    create --plan FILE --draft-output-dir DIR [--resource-root DIR]
           [--template-manifest FILE] [--legacy-plan] [--overwrite]
"""

import sys

from . import cli, engine


def _parse(argv):
    parser = cli.ArgumentParser(prog="tarvo_draft_engine", add_help=False)
    commands = parser.add_subparsers(dest="command")
    create = commands.add_parser("create", add_help=False)
    create.error = parser.error
    create.add_argument("--plan", required=True)
    create.add_argument("--draft-output-dir", required=True)
    create.add_argument("--resource-root")
    create.add_argument("--template-manifest")
    create.add_argument("--legacy-plan", action="store_true")
    create.add_argument("--overwrite", action="store_true")
    args = parser.parse_args(argv)
    if args.command != "create":
        parser.error("缺少子命令 create")
    return args


def _body(argv):
    args = _parse(argv)
    return engine.create(args.plan, args.draft_output_dir, resource_root=args.resource_root,
                         template_manifest=args.template_manifest, overwrite=args.overwrite,
                         legacy_plan=args.legacy_plan)


def main(argv=None):
    return cli.run_main(_body, sys.argv[1:] if argv is None else argv)


if __name__ == "__main__":
    raise SystemExit(main())
