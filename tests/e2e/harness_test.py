#!/usr/bin/env python3
"""Tests of the harness itself (script/tapcal_run.py) where it once let a
run end without a trace: X servers started side by side must each get a
display of their own and keep it.

Before, a run took the first display number without a lock file and took a
socket that appeared there for its own server's; two runs starting at once
could both take one number, and the run whose server had in fact given up
ran its program on the other's display, which went away with the other run
(the program then ended at once, with exit status 0 and no line)."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script"))
import tapcal_run as tr  # noqa: E402


class ParallelDisplays(unittest.TestCase):
    STARTERS = 6
    ROUNDS = 4

    def test_servers_started_at_once_each_own_their_display(self):
        for _ in range(self.ROUNDS):
            servers = [tr.Xvfb() for _ in range(self.STARTERS)]
            errors = []

            def start(x):
                try:
                    x.start()
                except tr.Failure as e:
                    errors.append(str(e))

            threads = [threading.Thread(target=start, args=(x,)) for x in servers]
            try:
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(60)
                self.assertEqual(errors, [])
                displays = [x.display for x in servers]
                self.assertEqual(len(set(displays)), len(displays), "shared: %s" % displays)
                time.sleep(0.5)  # a server that lost a race would be gone by now
                for x in servers:
                    self.assertIsNone(x.proc.poll(), "the server of %s has ended" % x.display)
                    self.assertTrue(os.path.exists("/tmp/.X11-unix/X" + x.display[1:]))
            finally:
                for x in servers:
                    x.stop()


if __name__ == "__main__":
    unittest.main()
