import os
import tempfile
import unittest

from check_syntax import CORE_DIR, python_files, syntax_errors
from support import REPO_DIR


class SyntaxTest(unittest.TestCase):
    def test_every_file_is_python_39(self):
        self.assertGreater(len(list(python_files())), 10)
        self.assertEqual(syntax_errors(), [])

    def test_the_kits_skill_tools_are_python_39(self):
        # The agent runs them with whatever Python 3.9 it finds.
        skills = os.path.join(REPO_DIR, "tarvo-agent-kit", "skills")
        self.assertGreater(len(list(python_files(skills))), 0)
        self.assertEqual(syntax_errors(skills), [])

    def test_the_check_catches_newer_syntax(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "new.py"), "w") as handle:
                handle.write("match x:\n    case 1:\n        pass\n")
            self.assertEqual(len(syntax_errors(folder)), 1)

    def test_the_shipped_folder_is_the_core(self):
        # The client searches <resources>/tarvo-python-core for a tarvo_core folder.
        shipped = os.path.join(REPO_DIR, "resources", "tarvo-python-core")
        self.assertTrue(os.path.isdir(os.path.join(shipped, "tarvo_core")))
        self.assertTrue(os.path.isdir(os.path.join(shipped, "tarvo_draft_engine")))
        self.assertEqual(os.path.realpath(shipped), os.path.realpath(CORE_DIR))
