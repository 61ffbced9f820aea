#!/usr/bin/env python3
"""scripts/check-layers on small source trees: what it lets through and what it refuses."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

# base <- mid <- top, mid's tests may also use top; `mid/fuzz` is no module.
CMAKE = """
tarvo_module(base src/base DEPS Threads::Threads)
tarvo_module(mid src/mid DEPS tarvo_base TEST_DEPS tarvo_top)  # a comment (tarvo_top)
tarvo_module(top src/top DEPS tarvo_mid tarvo_base tarvo_generated_table)
tarvo_module(top_commands src/commands/top DEPS tarvo_top tarvo_mid)
target_link_libraries(tarvo_test_support PUBLIC tarvo_base)
target_link_libraries(tarvo_test_support_generation PUBLIC tarvo_test_support tarvo_top)
"""

CLEAN = {
    "src/base/base.h": "#pragma once\n",
    "src/mid/mid.cpp": '#include "mid/mid.h"\n#include "mid.h"\n#include "base/base.h"\n#include <vector>\n',
    "src/mid/mid.h": "#pragma once\n",
    "src/mid/mid_test.cpp": '#include "top/top.h"\n#include <top/top.h>\n',
    "src/mid/fuzz/replay.cpp": '#include "mid/mid.h"\n',
    "src/top/top.h": '#pragma once\n#include "base/base.h"\n',
    "src/top/top.cpp": '#include <mid/mid.h>\n',
    "src/commands/top/commands.cpp": '#include "top/top.h"\n#include "mid/mid.h"\n',
    "tests/support/fixture.h": '#include "base/base.h"\n#include "support/other.h"\n',
    "tests/support/generation/fake.cpp": '#include "top/top.h"\n#include "base/base.h"\n',
}


def run(files, cmake=CMAKE):
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(cmake)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            with open(os.path.join(tree, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, tree], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_includes_within_the_declared_layers_pass(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("4 modules", out)

    def test_an_include_outside_the_declared_layers_is_refused(self):
        cases = [
            # (what is wrong, file, its text, words the report names)
            ("a lower module includes a higher one", "src/base/base.cpp", '#include "mid/mid.h"\n',
             ["src/base/base.cpp", '"mid/mid.h"', "tarvo_mid", "tarvo_base"]),
            ("a module includes its own commands", "src/top/top.cpp", '#include "commands/top/commands.h"\n',
             ["src/top/top.cpp", "tarvo_top_commands"]),
            ("a test dependency used outside a test", "src/mid/mid_support.h", '#include "top/top.h"\n',
             ["src/mid/mid_support.h", "tarvo_top"]),
            ("a non-module sub-folder counts for its module", "src/mid/fuzz/driver.cpp",
             '#include "top/top.h"\n', ["src/mid/fuzz/driver.cpp", "tarvo_top", "tarvo_mid"]),
            ("a header of a non-module sub-folder belongs to its module", "src/base/uses_fuzz.cpp",
             '#include "mid/fuzz/replay.h"\n', ["src/base/uses_fuzz.cpp", "tarvo_mid"]),
            ("the shared test support includes a module it does not link", "tests/support/fake.h",
             '#include "top/top.h"\n', ["tests/support/fake.h", "tarvo_top", "tarvo_test_support"]),
            ("an include in angle brackets counts the same", "src/base/base.cpp", '#include <mid/mid.h>\n',
             ["src/base/base.cpp", '"mid/mid.h"', "tarvo_mid", "does not depend on it"]),
            ("a relative include counts as the header it reaches", "src/base/base.cpp",
             '#include "../mid/mid.h"\n', ["src/base/base.cpp", '"../mid/mid.h"', "tarvo_mid", "tarvo_base"]),
            ("a relative include from a page command's folder", "src/commands/top/more.cpp",
             '#include "../../base/base.h"\n', ["src/commands/top/more.cpp", "tarvo_base",
                                                  "reaches it only through another module"]),
            ("the test support's relative include", "tests/support/fake.h", '#include "../../src/top/top.h"\n',
             ["tests/support/fake.h", "tarvo_top", "tarvo_test_support"]),
            ("a module reached only through a declared one", "src/commands/top/commands.cpp",
             '#include "top/top.h"\n#include "mid/mid.h"\n#include "base/base.h"\n',
             ["src/commands/top/commands.cpp", '"base/base.h"', "tarvo_top_commands does not declare",
              "reaches it only through another module"]),
            ("a declared dependency no source includes", "src/top/top.cpp", "",
             ["src/top: tarvo_top declares tarvo_mid, which none of its sources includes"]),
        ]
        for what, path, text, words in cases:
            with self.subTest(what):
                code, out = run({**CLEAN, path: text})
                self.assertEqual(code, 1, out)
                for word in words:
                    self.assertIn(word, out)

    def test_a_dependency_only_the_tests_include_belongs_in_test_deps(self):
        code, out = run({**CLEAN, "src/top/top.cpp": "", "src/top/top_test.cpp": '#include "mid/mid.h"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("tarvo_top declares tarvo_mid, which none of its sources includes", out)
        moved = CMAKE.replace("DEPS tarvo_mid tarvo_base tarvo_generated_table",
                              "DEPS tarvo_base tarvo_generated_table TEST_DEPS tarvo_mid")
        code, out = run({**CLEAN, "src/top/top.cpp": "", "src/top/top_test.cpp": '#include "mid/mid.h"\n'}, moved)
        self.assertEqual(code, 0, out)

    def test_a_circle_in_the_declared_dependencies_is_refused(self):
        code, out = run(CLEAN, CMAKE.replace("DEPS Threads::Threads", "DEPS tarvo_top"))
        self.assertEqual(code, 1, out)
        self.assertIn("tarvo_base -> tarvo_top -> tarvo_mid -> tarvo_base: the declared dependencies run in a circle",
                      out)

    def test_a_folder_that_holds_libraries_of_two_floors_is_refused(self):
        # src/mid/extra stands above top, top above mid: no library runs in a
        # circle, but the folder src/mid holds libraries on both sides of src/top.
        cmake = CMAKE + "tarvo_module(mid_extra src/mid/extra DEPS tarvo_top)\n"
        code, out = run({**CLEAN, "src/mid/extra/extra.cpp": '#include "top/top.h"\n'}, cmake)
        self.assertEqual(code, 1, out)
        self.assertIn("src/top -> src/mid -> src/top: the folders' libraries run in a circle", out)
        self.assertNotIn("the declared dependencies run in a circle", out)
        # The same library in a folder of its own floor passes; so do the page
        # commands, each in its folder under src/commands/.
        cmake = CMAKE + "tarvo_module(mid_extra src/mid_extra DEPS tarvo_top)\n"
        code, out = run({**CLEAN, "src/mid_extra/extra.cpp": '#include "top/top.h"\n'}, cmake)
        self.assertEqual(code, 0, out)
        self.assertIn("every folder one floor", out)


if __name__ == "__main__":
    unittest.main()
