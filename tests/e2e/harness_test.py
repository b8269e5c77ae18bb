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


class WineStartFailure(scratch.KeepsOnFailure):
    """A program that Wine could not start (nothing printed, Wine's error
    output naming the shared user data it failed to map) is started once
    more; one that printed, or failed otherwise, or failed twice, is not.
    The console is stood in for by a small process that writes what a start
    would leave."""

    FAILED = "err:virtual:virtual_alloc_first_teb wine: " + tr.WINE_START_FAILURE + ": c0000018\n"

    def program(self, starts):
        folder = self.scratch("tapcal-wine-start.")
        program = tr.Program.__new__(tr.Program)
        program.output = os.path.join(folder, "out.txt")
        program.folder = folder
        program.errors_path = os.path.join(folder, tr.WINE_ERRORS)
        program.status_path = os.path.join(folder, tr.EXIT_STATUS)
        program.proc, program.window, program.started_again = None, None, False
        made = []

        def start():
            output, errors, status = starts[len(made)]
            made.append(output)
            with open(program.output, "w") as f:
                f.write(output)
            with open(program.errors_path, "w") as f:
                f.write(errors)
            if os.path.exists(program.status_path):
                os.remove(program.status_path)
            program.proc = subprocess.Popen([sys.executable, "-c", "raise SystemExit(%d)" % status])

        program.start = start
        program.start()
        return program, made

    def test_a_start_that_wine_failed_is_made_once_more(self):
        program, made = self.program([("", self.FAILED, 49), ("the run\n", "", 0)])
        self.assertEqual(program.wait(30), 0)
        self.assertEqual(len(made), 2)
        self.assertEqual(program.text(), "the run\n")

    def test_other_ends_are_not_started_again(self):
        cases = {"it printed": ("Loading\n", self.FAILED, 49),
                 "another failure": ("", "err:module:import_dll failed\n", 1)}
        for what, first in cases.items():
            with self.subTest(what):
                program, made = self.program([first])
                self.assertEqual(program.wait(30), first[2])
                self.assertEqual(len(made), 1)

    def test_a_second_failure_ends_the_program(self):
        program, made = self.program([("", self.FAILED, 49), ("", self.FAILED, 49)])
        while program.running():
            program.wait(30)
        self.assertEqual(program.exit_status(), 49)
        self.assertEqual(len(made), 2)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--sim":
        SIM = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
