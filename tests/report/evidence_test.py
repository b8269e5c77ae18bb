#!/usr/bin/python3
"""Tests of what the report takes as evidence of a stored page: where one
run ends and the next begins, each pass's lines against its mode and against
each other, the decision the program took where the printed digits cannot
show it, the record kept beside a transcript and the instrument's state.
Every transcript is the kept complete run (or a kept demo run) cut, changed
or appended to as a real file would be."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import report_test as fx  # noqa: E402 (the kept transcripts and their pieces)
import scratch  # noqa: E402
from tapcal_report import page, summary  # noqa: E402
from tapcal_report.model import PageState, RunEnd  # noqa: E402
from tapcal_report.summary import Criterion  # noqa: E402

COMPLETE = fx.complete_text()


def upto(text, line_start, keep=None):
    """The text up to the end of the line that begins with `line_start`, or
    `keep` characters into it (the program killed there, no line end)."""
    at = text.index(line_start)
    if keep is not None:
        return text[:at + keep]
    return text[:text.index("\r\n", at) + 2]


def judged(t, number):
    run = t.runs[number - 1]
    return run, summary.judge(run)


def headline(t, number):
    run, j = judged(t, number)
    return page.headline(run, j)


class RunBoundaries(unittest.TestCase):
    """A run killed and another appended (Tee-Object -Append): only what the
    program printed after a stored page shows that page stored."""

    def test_a_page_is_written_only_where_the_next_pass_or_the_closing_prompt_shows_it(self):
        # (where the first run was killed, its pages written, the state of
        # the pass cut)
        cases = [
            ("right after pass 0's last iteration", upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.471"),
             [], PageState.UNKNOWN),
            ("in pass 2's last iteration line", upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.481", 25),
             [1, 2], PageState.NONE),
            ("right after pass 3's last iteration", upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.476"),
             [1, 2, 3], PageState.UNKNOWN),
        ]
        for name, cut, written, state in cases:
            with self.subTest(name):
                alone = fx.rebuild_text(cut)
                appended = fx.rebuild_text(cut + COMPLETE)
                first, second = appended.runs
                self.assertEqual((first.end, second.end), (RunEnd.CUT, RunEnd.COMPLETED))
                for t in (alone, appended):
                    run, j = judged(t, 1)
                    self.assertEqual([p.mode + 1 for p in run.passes if p.page is PageState.WRITTEN], written)
                    self.assertEqual(j.written, len(written))
                    self.assertFalse(j.calibrated)
                self.assertEqual(first.passes[-1].page, state)
                self.assertEqual(headline(appended, 1).split(";")[0],
                                 "Not calibrated: %d of 4 pages written" % len(written))
                if state is PageState.UNKNOWN:
                    v = summary.verdict(first.passes[-1])
                    self.assertIn("cut: whether page %d was stored is not known" % (first.passes[-1].mode + 1),
                                  page.verdict_line(first.passes[-1], v))
                    text = page.page_table_text(appended, summary.summarise(appended))
                    self.assertIn("cut by the next run: whether it was stored is not known", text)
                self.assertEqual(headline(appended, 2), "Calibrated: 4 of 4 pages")


if __name__ == "__main__":
    unittest.main()
