#!/usr/bin/env python3
"""Every companion in script/ answers --help with its usage and does nothing
else: no build, no package installed, no run started, no file made. (The
soak's usage was once its docstring, whose "1 %" argparse read as a format:
--help ended in a traceback.)"""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script")
# The companions a user is told about; any other program in script/ is
# checked as well.
KNOWN = {"demo", "soak", "report", "bench", "bench_run.py", "setup", "test"}


def companions():
    return sorted(name for name in os.listdir(SCRIPT)
                  if os.path.isfile(os.path.join(SCRIPT, name)) and os.access(os.path.join(SCRIPT, name), os.X_OK))


class Help(unittest.TestCase):
    def test_the_known_companions_are_programs_in_script(self):
        self.assertEqual(KNOWN - set(companions()), set())

    def test_each_companion_answers_help_and_does_nothing_else(self):
        for name in companions():
            with self.subTest(companion=name):
                work = tempfile.mkdtemp(prefix="companion-help.")
                r = subprocess.run([os.path.join(SCRIPT, name), "--help"], cwd=work, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=60)
                made = os.listdir(work)
                if not made:
                    shutil.rmtree(work)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertNotIn("Traceback", r.stdout)
                # The usage says what the companion does: more than a line.
                self.assertGreaterEqual(len(r.stdout.strip().split("\n")), 3, r.stdout)
                self.assertEqual(made, [], "--help made files (kept in %s)" % work)


if __name__ == "__main__":
    unittest.main()
