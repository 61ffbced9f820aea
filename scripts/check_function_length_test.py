#!/usr/bin/env python3
"""scripts/check-function-length on small source trees: what it lets through and what it names."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-function-length")


def function(name, lines, indent=""):
    """A definition of exactly `lines` lines, its braces included."""
    body = "".join(indent + "    x += %d;\n" % i for i in range(lines - 2))
    return "%s%s {\n%s%s}\n" % (indent, name, body, indent)


def run(files):
    with tempfile.TemporaryDirectory() as tree:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            with open(os.path.join(tree, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, tree], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class CheckFunctionLength(unittest.TestCase):
    def test_functions_of_at_most_150_lines_pass(self):
        code, out = run({
            "src/a/a.cpp": "int x;\n" + function("void exactly_the_limit()", 150) + function("void short_one()", 3),
            "src/a/a.h": "struct S {\n" + function("void in_a_header()", 150, "    ") + "};\n",
        })
        self.assertEqual(code, 0, out)
        self.assertIn("3 functions, none over 150 lines", out)

    def test_each_long_function_is_named_with_its_file_and_length(self):
        code, out = run({
            "src/a/a.cpp": "int x;\n" + function("void short_enough()", 20) + function("void one_too_many()", 151),
            "src/a/a.h": "class Holder {\n" + function("void method_in_class()", 200, "    ") + "};\n",
            "src/b/deep/b.cpp": "namespace n {\n" + function("int Outer::defined_outside(int v)", 160) + "}\n",
            "src/b/b_test.cpp": "#include <gtest/gtest.h>\n" + function("TEST(Suite, LongCase)", 170),
        })
        self.assertEqual(code, 1, out)
        for line in [
            "src/a/a.cpp:22: one_too_many is 151 lines long (at most 150)",
            "src/a/a.h:2: Holder::method_in_class is 200 lines long",
            "src/b/deep/b.cpp:2: Outer::defined_outside is 160 lines long",
            "src/b/b_test.cpp:2: TEST(Suite, LongCase) is 170 lines long",
            "4 function(s) over 150 lines",
        ]:
            self.assertIn(line, out)
        self.assertNotIn("short_enough", out)

    def test_only_src_is_read(self):
        code, out = run({
            "src/a/a.cpp": function("void short_one()", 3),
            "tests/support/helper.cpp": function("void long_helper()", 300),
        })
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
