#!/usr/bin/env python3
"""Tests of the harness itself (script/wine_harness.py) where it once let a
run end without a trace or read what was not yet written.

  harness_test.py [--sim PATH-TO-tapcal-sim] [unittest options]

X servers started side by side must each get a display of their own and
keep it.

Before, a run took the first display number without a lock file and took a
socket that appeared there for its own server's; two runs starting at once
could both take one number, and the run whose server had in fact given up
ran its program on the other's display, which went away with the other run
(the program then ended at once, with exit status 0 and no line).

The instrument's state file is rewritten up to 50 ms after a change: read
while the instrument ran, it could lack the page command that the program
had already had answered. The harness reads it only once the instrument has
written it for the last time."""

import os
import select
import subprocess
import sys
import threading
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import wine_harness as tr  # noqa: E402
import scratch  # noqa: E402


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
                # Each display answers, through its own socket, as the server
                # started for it: its root window shows the window manager
                # that this server's start waited for, and that server is the
                # one still running.
                for x in servers:
                    r = subprocess.run(["xprop", "-display", x.display, "-root",
                                        "_NET_SUPPORTING_WM_CHECK"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, timeout=20)
                    self.assertIn("window id", r.stdout,
                                  "%s does not answer: %s" % (x.display, r.stderr))
                    self.assertIsNone(x.proc.poll(), "the server of %s has ended" % x.display)
                    self.assertIsNone(x.wm.poll(), "the window manager of %s has ended" % x.display)
                    self.assertTrue(os.path.exists("/tmp/.X11-unix/X" + x.display[1:]))
            finally:
                for x in servers:
                    x.stop()


SIM = None


class InstrumentState(scratch.KeepsOnFailure):
    def setUp(self):
        if SIM is None:
            self.skipTest("no --sim given")
        self.dir = self.scratch("harness-test.")

    def start(self, name):
        instrument = tr.Instrument(SIM, workdir=os.path.join(self.dir, name))
        instrument.start()
        self.addCleanup(instrument.stop)
        fd = os.open(instrument.ready["serial"], os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        tty.setraw(fd)
        return instrument, fd

    def command(self, fd, text):
        """Sends a command byte by byte, as the program does, and returns
        its answer (waiting up to 10 s for each byte)."""
        for c in text.encode():
            os.write(fd, bytes([c]))
        answer = b""
        while len(answer) < 3 and select.select([fd], [], [], 10)[0]:
            answer += os.read(fd, 3 - len(answer))
        return answer

    def test_the_state_is_not_read_while_the_instrument_runs(self):
        instrument, fd = self.start("running")
        self.assertEqual(self.command(fd, ":MGA=045\r"), b"o\r\n")
        with self.assertRaises(RuntimeError):
            instrument.state()

    def test_the_final_state_holds_the_last_command_answered(self):
        # Read right after the answer, as a test does once the program has
        # ended: the page command must be in the state, every time.
        for round in range(10):
            with self.subTest(round=round):
                instrument, fd = self.start("round-%d" % round)
                for c in (":MGA=045\r", ":WRPG4\r"):
                    self.assertEqual(self.command(fd, c), b"o\r\n", c)
                state = instrument.final_state()
                self.assertEqual(state["log"], [":MGA=045", ":WRPG4"])
                self.assertEqual(sorted(state["pages"]), ["4"])
                self.assertEqual(state["pages"]["4"]["gainA"], 0x45)
                self.assertEqual(instrument.exit_status, 0)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--sim":
        SIM = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
