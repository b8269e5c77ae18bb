#!/usr/bin/env python3
"""The soak's judgement of the figures that resource_probe.exe takes in each
pass: a handle, thread or object kept per pass is a failure; the handles
that Wine opens by itself, and memory that its heap keeps for reuse, are
not."""

import importlib.machinery
import importlib.util
import os
import sys
import unittest

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script", "soak")
loader = importlib.machinery.SourceFileLoader("soak", SOAK)
spec = importlib.util.spec_from_loader("soak", loader)
soak = importlib.util.module_from_spec(spec)
loader.exec_module(soak)

# Memory of a run seen under Wine: the pass's own frame buffers differ by mode.
MEMORY = [16316, 17296, 19516, 17752]


def passes(handles, threads=(4, 4, 4, 4), memory=MEMORY, gdi=(0, 0, 0, 0)):
    return [{"handles": h, "threads": t, "gdi": g, "user": 0, "pagefile_kb": m}
            for h, t, g, m in zip(handles, threads, gdi, memory)]


class ResourceProblems(unittest.TestCase):
    def test_figures_of_sound_runs_pass(self):
        for handles in ([53, 54, 54, 54], [53, 54, 54, 55], [54, 54, 54, 54], [55, 54, 54, 53]):
            with self.subTest(handles=handles):
                self.assertEqual(soak.resource_problems(passes(handles)), [])

    def test_a_handle_kept_per_pass_is_caught(self):
        for handles in ([53, 54, 55, 56], [54, 55, 56, 57], [53, 55, 57, 59]):
            with self.subTest(handles=handles):
                problems = soak.resource_problems(passes(handles))
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(
                    "handles: %d in the first pass, %d in the last" % (handles[0], handles[-1])))

    def test_threads_and_gdi_objects_must_stay_as_they_were(self):
        self.assertTrue(soak.resource_problems(passes([53] * 4, threads=(4, 4, 4, 5)))[0]
                        .startswith("threads: 4 in the first pass, 5 in the last"))
        self.assertTrue(soak.resource_problems(passes([53] * 4, gdi=(7, 8, 9, 10)))[0]
                        .startswith("gdi: 7 in the first pass, 10 in the last"))

    def test_memory_may_reach_but_not_pass_the_earlier_high_water_mark(self):
        # The last pass (320 x 240 at 10 bits) has smaller buffers than the
        # third (640 x 480 at 10 bits); beyond them its memory may stand at the
        # earlier passes' highest, not above it by more than the slack.
        beyond = [m - soak.frame_memory_kb(k) for k, m in enumerate(MEMORY)]
        highest = max(beyond[:3])
        at_mark = MEMORY[:3] + [highest + soak.frame_memory_kb(3) + soak.MEMORY_SLACK_KB]
        self.assertEqual(soak.resource_problems(passes([53] * 4, memory=at_mark)), [])
        grown = MEMORY[:3] + [at_mark[3] + 1]
        problems = soak.resource_problems(passes([53] * 4, memory=grown))
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("memory beyond the frame buffers grew", problems[0])

    def test_a_pass_without_figures_fails(self):
        figures = passes([53] * 4)
        figures[2] = None
        self.assertIn("could not be taken", soak.resource_problems(figures)[0])
        self.assertIn("could not be taken", soak.resource_problems(figures[:3])[0])


SIM = None


class SimOptions(unittest.TestCase):
    """What the soak passes on to tapcal-sim is checked against the options
    that tapcal-sim's usage names, before any run starts: an option it does
    not know is refused, a value is let through for tapcal-sim to judge."""

    CASES = [
        (["--tap-mismatch", "-3"], []),
        (["--noise=2", "--fault", "dark-stuck", "--fault=refuse-page"], []),
        (["--frame-rate", "8", "--bogus"], ["--bogus"]),
        (["--seed=4", "--nois=2"], ["--nois=2"]),
        (["--frame-link-delay", "300", "--help-me"], ["--help-me"]),
    ]

    def test_unknown_options_are_named_and_values_let_through(self):
        if SIM is None:
            self.skipTest("no --sim given")
        for args, unknown in self.CASES:
            with self.subTest(args=args):
                self.assertEqual(soak.unknown_sim_options(SIM, args), unknown)


class MachineDefaults(unittest.TestCase):
    def test_runs_side_by_side_count_the_cpus_the_process_may_use(self):
        # As under `taskset -c 0,1` on a larger machine: two CPUs, so one run
        # at a time (each takes about two), however many the machine has.
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 4:
            self.skipTest("needs four CPUs to tell two from the machine's")
        self.addCleanup(os.sched_setaffinity, 0, allowed)
        os.sched_setaffinity(0, allowed[:2])
        self.assertEqual(soak.usable_cpus(), 2)
        self.assertEqual(soak.default_jobs(), 1)
        os.sched_setaffinity(0, allowed[:4])
        self.assertEqual(soak.default_jobs(), 2)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--sim":
        SIM = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
