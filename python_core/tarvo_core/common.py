"""The command line the template runner and the template preview share."""

from tarvo_draft_engine import cli


def parse_run_arguments(prog, argv):
    parser = cli.ArgumentParser(prog=prog, add_help=False)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--plan", required=True)
    parser.add_argument("--template-config", required=True)
    parser.add_argument("--template-dir", required=True)
    parser.add_argument("--draft-output-dir", required=True)
    parser.add_argument("--base-draft-dir", required=True)
    return parser.parse_args(argv)
