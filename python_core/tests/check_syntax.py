"""Every Python file of the core parses as Python 3.9, the runtime the client installs."""

import ast
import os
import sys

CORE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def python_files(root=CORE_DIR):
    for current, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(current, name)


def syntax_errors(root=CORE_DIR):
    errors = []
    for path in python_files(root):
        with open(path, "rb") as handle:
            source = handle.read()
        try:
            ast.parse(source, filename=path, feature_version=(3, 9))
        except SyntaxError as exc:
            errors.append("{}:{}: {}".format(path, exc.lineno, exc.msg))
    return errors


if __name__ == "__main__":
    found = syntax_errors()
    for line in found:
        sys.stderr.write(line + "\n")
    sys.stdout.write("{} files checked for Python 3.9 syntax\n".format(len(list(python_files()))))
    raise SystemExit(1 if found else 0)
