#!/usr/bin/env python3
"""Every companion in script/ answers --help with its usage and does nothing
else: no build, no package installed, no run started, no file made. (The
soak's usage was once its docstring, whose "1 %" argparse read as a format:
--help ended in a traceback.)

What a companion does not understand it refuses at once, with exit status 2:
an unknown argument or a missing value with its usage, a folder that cannot
be made or written and a missing program with one line. Before, some started
their whole work on a word they ignored, and others failed half-way with a
traceback and a display and an instrument still up, or made folders at the
filesystem's root."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script")
# The companions a user is told about; any other program in script/ is
# checked as well.
KNOWN = {"demo", "soak", "report", "bench", "bench_run.py", "setup", "test"}

# A folder no one can make: /proc takes no new entries, even from root.
UNMAKEABLE = "/proc/nope"
# In the test's folder: a path whose parent is a file, and a program folder
# without the program.
UNDER_A_FILE = "{work}/a-file/sub"
NO_PROGRAM = "{work}/no-bin"

USAGE = "usage"  # an argument error shows the usage
ONE_LINE = "one line"  # a folder or a program missing: one line, no usage

# (companion and arguments, what its refusal looks like, words it must hold)
REFUSALS = [
    (["setup", "--bogus"], USAGE, "--bogus"),
    (["test", "--bogus-option"], USAGE, "--bogus-option"),
    (["bench", "bogus"], USAGE, "bogus"),
    (["bench", "run", "again"], USAGE, "again"),
    (["demo-load", "--cpus"], USAGE, "--cpus"),
    (["demo-load", "--cpus", "first"], USAGE, "first"),
    (["demo-load", "--bogus"], USAGE, "--bogus"),
    (["demo-load", "--out", "{work}"], USAGE, "--out"),
    (["demo", "--bogus"], USAGE, "--bogus"),
    (["demo", "--out"], USAGE, "--out"),
    (["demo", "--arch", "arm"], USAGE, "arm"),
    (["demo", "--out", UNMAKEABLE], ONE_LINE, UNMAKEABLE),
    (["demo", "--out", "{work}", "--shots", UNDER_A_FILE], ONE_LINE, UNDER_A_FILE),
    (["demo", "--out", "{work}", "--state", UNDER_A_FILE + "/state.json"], ONE_LINE,
     UNDER_A_FILE),
    (["soak"], USAGE, "N"),
    (["soak", "many"], USAGE, "many"),
    (["soak", "3", "--jobs"], USAGE, "--jobs"),
    (["soak", "3", "--folder", UNMAKEABLE], ONE_LINE, UNMAKEABLE),
    (["soak", "3", "--no-build", "--folder", "{work}", "--bin", NO_PROGRAM], ONE_LINE,
     NO_PROGRAM + "/tapcal.exe"),
    (["bench_run.py", "--bin", NO_PROGRAM], USAGE, "--sim"),
    (["bench_run.py", "--bin", "/nonexistent", "--sim", "/nonexistent"], ONE_LINE,
     "/nonexistent/tapcal.exe"),
    (["bench_run.py", "--bin", NO_PROGRAM, "--sim", "/nonexistent", "--folder", "{work}"],
     ONE_LINE, NO_PROGRAM + "/tapcal.exe"),
    (["history-example", "--bogus"], USAGE, "--bogus"),
    (["history-example", "--out"], USAGE, "--out"),
    (["history-example", "--no-demos", "--out", UNMAKEABLE], ONE_LINE, UNMAKEABLE),
    (["history-example", "--no-demos", "--out", "{work}", "--picture",
      UNDER_A_FILE + "/history.png"], ONE_LINE, UNDER_A_FILE),
]


def companions():
    return sorted(name for name in os.listdir(SCRIPT)
                  if os.path.isfile(os.path.join(SCRIPT, name))
                  and os.access(os.path.join(SCRIPT, name), os.X_OK))


def contents(folder):
    """Every path under folder, relative to it."""
    found = set()
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(top, name), folder))
    return found


class Help(unittest.TestCase):
    def test_the_known_companions_are_programs_in_script(self):
        self.assertEqual(KNOWN - set(companions()), set())

    def test_each_companion_answers_help_and_does_nothing_else(self):
        for name in companions():
            with self.subTest(companion=name):
                work = tempfile.mkdtemp(prefix="companion-help.")
                r = subprocess.run([os.path.join(SCRIPT, name), "--help"], cwd=work,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   timeout=60)
                made = os.listdir(work)
                if not made:
                    shutil.rmtree(work)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertNotIn("Traceback", r.stdout)
                # The usage says what the companion does: more than a line.
                self.assertGreaterEqual(len(r.stdout.strip().split("\n")), 3, r.stdout)
                self.assertEqual(made, [], "--help made files (kept in %s)" % work)


class Refusals(unittest.TestCase):
    def test_what_a_companion_does_not_understand_is_refused_at_once(self):
        for args, kind, words in REFUSALS:
            with self.subTest(args=" ".join(args)):
                work = tempfile.mkdtemp(prefix="companion-refusal.")
                with open(os.path.join(work, "a-file"), "w") as f:
                    f.write("a file, not a folder\n")
                before = contents(work)
                given = [a.format(work=work) for a in args]
                # Bounded: a companion that starts its work instead of
                # refusing is cut short, and fails here.
                r = subprocess.run([os.path.join(SCRIPT, given[0])] + given[1:], cwd=work,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   timeout=60)
                made = contents(work) - before
                said = r.stderr.strip()
                self.assertEqual(r.returncode, 2, "stdout: %s\nstderr: %s" % (r.stdout, r.stderr))
                self.assertNotIn("Traceback", r.stdout + r.stderr)
                self.assertIn(words.format(work=work), said)
                if kind == USAGE:
                    self.assertIn("usage", said.lower())
                else:
                    self.assertEqual(len(said.split("\n")), 1, said)
                    self.assertEqual(r.stdout, "")
                self.assertEqual(made, set(), "it made files (kept in %s)" % work)
                shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main()
