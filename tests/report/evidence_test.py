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
import judgement_test as jt  # noqa: E402 (the kept complete run with one pass changed)
import report_test as fx  # noqa: E402 (the kept transcripts and their pieces)
import scratch  # noqa: E402
from tapcal_report import document, page, summary  # noqa: E402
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


CLOSING = "Application Terminating, press any key..."
# Pass 0 raises tap A: 236.0 at iteration 0, then the code the balancing
# keeps, then a step that makes the difference grow and is undone.
KEPT_THEN_UNDONE = [fx.iteration(0, 236.0, 241.201), fx.iteration(1, 238.800, 241.201),
                    fx.iteration(2, 244.0, 241.201)]


def again(a, b, frames):
    return "Kept code measured again: A tap avg intensity = %10.3f B tap avg intensity = %10.3f over %d frames" \
        % (a, b, frames)


def not_proven(a, b, frames, margin):
    mean = (a + b) / 2
    return "Taps not proven balanced at the kept code: A %.3f B %.3f, B-A %+.3f %% +- %.3f %% of their mean " \
        "over %d frames" % (a, b, 100 * (b - a) / mean, margin, frames)


def failed_pass(mode, lines):
    """The complete run with pass `mode`'s balancing replaced by `lines`,
    then the closing prompt after the pass that failed."""
    return jt.with_pass(mode, lines + [CLOSING], stop_after="Application")


def row(j, criterion, mode):
    return next(r for r in jt.check(j, criterion).passes if r.mode == mode)


def detail(run, j, criterion, mode):
    view = page.judgement_view(run, j)
    text = next(c for c in view["criteria"] if c["text"] == page.CRITERIA[criterion])
    return text["detail"][mode][2].replace("\u00a0", " ")


class Consistency(unittest.TestCase):
    """Each pass's lines against its mode and against each other, and the
    program's decisions where the printed digits cannot show them."""

    def test_verdicts(self):
        # (case, transcript, headline, the pass's verdict words or None)
        cases = [
            ("mode 2's camera files at 8 bits",
             COMPLETE.replace("Calibrating 640 x 480 @ 10-bits.", "Calibrating 640 x 480 @ 8-bits."),
             "Not calibrated: 4 of 4 pages written; pass 2's camera files do not match the mode: it printed "
             "640 x 480 @ 8-bits where mode 2 reads 10 bits", None),
            ("a balance the digits cannot show beyond 1 %, page written", jt.with_pass(3, KEPT_THEN_UNDONE),
             "Calibrated: 4 of 4 pages", "043: B-A +1.00 % is within the 1 % limit as the program decided it"),
            ("the same balance, refused by the program",
             failed_pass(3, KEPT_THEN_UNDONE + ["Taps not balanced at the kept code: A 238.800 B 241.201"]),
             "Not calibrated: 3 of 4 pages written; pass 3 failed in the gain balancing: the reading at the kept "
             "code is not balanced within 1 %", "043: B-A +1.00 % is beyond the 1 % limit"),
            ("a set-up failure names the program's reason",
             upto(COMPLETE, "Iteration 2: A tap avg intensity =    241.618") + fx.lines(
                 r"Loading .\x64tm6740Nd_10_x.CCA", "CorXferConnect(hXferAcqToHost)",
                 "   Error in module 0x5 (status = 0x1B, info = 0x0)", "   <camera and VIC settings disagree>"),
             "Not calibrated: 2 of 4 pages written; pass 2 failed in the set-up of the pass: "
             "CorXferConnect(hXferAcqToHost) failed: camera and VIC settings disagree", None),
            ("the page command answered twice",
             failed_pass(1, [fx.iteration(0, 239.066, 241.372), fx.iteration(1, 240.395, 241.513),
                             fx.iteration(2, 241.618, 241.537), "Camera answered :WRPG2 more than once"]),
             "Not calibrated: 1 of 4 pages written; pass 1 failed in the page write: the camera answered the page "
             "command more than once (an ambiguous answer counts as none)", None),
            ("the kept reading not proven within its uncertainty",
             failed_pass(0, KEPT_THEN_UNDONE + [again(239.0, 241.3, 40), not_proven(239.0, 241.3, 40, 0.3)]),
             "Not calibrated: 0 of 4 pages written; pass 0 failed in the gain balancing: the kept reading's "
             "balance is not proven within 1 % by the margin of its uncertainty (A 239.000 B 241.300, "
             "B-A +0.958 % ± 0.300 % of their mean over 40 frames)", None),
        ]
        for name, text, words, pass_words in cases:
            with self.subTest(name):
                t = fx.rebuild_text(text)
                run, j = judged(t, len(t.runs))
                self.assertEqual(run.unknown, [])
                self.assertEqual(page.headline(run, j), words)
                if pass_words:
                    last = run.passes[-1]
                    self.assertIn(pass_words, page.verdict_line(last, summary.verdict(last)))
                    self.assertNotIn("is beyond the" if j.calibrated else "within the 1 % limit as",
                                     page.headline(run, j) + page.verdict_line(last, summary.verdict(last)))

    def test_a_failed_pass_meets_no_criterion_it_did_not_pass(self):
        """Failed at the iteration bound after a reading within 1 %, or
        before its balancing: never "met" under the balance, the readings or
        the certainty; not reached where it never got there."""
        bound = [fx.iteration(0, 239.066, 241.372), fx.iteration(1, 240.395, 241.513),
                 "Gain balancing stopped after 1 iterations: taps not balanced"]
        early = [fx.iteration(0, 239.066, 241.372)]
        run, j = judged(fx.rebuild_text(failed_pass(1, bound)), 1)
        for criterion in (Criterion.BALANCED, Criterion.READINGS, Criterion.CERTAIN):
            with self.subTest(criterion=criterion):
                self.assertFalse(row(j, criterion, 1).met)
                self.assertNotEqual(detail(run, j, criterion, 1), "certain")
        self.assertTrue(row(j, Criterion.SETTLED, 1).met)
        cut = jt.with_pass(1, early, stop_after="Average = 3.")
        run, j = judged(fx.rebuild_text(cut), 1)
        for criterion in (Criterion.BALANCED, Criterion.READINGS, Criterion.SETTLED, Criterion.CERTAIN):
            with self.subTest("cut in the sweep", criterion=criterion):
                self.assertEqual((row(j, criterion, 1).met, detail(run, j, criterion, 1)), (False, "not reached"))

    def test_the_kept_reading_measured_again_is_the_kept_reading(self):
        """Its figures and frames under the balance criterion; a failure
        line naming another reading is a line against the rules."""
        text = jt.with_pass(0, KEPT_THEN_UNDONE + [again(240.1, 241.0, 30)])
        t = fx.rebuild_text(text)
        run, j = judged(t, 1)
        self.assertEqual(page.headline(run, j), "Calibrated: 4 of 4 pages")
        self.assertEqual(detail(run, j, Criterion.BALANCED, 0), "+0.37 % (limit ±1.00 %), measured again over 30 "
                                                                  "frames")
        rows = [r for r in summary.summarise(t).pages if r.page == 1]
        self.assertEqual([(b.a, b.b) for b in rows[0].balance], [(240.1, 241.0)])
        text = failed_pass(0, KEPT_THEN_UNDONE + [again(239.0, 241.3, 40), not_proven(239.0, 241.3, 40, 0.3)])
        run, j = judged(fx.rebuild_text(text), 1)
        self.assertEqual(detail(run, j, Criterion.BALANCED, 0), "+0.96 % (limit ±1.00 %) ± 0.300 % over 40 frames")
        self.assertTrue(row(j, Criterion.CERTAIN, 0).met is False)
        self.assertEqual(run.passes[0].notes, [])
        for wrong in (not_proven(239.5, 241.3, 40, 0.3), "Taps not balanced at the kept code: A 238.000 B 241.201"):
            with self.subTest(wrong):
                lines = KEPT_THEN_UNDONE + ([again(239.0, 241.3, 40)] if "proven" in wrong else []) + [wrong]
                run, j = judged(fx.rebuild_text(failed_pass(0, lines)), 1)
                self.assertEqual([n.kind.value for n in run.passes[0].notes], ["failure figures disagree"])


class Json(unittest.TestCase):
    def test_the_streamed_document_is_the_document(self):
        """--json is written an item at a time: the text parses to the same
        document as the whole value, for one transcript of several runs and
        for a history."""
        import io
        t = fx.rebuild_text(upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.471") + COMPLETE * 2)
        facts = {"name": "three-runs.txt", "size": 1, "sha256": "0" * 64, "modified": None}
        one = [summary.entry(facts, t)]
        two = one + [summary.entry(dict(facts, name="other.txt"), fx.rebuild_text(COMPLETE))]
        for name, entries in (("one transcript", one), ("a history", two)):
            with self.subTest(name):
                out = io.StringIO()
                document.write(entries, page.headline, out)
                whole = json.loads(json.dumps(document.document(entries, page.headline), allow_nan=False))
                self.assertEqual(json.loads(out.getvalue()), whole)
                self.assertEqual(len(whole["runs"]), 3 if name == "one transcript" else 4)
                self.assertEqual([r["pagesWritten"] for r in whole["runs"]][:3], [0, 4, 4])


if __name__ == "__main__":
    unittest.main()
