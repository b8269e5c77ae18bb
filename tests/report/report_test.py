#!/usr/bin/python3
"""Tests of script/report: the rebuild of a real complete run against the
virtual instrument's log and pages, hand-made transcripts of each way a pass
ends and of the printed values the rules cannot read at face value,
transcripts cut anywhere, several runs in a file, lines it does not know and
files and options it cannot use."""

import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "script"))
sys.path.insert(0, os.path.join(HERE, ".."))
import report_checks  # noqa: E402
import scratch  # noqa: E402
import tapcal_report  # noqa: E402
from tapcal_report import page, summary  # noqa: E402
from tapcal_report.model import (  # noqa: E402
    Decision,
    FailureKind,
    NoteKind,
    PageState,
    RunEnd,
    Stage,
)  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")
COMPLETE = os.path.join(FIXTURES, "complete-run.txt")
COMPLETE_STATE = os.path.join(FIXTURES, "complete-run-state.json")


def rebuild_text(text):
    return tapcal_report.transcript_of(text.encode("latin-1"))


def one_run(text):
    t = rebuild_text(text)
    return t.runs[-1]


def lines(*items):
    return "".join(i + "\r\n" for i in items)


def iteration(n, a, b):
    return "Iteration %d: A tap avg intensity = %10.3f B tap avg intensity = %10.3f" % (n, a, b)


# Pass 0 up to the balancing: vref code 2, search 0 -> 32768 -> 49152 ->
# 40960 (in the window), descent from 40960 in steps of 409 to 40551.
PASS0_TO_SEARCH = lines(
    r"Loading .\x64tm6740Nd_8_x.CCA",
    "Calibrating 640 x 480 @ 8-bits.",
    "Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.",
    "Use '/' and '*' keys to change light. Press 'ESC' to start.",
    "Average = 0.4000",
    "Average = 1.8000",
    "Average = 3.2000",
    "Setting Vref A to 2",
)
PASS0_TO_BALANCING = PASS0_TO_SEARCH + lines(
    "Average = 3.1000",
    "Average = 170.0000",
    "Average = 252.0000",
    "Average = 238.0000",
    "Coarse set complete. Setting fine.",
    "Average = 241.0000",
    "Average = 239.5000",
    "Setting gains at average intensity of 239.500000",
    "Stabilizing CCD.. Done.",
)
PASS0_MET = lines(
    iteration(0, 236.0, 239.0),
    iteration(1, 236.6, 239.0),
    iteration(2, 237.8, 239.0),
    iteration(3, 239.3, 239.0),
)
PASS1_START = lines(r"Loading .\x64tm6740b2d_8_x.CCA", "Calibrating 320 x 240 @ 8-bits.")
CLOSING = lines("Application Terminating, press any key...")
NEVER_MEETS = lines(*[iteration(n, 230.0 + n * 0.01, 239.0) for n in range(65)])


def levels(p, stage):
    return [pt.level for pt in p.light if pt.stage is stage]


class CompleteRun(unittest.TestCase):
    """A transcript and state file kept from a complete end-to-end run."""

    def setUp(self):
        with open(COMPLETE, "rb") as f:
            self.raw = f.read()
        self.data = report_checks.rebuilt(COMPLETE, COMPLETE_STATE)
        self.t = tapcal_report.transcript_of(self.raw)

    def test_every_page_has_the_instrument_registers_and_balance(self):
        self.assertEqual(report_checks.pages_match_instrument(self.data, COMPLETE_STATE), [])

    def test_the_balance_check_catches_the_reading_of_an_undone_step(self):
        """The reading of the last iteration, when that step was undone, is
        not the page's balance: the check says so."""
        wrong = json.loads(json.dumps(self.data))
        last = wrong["transcript"]["runs"][0]["passes"][0]["balancing"]["iterations"][-1]
        wrong["pages"][0]["balance"][0].update(a=last["a"], b=last["b"])
        failures = report_checks.pages_match_instrument(wrong, COMPLETE_STATE)
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("page 1: the table's balance", failures[0])

    def test_the_rebuild_is_what_the_instrument_received(self):
        with open(COMPLETE_STATE) as f:
            state = json.load(f)
        self.assertEqual(report_checks.rebuild_agrees_with_log(self.data, state), [])
        # A level off by one is seen.
        self.data["transcript"]["runs"][0]["passes"][1]["light"][3]["level"] += 1
        self.assertEqual(len(report_checks.rebuild_agrees_with_log(self.data, state)), 1)

    def test_every_measurement_line_is_a_reading(self):
        self.assertEqual(report_checks.measurement_lines_plotted(COMPLETE, self.data), [])

    def test_the_run_reads_as_complete(self):
        run = self.t.runs[0]
        self.assertEqual((len(self.t.runs), run.end, run.unknown), (1, RunEnd.COMPLETED, []))
        self.assertEqual([p.page for p in run.passes], [PageState.WRITTEN] * 4)
        self.assertEqual(self.data["stateRun"], 1)

    def test_light_levels_follow_the_bisection_and_the_descent(self):
        p0 = self.t.runs[0].passes[0]
        # Readings 3.0, 171.4 (+16384), 255.0 (-8192), 213.7, 235.0 (just
        # below the window), 245.6, 241.0 and then 238.0 in the window.
        self.assertEqual(
            levels(p0, Stage.SEARCH), [0, 32768, 49152, 40960, 45056, 47104, 46080, 45568]
        )
        self.assertEqual(levels(p0, Stage.DESCENT), [45568])
        self.assertEqual(p0.fine_step, 455)
        # Tap A overtook tap B by more than it trailed: the last code undone,
        # and the page's balance is the reading before it.
        self.assertEqual(p0.balancing.iterations[-1].decision, Decision.UNDO)
        self.assertEqual(p0.balancing.kept, (0x44,))
        row = summary.summarise(self.t).pages[0]
        self.assertEqual((row.balance[0].a, row.balance[0].b), (241.237, 241.513))

    def test_text_table(self):
        r = report_checks.run_report(COMPLETE, "--state", COMPLETE_STATE, "--text")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.splitlines()
        self.assertIn("completed", rows[0])
        self.assertEqual([row.split()[0] for row in rows[2:6]], ["1", "2", "3", "4"])
        self.assertTrue(all(row.rstrip().endswith("yes") for row in rows[2:6]), r.stdout)
        self.assertIn("241.237  241.513   +0.11", rows[2])

    def test_cut_anywhere_reports_what_was_done(self):
        """Cut after every line (and inside a line): no error, the pages
        before the cut as in the whole run, and the end named as a cut."""
        whole = {r.page: (r.gain_a, r.gain_b, r.vref_a) for r in summary.summarise(self.t).pages}
        text = self.raw.decode("latin-1")
        ends = [i + 2 for i in range(len(text)) if text.startswith("\r\n", i)]
        middles = [(a + b) // 2 for a, b in zip([0] + ends, ends)]
        settling = [
            text.index("Stabilizing CCD.", e) + 17 for e in ends[:-1] if text.startswith("Stab", e)
        ]
        self.assertEqual(len(settling), 4)
        for cut in ends[:-1] + middles + settling:
            with self.subTest(cut=cut):
                if cut < ends[0]:
                    # Half the first line is not a transcript of anything.
                    with self.assertRaises(tapcal_report.NotATranscript):
                        rebuild_text(text[:cut])
                    continue
                t = rebuild_text(text[:cut])
                self.assertEqual(t.runs[-1].end, RunEnd.CUT)
                for row in summary.summarise(t).pages:
                    if row.state is PageState.WRITTEN and not row.uncertain_from:
                        self.assertEqual((row.gain_a, row.gain_b, row.vref_a), whole[row.page])


class PrintedValues(unittest.TestCase):
    """The rules decide on the unrounded value; the printed digits and the
    messages that follow them are what is left of it."""

    def test_search_readings_at_the_window_edges(self):
        """(readings after the first probe, the search's levels): a printed
        235.0000 without the message was just below 235.0 and raised the
        light; 240.0000 was just above 240.0; with the message, in."""
        cases = [
            (
                "235.0000 without the message",
                ["170.0000", "252.0000", "235.0000", "Coarse"],
                [0, 32768, 49152, 40960, 45056],
            ),
            (
                "240.0000 without the message",
                ["170.0000", "252.0000", "240.0000", "Coarse"],
                [0, 32768, 49152, 40960, 36864],
            ),
            (
                "235.0000 with the message",
                ["170.0000", "252.0000", "235.0000"],
                [0, 32768, 49152, 40960],
            ),
        ]
        for name, readings, want in cases:
            with self.subTest(name):
                body = ["Average = 3.1000"]
                for r in readings:
                    body.append(
                        "Coarse set complete. Setting fine." if r == "Coarse" else "Average = " + r
                    )
                if readings[-1] != "Coarse":
                    body.append("Coarse set complete. Setting fine.")
                else:
                    body.insert(-1, "Average = 236.0000")
                p = one_run(PASS0_TO_SEARCH + lines(*body, "Average = 239.0000")).passes[0]
                self.assertEqual(levels(p, Stage.SEARCH)[: len(want)], want)
                self.assertEqual(p.notes, [])

    def test_balancing_ends_the_digits_cannot_decide(self):
        """(iterations after the first, kept codes, raised taps): a tie in
        |B-A| at three decimals at the end of the balancing is "043 or 044";
        equal taps at iteration 0 leave the raised tap open."""
        cases = [
            ("tie at the end", [(237.0, 239.0), (241.0, 239.0)], (0x43, 0x44), ("A",)),
            ("grew clearly", [(237.0, 239.0), (241.5, 239.0)], (0x43,), ("A",)),
            ("shrank clearly", [(237.0, 239.0), (240.0, 239.0)], (0x44,), ("A",)),
            ("ended still darker: it grew", [(237.0, 239.0), (236.999, 239.0)], (0x43,), ("A",)),
        ]
        for name, its, kept, raised in cases:
            with self.subTest(name):
                text = PASS0_TO_BALANCING + lines(
                    iteration(0, 236.0, 239.0),
                    *[iteration(n + 1, a, b) for n, (a, b) in enumerate(its)]
                )
                run = one_run(text + PASS1_START)
                p = run.passes[0]
                self.assertEqual((p.balancing.kept, p.balancing.raised), (kept, raised))
                row = summary.summarise(rebuild_text(text + PASS1_START)).pages[0]
                self.assertEqual(page.codes(row.gain_a), " or ".join("%03X" % k for k in kept))
                # The undo of a tie may or may not have gone out.
                undo = [c for c in p.commands if c.startswith("?")]
                self.assertEqual(undo, ["?:MGA=043"] if len(kept) == 2 else [])
        p = one_run(
            PASS0_TO_BALANCING
            + lines(iteration(0, 239.0, 239.0), iteration(1, 239.0, 239.0))
            + PASS1_START
        ).passes[0]
        self.assertEqual(p.balancing.raised, ("A", "B"))
        self.assertEqual(page.codes(summary.gains(p)[0]), "042 or 043")

    def test_a_damaged_measurement_makes_the_rest_of_its_pass_uncertain(self):
        text = (
            PASS0_TO_BALANCING.replace("Average = 252.0000", "Average = 25")
            + PASS0_MET
            + PASS1_START
        )
        t = rebuild_text(text)
        p = t.runs[0].passes[0]
        self.assertEqual(p.uncertain_from, 11)
        self.assertEqual(levels(p, Stage.SEARCH), [0, 32768, None, None])
        self.assertEqual(summary.summarise(t).pages[0].uncertain_from, 11)
        self.assertIn("uncertain from line 11", page.page_table_text(t, summary.summarise(t)))
        html = page.render_html(t, summary.summarise(t), plot=lambda p, kept: [])
        self.assertIn("uncertain from line 11 (a damaged measurement)", html)

    def test_trailing_blanks_do_not_hide_the_run(self):
        text = PASS0_TO_BALANCING + PASS0_MET + PASS1_START + CLOSING
        padded = "".join(line + " " * 20 + "\t\r\n" for line in text.split("\r\n")[:-1])
        plain, pad = summary.summarise(rebuild_text(text)), summary.summarise(rebuild_text(padded))
        self.assertEqual(pad.pages, plain.pages)
        self.assertEqual(rebuild_text(padded).runs[0].unknown, [])


class SeveralRuns(unittest.TestCase):
    def test_a_file_of_several_runs_is_reported_run_by_run(self):
        with open(COMPLETE, "rb") as f:
            complete = f.read().decode("latin-1")
        cut = PASS0_TO_BALANCING + PASS0_MET
        cases = [
            (
                "complete twice (Tee-Object -Append)",
                complete + complete,
                [RunEnd.COMPLETED, RunEnd.COMPLETED],
                [[1, 2, 3, 4], [1, 2, 3, 4]],
            ),
            (
                "a run cut, then a complete one",
                cut + complete,
                [RunEnd.CUT, RunEnd.COMPLETED],
                [[1], [1, 2, 3, 4]],
            ),
            (
                "a start-up failure, then a run",
                "Cannot open CAL file\r\n" + complete,
                [RunEnd.STARTUP_FAILED, RunEnd.COMPLETED],
                [[], [1, 2, 3, 4]],
            ),
        ]
        for name, text, ends, pages in cases:
            with self.subTest(name):
                t = rebuild_text(text)
                s = summary.summarise(t)
                self.assertEqual([r.end for r in t.runs], ends)
                self.assertEqual(
                    [[r.page for r in s.pages if r.run == run.number] for run in t.runs], pages
                )
                self.assertEqual([run.unknown for run in t.runs], [[]] * len(ends))
                html = page.render_html(t, s, plot=lambda p, kept: [])
                self.assertEqual(html.count("<h2>Run "), len(ends))


def complete_text():
    with open(COMPLETE, "rb") as f:
        return f.read().decode("latin-1")


def wrapped(text, width, pad=False):
    """The text as a console of `width` columns shows it, copied row by row
    (each row padded with blanks to the width when `pad`)."""
    rows = []
    for line in text.split("\r\n")[:-1]:
        pieces = [line[i: i + width] for i in range(0, len(line), width)] or [""]
        rows += [piece.ljust(width) if pad else piece for piece in pieces]
    return "".join(row + "\r\n" for row in rows)


def page_figures(t, run_number):
    return [
        (r.page, r.gain_a, r.gain_b, r.vref_a, [(b.a, b.b) for b in r.balance])
        for r in summary.summarise(t).pages
        if r.run == run_number
    ]


class KeptShapes(scratch.KeepsOnFailure):
    """The kept complete run in the shapes a user keeps transcripts in."""

    def setUp(self):
        self.text = complete_text()
        self.whole = page_figures(rebuild_text(self.text), 1)

    def cut_at(self, after, keep):
        """The text up to `keep` characters into the line that begins with
        `after` (the program killed there, no line end written)."""
        return self.text[: self.text.index(after) + keep]

    def test_a_run_killed_mid_line_then_another_appended(self):
        """(where the first run was killed): the cut line does not swallow
        the next run's "Loading"; the first run is cut where the second
        begins, the second is complete with its own figures."""
        cases = [
            ("in a search reading of pass 1", self.cut_at("Average = 218.1190", 12), [1]),
            (
                "in a balancing line of pass 2",
                self.cut_at("Iteration 1: A tap avg intensity =    240.042", 30),
                [1, 2],
            ),
            ("in the settling of pass 0", self.cut_at("Stabilizing CCD. Done.", 16), []),
            (
                "in the Loading line of pass 3",
                self.cut_at(r"Loading .\x64tm6740b2d_10", 20),
                [1, 2, 3],
            ),
        ]
        for name, cut, pages in cases:
            with self.subTest(name):
                t = rebuild_text(cut + self.text)
                # Kept by PowerShell, each run's file with its own mark,
                # the two put together.
                self.assertEqual(
                    tapcal_report.transcript_of(
                        b"\xff\xfe"
                        + cut.encode("utf-16-le")
                        + b"\xff\xfe"
                        + self.text.encode("utf-16-le")
                    ),
                    t,
                )
                first, second = t.runs
                self.assertEqual((first.end, second.end), (RunEnd.CUT, RunEnd.COMPLETED))
                self.assertEqual(first.next_run_line, second.first_line)
                self.assertEqual(cut.count("\r\n") + 1, second.first_line)
                self.assertEqual([row[0] for row in page_figures(t, 1)], pages)
                self.assertEqual(page_figures(t, 1), self.whole[: len(pages)])
                self.assertEqual(page_figures(t, 2), self.whole)
                self.assertEqual([p.mode for p in second.passes], [0, 1, 2, 3])
                self.assertIn(
                    "the next run begins at line %d" % second.first_line, page.run_end(first)
                )
                html = page.render_html(t, summary.summarise(t), plot=lambda p, kept: [])
                # The latest run leads the page; the one cut follows it.
                self.assertEqual(
                    re.findall(r'<p class="headline (\w+)">([^:<]*)', html),
                    [("ok", "Calibrated"), ("fail", "Not calibrated")],
                )
                self.assertIn("where the next run begins (line %d)</p>" % second.first_line, html)

    def test_a_transcript_that_lost_its_head(self):
        """Starting inside pass 0 (at its first balancing line, or in the
        middle of one): said so, never "completed", pass 0 not invented."""
        start = self.text.index("Iteration 0")
        cases = [
            ("at a line", self.text[start:], (1, 4), []),
            (
                "inside a line",
                self.text[start + 20:],
                (2, 4),
                [self.text[start + 20:].split("\r\n")[0]],
            ),
        ]
        for name, text, head, unknown in cases:
            with self.subTest(name):
                t = rebuild_text(text)
                run = t.runs[0]
                self.assertEqual(len(t.runs), 1)
                self.assertTrue(run.starts_mid_pass)
                self.assertEqual(run.mid_pass_lines, head)
                self.assertEqual(run.end, RunEnd.CLOSED_AFTER_PASS)
                self.assertEqual([p.mode for p in run.passes], [1, 2, 3])
                self.assertEqual(page_figures(t, 1), self.whole[1:])
                self.assertEqual([u.text for u in run.unknown], unknown)
                html = page.render_html(t, summary.summarise(t), plot=lambda p, kept: [])
                self.assertIn(
                    "Not calibrated: 3 of 4 pages written; the transcript begins inside a pass "
                    "(lines %d to %d) whose start it does not hold" % head,
                    html,
                )
        self.assertFalse(rebuild_text(self.text).runs[0].starts_mid_pass)

    def test_passes_out_of_order_are_not_a_completed_run(self):
        """(the passes' lines as kept, the end): a pass seen twice, a pass
        missing, the passes out of order; each pass keeps its own verdict
        and plots, keyed by its place in the run."""
        starts = [self.text.index("Loading", 1 if i else 0) for i in range(1)]
        for i in range(3):
            starts.append(self.text.index("Loading", starts[-1] + 1))
        end = self.text.index("Application")
        blocks = [self.text[a:b] for a, b in zip(starts, starts[1:] + [end])]
        closing = self.text[end:]
        cases = [
            ("pass 1 twice", [0, 1, 1, 2, 3], RunEnd.CLOSED_AFTER_PASS),
            ("pass 2 missing", [0, 1, 3], RunEnd.CLOSED_AFTER_PASS),
            ("passes 2 and 1 swapped", [0, 2, 1, 3], RunEnd.CLOSED_AFTER_PASS),
            ("as kept", [0, 1, 2, 3], RunEnd.COMPLETED),
        ]
        for name, order, end_as in cases:
            with self.subTest(name):
                t = rebuild_text("".join(blocks[m] for m in order) + closing)
                run = t.runs[0]
                self.assertEqual((len(t.runs), run.end), (1, end_as))
                s = summary.summarise(t)
                self.assertEqual(sorted(s.verdicts), [(1, i) for i in range(len(order))])
                self.assertEqual([r.pass_index for r in s.pages], list(range(len(order))))
                drawn = []

                def plot(p, kept):
                    drawn.append((p.index, [(k.code, k.iteration) for k in kept]))
                    return []

                html = page.render_html(t, s, plot=plot)
                self.assertEqual(
                    drawn,
                    [
                        (p.index, [(k.code, k.iteration) for k in summary.balance_at(p)])
                        for p in run.passes
                    ],
                )
                # The table of the run's passes: a row per pass, in the run's
                # order, then the modes it has none of.
                table = html[html.index("<th>mode</th><th>camera file</th>"):]
                table = table[: table.index("</table>")]
                rows = re.findall(r"<tr><td>(\d)</td>", table)
                self.assertEqual(
                    rows, [str(m) for m in order] + [str(m) for m in range(4) if m not in order]
                )
                self.assertEqual([r.page for r in s.pages], [m + 1 for m in order])

    def test_a_console_copy_wrapped_at_its_width(self):
        """Copies of 60, 72 and 80 columns, wrapped or padded with blanks to
        the width: the same run, complete, no unknown line."""
        cases = [
            ("60 columns", wrapped(self.text, 60)),
            ("60 columns, padded", wrapped(self.text, 60, pad=True)),
            ("72 columns", wrapped(self.text, 72)),
            ("80 columns, padded", wrapped(self.text, 80, pad=True)),
            ("40 columns", wrapped(self.text, 40)),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.assertNotEqual(text, self.text)
                t = rebuild_text(text)
                self.assertEqual([(r.end, r.unknown) for r in t.runs], [(RunEnd.COMPLETED, [])])
                self.assertEqual(page_figures(t, 1), self.whole)
                self.assertEqual(
                    page.headline(t.runs[0], summary.judge(t.runs[0])), "Calibrated: 4 of 4 pages"
                )

    def test_a_reading_that_is_not_a_number(self):
        """inf, nan and the Windows runtime's forms in each kind of reading:
        the line is damaged, its pass uncertain from it, the plots drawn,
        the JSON standard."""
        from tapcal_report import plots

        work = self.scratch("report-test.")
        cases = [
            ("inf in the light search", "Average = 254.9860", "Average = inf", 0, None),
            ("nan in the sweep", "Average = 2.4530", "Average = -nan(ind)", None, None),
            ("1.#INF in the descent", "Average = 238.1070", "Average = 1.#INF0000", 0, None),
            (
                "inf in the balancing",
                "Iteration 1: A tap avg intensity =    240.395",
                "Iteration 1: A tap avg intensity =        inf",
                1,
                45568,
            ),
        ]
        for name, old, new, uncertain_pass, level in cases:
            with self.subTest(name):
                text = self.text.replace(old, new, 1)
                damaged = text[: text.index(new)].count("\r\n") + 1
                t = rebuild_text(text)
                run = t.runs[0]
                self.assertEqual(run.end, RunEnd.COMPLETED)
                self.assertEqual(
                    [p.uncertain_from for p in run.passes],
                    [damaged if p.mode == uncertain_pass else None for p in run.passes],
                )
                s = summary.summarise(t)
                for p in run.passes:
                    self.assertTrue(plots.pass_plots(p, s.verdicts[(1, p.index)].balance))
                # Uncertain, and nothing more: no light level after a damaged
                # light reading, no warning made of the lost readings, no
                # iteration missing after a damaged balancing line.
                judged = summary.judge(run)
                warnings = [(w.kind, w.mode) for w in judged.warnings]
                if uncertain_pass is not None:
                    html = page.render_html(t, s, plot=lambda p, kept: [])
                    self.assertTrue(
                        "page %d is uncertain (damaged line %d)</p>" % (uncertain_pass + 1, damaged)
                        in html
                    )
                    self.assertEqual(
                        [n.kind for n in run.passes[uncertain_pass].notes], [NoteKind.DAMAGED]
                    )
                    self.assertNotIn(
                        (summary.Plausibility.SEARCH_NEVER_IN_WINDOW, uncertain_pass), warnings
                    )
                    self.assertEqual(summary.record(run.passes[uncertain_pass]).level, level)
                path = os.path.join(work, "inf.txt")
                with open(path, "w", newline="") as f:
                    f.write(text)
                r = report_checks.run_report(path, "--json")
                self.assertEqual(r.returncode, 0, r.stderr)

                def not_standard(constant):
                    raise AssertionError("--json wrote %s" % constant)

                json.loads(r.stdout, parse_constant=not_standard)

    def test_utf16_without_a_byte_order_mark(self):
        for codec in ("utf-16-le", "utf-16-be"):
            with self.subTest(codec):
                t = tapcal_report.transcript_of(self.text.encode(codec))
                self.assertEqual([(r.end, r.unknown) for r in t.runs], [(RunEnd.COMPLETED, [])])
                self.assertEqual(page_figures(t, 1), self.whole)
                self.assertEqual(
                    page.headline(t.runs[0], summary.judge(t.runs[0])), "Calibrated: 4 of 4 pages"
                )


class Endings(unittest.TestCase):
    def test_balancing_outcomes(self):
        """Each way the gain balancing ends: (tail, failure, pages, rebuilt
        raised tap and kept code)."""
        cases = [
            ("met", PASS0_MET + PASS1_START, None, [1], (("A",), (0x45,))),
            (
                "undone",
                lines(
                    iteration(0, 236.0, 239.0),
                    iteration(1, 237.0, 239.0),
                    iteration(2, 241.5, 239.0),
                )
                + PASS1_START,
                None,
                [1],
                (("A",), (0x43,)),
            ),
            (
                "raised B",
                lines(iteration(0, 239.0, 238.0), iteration(1, 239.0, 239.2)) + PASS1_START,
                None,
                [1],
                (("B",), (0x43,)),
            ),
            (
                "iteration bound",
                NEVER_MEETS
                + lines("Gain balancing stopped after 64 iterations: taps not balanced")
                + CLOSING,
                FailureKind.ITERATION_BOUND,
                [],
                (("A",), (0x43 + 63,)),
            ),
            (
                "gain bound",
                lines(
                    iteration(0, 236.0, 239.0),
                    iteration(1, 236.5, 239.0),
                    "Gain balancing stopped: tap A gain at its highest code 043",
                )
                + CLOSING,
                FailureKind.GAIN_BOUND,
                [],
                (("A",), (0x43,)),
            ),
            (
                "lowering ran out",
                lines("Gain balancing stopped: light at 0 with a tap at the top of its range")
                + CLOSING,
                FailureKind.LOWERING_RAN_OUT,
                [],
                ((), ()),
            ),
            (
                "page not acknowledged",
                PASS0_MET + lines("Camera did not acknowledge :WRPG1") + CLOSING,
                FailureKind.PAGE_NOT_ACKNOWLEDGED,
                [],
                (("A",), (0x45,)),
            ),
            (
                "frames stopped",
                lines(
                    iteration(0, 236.0, 239.0),
                    iteration(1, 236.6, 239.0),
                    "No new frame from the camera for 1 s",
                )
                + CLOSING,
                FailureKind.NO_FRAMES,
                [],
                (("A",), ()),
            ),
            (
                "gain step not acknowledged",
                lines(
                    iteration(0, 236.0, 239.0),
                    iteration(1, 236.6, 239.0),
                    "Camera did not acknowledge :MGA=044",
                )
                + CLOSING,
                FailureKind.CAMERA_NOT_ANSWERING,
                [],
                (("A",), ()),
            ),
            (
                "not balanced at the kept code",
                lines(
                    iteration(0, 230.0, 239.0),
                    iteration(1, 231.0, 239.0),
                    iteration(2, 248.0, 239.0),
                    "Taps not balanced at the kept code: A 231.000 B 239.000",
                )
                + CLOSING,
                FailureKind.NOT_BALANCED_AT_KEPT,
                [],
                (("A",), (0x43,)),
            ),
            (
                "light lost in the lowering",
                lines("Light source did not take level 40142") + CLOSING,
                FailureKind.LIGHT_NOT_ANSWERING,
                [],
                ((), ()),
            ),
            (
                "clipped at the kept code",
                PASS0_MET
                + lines("Taps clipped at the kept code: A 0.0 % B 0.6 % of samples at full scale")
                + CLOSING,
                FailureKind.CLIPPED_AT_KEPT,
                [],
                (("A",), (0x45,)),
            ),
            # The line's taps name the kept code: kept where the taps crossed,
            # or back one code where the difference grew.
            (
                "outside the range, kept",
                lines(
                    iteration(0, 220.0, 224.0),
                    iteration(1, 221.5, 224.0),
                    iteration(2, 223.0, 224.0),
                    iteration(3, 224.5, 224.0),
                    (
                        "Taps outside the working range at the kept code: A 224.500 "
                        "B 224.000, range 225.0 to 250.0"
                    ),
                )
                + CLOSING,
                FailureKind.OUTSIDE_RANGE_AT_KEPT,
                [],
                (("A",), (0x45,)),
            ),
            (
                "outside the range, undone",
                lines(
                    iteration(0, 220.0, 224.0),
                    iteration(1, 221.5, 224.0),
                    iteration(2, 223.0, 224.0),
                    iteration(3, 225.5, 224.0),
                    (
                        "Taps outside the working range at the kept code: A 223.000 "
                        "B 224.000, range 225.0 to 250.0"
                    ),
                )
                + CLOSING,
                FailureKind.OUTSIDE_RANGE_AT_KEPT,
                [],
                (("A",), (0x44,)),
            ),
            (
                "equal taps far below the range",
                lines(
                    iteration(0, 127.5, 127.5),
                    iteration(1, 127.5, 127.5),
                    (
                        "Taps outside the working range at the kept code: A 127.500 "
                        "B 127.500, range 225.0 to 250.0"
                    ),
                )
                + CLOSING,
                FailureKind.OUTSIDE_RANGE_AT_KEPT,
                [],
                (("A", "B"), (0x43,)),
            ),
            (
                "too noisy to lower out of the clip",
                lines(
                    "Gain balancing stopped: taps below 225.0 still clipped (A 0.9 % B 1.2 % at"
                    " full scale): camera too noisy"
                )
                + CLOSING,
                FailureKind.TOO_NOISY,
                [],
                ((), ()),
            ),
        ]
        for name, tail, failure, pages, code in cases:
            with self.subTest(name):
                t = rebuild_text(PASS0_TO_BALANCING + tail)
                p = t.runs[0].passes[0]
                s = summary.summarise(t)
                self.assertEqual(t.runs[0].unknown, [])
                self.assertEqual([r.page for r in s.pages], pages)
                self.assertEqual(p.failure.kind if p.failure else None, failure)
                if failure:
                    self.assertEqual(t.runs[0].end, RunEnd.PASS_FAILED)
                    self.assertEqual(len(t.runs[0].passes), 1)
                self.assertEqual((p.balancing.raised, p.balancing.kept), code)
                self.assertEqual(p.notes, [])
        lowering = one_run(PASS0_TO_BALANCING + cases[5][1]).passes[0]
        lowered = levels(lowering, Stage.LOWERING)
        self.assertEqual((lowered[0], lowered[-1], len(lowered)), (40142, 60, 99))
        self.assertTrue(
            all(pt.value is None for pt in lowering.light if pt.stage is Stage.LOWERING)
        )
        undo_cmds = one_run(PASS0_TO_BALANCING + cases[1][1]).passes[0].commands
        self.assertEqual(undo_cmds[-4:], [":MGA=043", ":MGA=044", ":MGA=043", ":WRPG1"])

    def test_clipped_tap_lowered(self):
        p = one_run(
            PASS0_TO_BALANCING
            + lines("Tap at the top of its range: light lowered to 39324")
            + PASS0_MET
            + PASS1_START
        ).passes[0]
        self.assertEqual(levels(p, Stage.LOWERING), [40142, 39733, 39324])
        self.assertEqual((p.notes, p.page), ([], PageState.WRITTEN))
        p = one_run(
            PASS0_TO_BALANCING
            + lines("Tap at the top of its range: light lowered to 39000")
            + PASS0_MET
        ).passes[0]
        self.assertEqual([n.values for n in p.notes], [(39000, 409, 40551)])

    def test_failures_before_the_balancing(self):
        sweep_fails = lines(*["Average = %.4f" % (0.4 + 0.1 * c) for c in range(20)])
        cases = [
            (
                "failed sweep",
                PASS0_TO_BALANCING
                + PASS0_MET
                + PASS1_START
                + sweep_fails
                + lines(
                    "CorXferWait: Acq To Host", "   Error in module 0x3 (status = 0x2, info = 0x1)"
                )
                + CLOSING,
                1,
                FailureKind.EXCESS_VREF,
                Stage.SWEEP,
                [1],
            ),
            (
                "frames stopped in the sweep",
                PASS0_TO_SEARCH.replace("Average = 3.2000\r\nSetting Vref A to 2\r\n", "")
                + lines("No new frame from the camera for 1 s")
                + CLOSING,
                0,
                FailureKind.NO_FRAMES,
                Stage.SWEEP,
                [],
            ),
            (
                "frames stopped at the last sweep code",
                PASS0_TO_BALANCING
                + PASS0_MET
                + PASS1_START
                + sweep_fails
                + lines("No new frame from the camera for 1 s")
                + CLOSING,
                1,
                FailureKind.NO_FRAMES,
                Stage.SWEEP,
                [1],
            ),
            (
                "frames stopped in the settling",
                PASS0_TO_BALANCING.replace(".. Done.", "...").rstrip("\r\n")
                + "\r\nNo new frame from the camera for 1 s\r\n"
                + CLOSING,
                0,
                FailureKind.NO_FRAMES,
                Stage.SETTLING,
                [],
            ),
            (
                "image too small",
                lines(
                    r"Loading .\x64tm6740Nd_8_x.CCA",
                    "Calibrating 16 x 16 @ 8-bits.",
                    "Image of 16 x 16 is too small for the tap regions",
                )
                + CLOSING,
                0,
                FailureKind.IMAGE_TOO_SMALL,
                Stage.START,
                [],
            ),
            (
                "light lost in the search",
                PASS0_TO_SEARCH
                + lines(
                    "Average = 3.1000",
                    "Average = 170.0000",
                    "Light source did not take level 49152",
                )
                + CLOSING,
                0,
                FailureKind.LIGHT_NOT_ANSWERING,
                Stage.SEARCH,
                [],
            ),
            (
                "second node's setting not taken",
                PASS0_TO_SEARCH[: PASS0_TO_SEARCH.index("Average")]
                + lines("Instrument node 127 did not take setting 526")
                + CLOSING,
                0,
                FailureKind.LIGHT_NOT_ANSWERING,
                Stage.START,
                [],
            ),
            (
                "vref not acknowledged",
                PASS0_TO_SEARCH[: PASS0_TO_SEARCH.index("Average = 1.8")]
                + lines("Camera did not acknowledge :VRA=001")
                + CLOSING,
                0,
                FailureKind.CAMERA_NOT_ANSWERING,
                Stage.SWEEP,
                [],
            ),
            (
                "preset not acknowledged",
                PASS0_TO_BALANCING
                + PASS0_MET
                + lines(r"Loading .\x64tm6740b2d_8_x.CCA", "Camera did not acknowledge :SMB=4"),
                1,
                FailureKind.PRESET_NOT_ACKNOWLEDGED,
                Stage.SETUP,
                [1],
            ),
            (
                "camera file",
                PASS0_TO_BALANCING
                + PASS0_MET
                + lines(
                    r"Loading .\x64tm6740b2d_8_x.CCA",
                    "CorCamLoad(hCam, CCA_FILE2)",
                    "   Error in module 0x3 (status = 0x2, info = 0x1)",
                    "   <File not found>",
                ),
                1,
                FailureKind.SETUP,
                Stage.SETUP,
                [1],
            ),
            (
                "port",
                PASS0_TO_BALANCING + PASS0_MET + lines("Cannot open communications port"),
                1,
                FailureKind.SETUP,
                Stage.SETUP,
                [1],
            ),
        ]
        for name, text, mode, kind, stage, pages in cases:
            with self.subTest(name):
                t = rebuild_text(text)
                run = t.runs[-1]
                p = run.passes[-1]
                self.assertEqual(len(t.runs), 1)
                self.assertEqual(run.unknown, [])
                self.assertEqual(p.mode, mode)
                self.assertEqual((p.failure.kind, p.failure.stage), (kind, stage))
                self.assertEqual([r.page for r in summary.summarise(t).pages], pages)
                self.assertNotEqual(run.end, RunEnd.CUT)
        p = one_run(cases[0][1]).passes[1]
        self.assertEqual([s.code for s in p.sweep], list(range(20)))
        self.assertEqual(p.failure.line, p.sweep[-1].line)
        light = one_run(cases[5][1]).passes[0].light
        self.assertEqual(
            [(pt.level, pt.taken) for pt in light], [(0, True), (32768, True), (49152, False)]
        )
        # The code after the last reading was sent before the frames were
        # found stopped.
        self.assertEqual(
            one_run(cases[1][1]).passes[0].commands, [":VRA=000", ":VRA=001", ":VRA=002"]
        )
        stopped = one_run(
            PASS0_TO_SEARCH
            + lines(
                "Average = 3.1000", "Average = 170.0000", "No new frame from the camera for 1 s"
            )
            + CLOSING
        ).passes[0]
        self.assertEqual(
            [(pt.level, pt.value) for pt in stopped.light],
            [(0, 3.1), (32768, 170.0), (49152, None)],
        )

    def test_startup_failures_end_the_program(self):
        for text in (
            "Cannot open CAL file\r\n",
            "CAL file's MAC address is incomplete\r\n",
            "Bridge with MAC: 00-0A-95-9D-68-99 not found",
        ):
            with self.subTest(text):
                run = one_run(text)
                self.assertEqual(
                    (run.end, run.passes, run.unknown), (RunEnd.STARTUP_FAILED, [], [])
                )

    def test_cut_in_the_middle_of_a_pass(self):
        cut = PASS0_TO_BALANCING[: PASS0_TO_BALANCING.index("Average = 238.0")] + "Average = 23"
        t = rebuild_text(cut)
        run = t.runs[0]
        self.assertEqual((run.end, run.cut_last_line), (RunEnd.CUT, True))
        self.assertEqual(levels(run.passes[0], Stage.SEARCH), [0, 32768, 49152, None])
        self.assertEqual(run.passes[0].uncertain_from, 12)
        self.assertEqual(summary.summarise(t).pages, [])
        self.assertEqual(
            page.run_end(run),
            "is cut off: the transcript ends in pass 0, in the coarse light search",
        )

    def test_balancing_that_ended_before_the_cut_names_its_page_as_not_seen(self):
        t = rebuild_text(PASS0_TO_BALANCING + PASS0_MET)
        self.assertEqual(summary.summarise(t).pages[0].state, PageState.NOT_SEEN)


class AnyFile(scratch.KeepsOnFailure):
    def test_unknown_lines_are_kept_once_and_change_nothing(self):
        whole = summary.summarise(rebuild_text(PASS0_TO_BALANCING + PASS0_MET + PASS1_START)).pages
        odd = "fixme: something else on the console"
        for after in (
            "Setting Vref A to 2",
            "Average = 241.0000",
            "Stabilizing CCD.. Done.",
            "Iteration 1:",
        ):
            with self.subTest(after=after):
                text = PASS0_TO_BALANCING + PASS0_MET + PASS1_START
                at = text.index("\r\n", text.index(after)) + 2
                t = rebuild_text(text[:at] + (odd + "\r\n") * 3 + text[at:])
                u = t.runs[0].unknown
                self.assertEqual(
                    [(x.text, x.count, x.line) for x in u], [(odd, 3, text[:at].count("\r\n") + 1)]
                )
                self.assertEqual(summary.summarise(t).pages, whole)
        many = rebuild_text(PASS0_TO_BALANCING + lines(*["odd line %d" % i for i in range(100)]))
        self.assertEqual((len(many.runs[0].unknown), many.runs[0].unknown_more), (30, 70))

    def test_a_transcript_kept_by_powershell_reads_the_same(self):
        text = PASS0_TO_BALANCING + PASS0_MET + PASS1_START
        plain = summary.summarise(rebuild_text(text)).pages
        cases = [
            ("utf-16-le", b"\xff\xfe" + text.encode("utf-16-le")),
            ("utf-16-be", b"\xfe\xff" + text.encode("utf-16-be")),
            ("utf-8", b"\xef\xbb\xbf" + text.encode("utf-8")),
            ("utf-16-le cut on an odd byte", b"\xff\xfe" + text.encode("utf-16-le") + b"A"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                t = tapcal_report.transcript_of(raw)
                self.assertEqual((summary.summarise(t).pages, t.runs[0].unknown), (plain, []))
        cut = b"\xff\xfe" + text.encode("utf-16-le")[:-3]
        t = tapcal_report.transcript_of(cut)
        self.assertEqual(t.runs[0].end, RunEnd.CUT)

    def test_unusable_input_exits_2_with_one_line(self):
        """Every input or option the report cannot use: exit 2, one line on
        standard error naming the file, nothing written, no traceback."""
        work = self.scratch("report-test.")

        def put(name, content):
            path = os.path.join(work, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
            return path

        good = put("good.txt", (PASS0_TO_BALANCING + PASS0_MET + PASS1_START).encode())
        with open(COMPLETE_STATE, "rb") as f:
            kept_state = f.read()

        def state_with(page_key, name, value=KeyError):
            """The kept state file with one field of a page set to `value`,
            or taken out."""
            state = json.loads(kept_state)
            if value is KeyError:
                del state["pages"][page_key][name]
            else:
                state["pages"][page_key][name] = value
            return json.dumps(state).encode()

        big = put("big.txt", b"Average = 12.5000\r\n" * (16 * 1024 * 1024 // 19 + 1))
        cases = [
            (
                "png",
                [put("png", b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR")],
                "is not a transcript of tapcal",
            ),
            ("empty", [put("empty", b"")], "is not a transcript of tapcal: it is empty"),
            (
                "prose",
                [put("prose", b"Dear engineer,\nplease find the calibration attached.\n")],
                "is not a transcript",
            ),
            (
                "build log with an Average line",
                [
                    put(
                        "build.log",
                        (
                            b"[ 50%] Building CXX object x.o\n"
                            b"Average = 12.5000\nmake: *** [all] Error 2\n"
                        ),
                    )
                ],
                "is not a transcript",
            ),
            ("larger than 16 MB", [big], "larger than 16 MB"),
            ("missing", [os.path.join(work, "missing")], "cannot read"),
            (
                "a folder without a transcript",
                [
                    os.path.dirname(
                        put(os.path.join("empty-folder", "notes.log"), b"Average = 1.0000\n")
                    )
                ],
                "is a folder without a transcript",
            ),
            (
                "-o into a missing folder",
                [good, "-o", os.path.join(work, "nowhere", "r.html")],
                "does not exist",
            ),
            (
                "--shots missing",
                [good, "--shots", os.path.join(work, "no-shots")],
                "no such folder",
            ),
            ("--state bad JSON", [good, "--state", put("bad.json", b"{not json")], "is not JSON"),
            (
                "--state a JSON list",
                [good, "--state", put("list.json", b"[1, 2]")],
                "not an object",
            ),
            (
                "--state a page of the wrong type",
                [good, "--state", put("wrong.json", b'{"pages": {"1": {"gainA": "044"}}}')],
                "gainA",
            ),
            (
                "--state a log entry of the wrong type",
                [good, "--state", put("log.json", b'{"pages": {}, "log": [1]}')],
                "log",
            ),
            (
                "--state missing",
                [good, "--state", os.path.join(work, "nostate.json")],
                "cannot read",
            ),
            (
                "--state a page without tapB",
                [good, "--state", put("notapb.json", state_with("1", "tapB"))],
                "page 1 has no tapB",
            ),
            (
                "--state a page without gainA",
                [good, "--state", put("nogain.json", state_with("2", "gainA"))],
                "page 2 has no gainA",
            ),
            (
                "--state a code null",
                [good, "--state", put("nullcode.json", state_with("3", "vrefA", None))],
                "page 3: vrefA is null",
            ),
            (
                "--state a tap as text",
                [good, "--state", put("texttap.json", state_with("4", "tapA", "241.2"))],
                'page 4: tapA is "241.2"',
            ),
            (
                "--state a tap not a number",
                [good, "--state", put("nantap.json", state_with("1", "tapA", float("nan")))],
                "page 1: tapA is NaN",
            ),
            ("-o the transcript", [good, "-o", good], "is the transcript it reads"),
            (
                "-o the transcript by another name",
                [good, "-o", os.path.join(work, ".", "good.txt")],
                "is the transcript it reads",
            ),
            (
                "-o the state file",
                [good, "--state", COMPLETE_STATE, "-o", COMPLETE_STATE],
                "is the state file it reads",
            ),
            ("an unknown option", [good, "--colour"], "unrecognized arguments"),
            ("--text with --json", [good, "--text", "--json"], "not allowed"),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                out = os.path.join(work, "out.html")
                r = report_checks.run_report(*(args + (["-o", out] if "-o" not in args else [])))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertFalse(os.path.exists(out))
        with open(good, "rb") as f:
            self.assertEqual(f.read(), (PASS0_TO_BALANCING + PASS0_MET + PASS1_START).encode())
        with open(COMPLETE_STATE, "rb") as f:
            self.assertEqual(f.read(), kept_state)

    def test_state_pages_come_from_its_pages_record(self):
        """The instrument's pages as its state file stores them, whatever its
        log holds."""
        work = self.scratch("report-test.")
        with open(COMPLETE_STATE) as f:
            state = json.load(f)
        state["log"] = []
        state["pages"]["2"]["gainA"] = 0x47
        # The instrument writes a reading that is not a number as null.
        state["pages"]["3"]["tapB"] = None
        path = os.path.join(work, "state.json")
        with open(path, "w") as f:
            json.dump(state, f)
        r = report_checks.run_report(COMPLETE, "--state", path, "--text")
        rows = r.stdout.splitlines()
        self.assertEqual(
            [row.split()[-1] for row in rows[2:6]], ["yes", "NO", "yes", "yes"], r.stdout
        )
        self.assertIn("047", rows[3])
        self.assertEqual(rows[4].split()[-3:], ["241.279", "-", "yes"], r.stdout)
        os.remove(path)
        os.rmdir(work)


class Page(unittest.TestCase):
    def test_every_kind_of_pass_draws_what_it_reached(self):
        """The page of passes cut, failed or bounded at each step: a plot for
        each stage the pass reached, none for the others; the failure, its
        box and the unknown lines shown, escaped."""
        from tapcal_report import plots

        sweep_fails = lines(*["Average = %.4f" % (0.4 + 0.1 * c) for c in range(20)])
        cases = [
            (
                "lowering ran out",
                PASS0_TO_BALANCING
                + lines("Gain balancing stopped: light at 0 with a tap at the top of its range")
                + CLOSING,
                [3],
            ),
            (
                "iteration bound",
                PASS0_TO_BALANCING
                + NEVER_MEETS
                + lines("Gain balancing stopped after 64 iterations: taps not balanced")
                + CLOSING,
                [4],
            ),
            ("cut in the settling", PASS0_TO_BALANCING.rstrip("\r\n")[:-6], [3]),
            (
                "failed sweep, odd line",
                PASS0_TO_BALANCING
                + PASS0_MET
                + PASS1_START
                + sweep_fails
                + lines("<odd & line>")
                + CLOSING,
                [4, 1],
            ),
            ("start-up", "Cannot open CAL file\r\n", []),
        ]
        for name, text, images in cases:
            with self.subTest(name):
                t = rebuild_text(text)
                s = summary.summarise(t)
                html = page.render_html(t, s)
                self.assertEqual(html.count("data:image/png;base64,"), sum(images))
                self.assertEqual(
                    [
                        len(plots.pass_plots(p, s.verdicts[(1, p.index)].balance))
                        for p in t.runs[0].passes
                    ],
                    images,
                )
                for p in t.runs[0].passes:
                    v = s.verdicts[(1, p.index)]
                    if v.box:
                        self.assertIn("Message box: <b>%s</b>" % v.box, html)
                self.assertIn(page.run_end(t.runs[0]), html)
        html = page.render_html(
            rebuild_text(cases[3][1]),
            summary.summarise(rebuild_text(cases[3][1])),
            plot=lambda p, kept: [],
        )
        self.assertIn("&lt;odd &amp; line&gt;", html)
        self.assertNotIn("<odd", html)

    def test_a_file_of_many_runs_has_every_table_and_the_first_passes_in_full(self):
        """20 runs of the kept transcript: plots and tables of readings for
        the first passes only, the verdict and the pages written of all."""
        t = rebuild_text(complete_text() * 20)
        s = summary.summarise(t)
        drawn = []
        html = page.render_html(t, s, plot=lambda p, kept: drawn.append(p) or [("sweep", "data:,")])
        self.assertEqual(len(drawn), page.MAX_PLOTTED_PASSES)
        self.assertEqual(html.count("The printed readings of this pass"), page.MAX_PLOTTED_PASSES)
        self.assertEqual(
            html.count("No plots and no table of readings"), 80 - page.MAX_PLOTTED_PASSES
        )
        # The latest runs are drawn first: runs 20 to 17. Run 1, pass 1 (the
        # kept transcript's lines 29 to 54) is not.
        self.assertEqual([id(p) for p in drawn[:4]], [id(p) for p in t.runs[-1].passes])
        self.assertTrue("This pass's lines are 29 to 54 of the transcript." in html)
        self.assertFalse("This pass's lines are 2062 to 2087 of the transcript." in html)
        self.assertEqual(html.count("<h3>Pages written in run "), 20)
        self.assertEqual(html.count('<p class="verdict ok">page 4 written'), 20)

    def test_verdict_lines(self):
        """(transcript, words the pass's verdict has)."""
        unsettled = PASS0_TO_BALANCING.replace(
            "Stabilizing CCD.. Done.", "Stabilizing CCD." + "." * 10 + " Done."
        )
        cases = [
            (
                "settled, balanced",
                PASS0_TO_BALANCING + PASS0_MET + PASS1_START,
                [
                    "page 1 written",
                    "settled after 1 unsettled reading;",
                    "balance at the kept code 045: A 239.300 B 239.000, B-A -0.13 %",
                ],
                "ok",
            ),
            (
                "never settled",
                unsettled + PASS0_MET + PASS1_START,
                ["never settled (10 unsettled readings)"],
                "warn",
            ),
            (
                "failed",
                PASS0_TO_BALANCING + lines("No new frame from the camera for 1 s") + CLOSING,
                [
                    "failed in the gain balancing: the camera's frames stopped for 1 s "
                    '(line 18: "No new frame from the camera for 1 s")'
                ],
                "fail",
            ),
            (
                "kept reading at the top",
                PASS0_TO_BALANCING
                + lines(iteration(0, 220.0, 239.0), iteration(1, 250.0, 239.0))
                + PASS1_START,
                [
                    "balance at the kept code 043: A 250.000 B 239.000",
                    "043: B-A -4.50 % is beyond the 1 % limit",
                    "043: tap A at 250.000, at or above 250",
                ],
                "warn",
            ),
            (
                "tie",
                PASS0_TO_BALANCING
                + lines(
                    iteration(0, 236.0, 239.0),
                    iteration(1, 237.0, 239.0),
                    iteration(2, 241.0, 239.0),
                )
                + PASS1_START,
                [
                    "balance at the kept code 043: A 237.000 B 239.000, B-A +0.84 % or 044: A"
                    " 241.000"
                ],
                "warn",
            ),
        ]
        for name, text, words, cls in cases:
            with self.subTest(name):
                t = rebuild_text(text)
                p = t.runs[0].passes[0]
                v = summary.summarise(t).verdicts[(1, 0)]
                line = page.verdict_line(p, v)
                for w in words:
                    self.assertIn(w, line)
                self.assertEqual(page.verdict_class(v), cls)


class EndToEndHook(scratch.KeepsOnFailure):
    """The checks that every end-to-end run gets, on the kept complete run."""

    def folder(self, transcript):
        work = self.scratch("report-test.")
        with open(os.path.join(work, "out.txt"), "w", newline="") as f:
            f.write(transcript)
        with open(COMPLETE_STATE) as src, open(os.path.join(work, "state.json"), "w") as dst:
            dst.write(src.read())
        return work

    def test_the_checks_pass_on_a_sound_run_and_catch_each_fault(self):
        with open(COMPLETE, newline="") as f:
            text = f.read()
        cases = [
            ("the run as kept", text, None, 0),
            ("a failure expected that the run did not have", text, "no frames", 1),
            (
                "a sweep line more than the instrument received",
                text.replace("Setting Vref A to 6", "Average = 3.5000\r\nSetting Vref A to 6", 1),
                None,
                1,
            ),
            (
                "a search reading that leads elsewhere",
                text.replace("Average = 213.7390", "Average = 250.7390", 1),
                None,
                1,
            ),
            (
                "a line the report does not know",
                text.replace(
                    "Stabilizing CCD. Done.", "Stabilizing CCD. Done.\r\nsomething else", 1
                ),
                None,
                1,
            ),
        ]
        for name, transcript, expect, failures in cases:
            with self.subTest(name):
                got = report_checks.transcript_agrees(self.folder(transcript), expect)
                self.assertEqual(len(got), failures, got)

    def test_the_failure_the_lines_name(self):
        sweep_fails = lines(*["Average = %.4f" % (0.4 + 0.1 * c) for c in range(20)])
        cases = [
            (PASS0_TO_BALANCING + PASS0_MET + PASS1_START + CLOSING, None),
            (PASS1_START + sweep_fails + CLOSING, "excess vref"),
            (
                PASS0_TO_BALANCING + lines("No new frame from the camera for 1 s") + CLOSING,
                "no frames",
            ),
            (
                lines(r"Loading .\x64tm6740Nd_8_x.CCA", "Camera did not acknowledge :SMDA"),
                "preset not acknowledged",
            ),
            (
                PASS0_TO_BALANCING
                + lines(iteration(0, 236.0, 239.0), "Camera did not acknowledge :MGA=043")
                + CLOSING,
                "camera not answering",
            ),
            (
                PASS0_TO_SEARCH + lines("Light source did not take level 0") + CLOSING,
                "light not answering",
            ),
            (
                PASS0_TO_SEARCH + lines("Light source did not switch on") + CLOSING,
                "light not answering",
            ),
            (
                PASS1_START + lines("Light source did not switch off") + CLOSING,
                "light not answering",
            ),
            (
                PASS1_START + lines("Instrument node 127 did not take setting 526") + CLOSING,
                "light not answering",
            ),
            (
                PASS0_TO_BALANCING
                + PASS0_MET
                + lines(
                    "Taps not proven balanced at the kept code: A 239.300 B 239.000, B-A -0.125 %"
                    " +- 0.900 % of their mean over 12 frames"
                )
                + CLOSING,
                "not proven balanced at the kept code",
            ),
            (
                PASS0_TO_BALANCING
                + PASS0_MET
                + lines("Camera answered :WRPG1 more than once")
                + CLOSING,
                "page answered more than once",
            ),
        ]
        for text, want in cases:
            with self.subTest(want=want):
                self.assertEqual(report_checks.failure_in_lines(text.replace("\r\n", "\n")), want)
                t = rebuild_text(text)
                named = [p.failure.kind.value for r in t.runs for p in r.passes if p.failure]
                self.assertEqual(named, [want] if want else [])


class AnyInput(unittest.TestCase):
    def test_no_damage_to_a_transcript_raises(self):
        """Lines of the complete run shuffled, dropped, doubled, cut, glued
        and with readings that are not numbers: every variant is rebuilt,
        judged, tabled and drawn, or refused as not a transcript, and
        nothing else."""
        import random
        from tapcal_report import plots

        with open(COMPLETE, "rb") as f:
            base = f.read().decode("latin-1").split("\r\n")
        rng = random.Random(22)
        for seed in range(300):
            ls = list(base)
            for _ in range(rng.randint(1, 8)):
                i = rng.randrange(len(ls))
                how = rng.randrange(6)
                if how == 5:
                    ls[i] = re.sub(
                        r"\d+\.\d+",
                        rng.choice(["inf", "-nan(ind)", "1.#INF0", "nan"]),
                        ls[i],
                        count=1,
                    )
                elif how == 0:
                    del ls[i]
                elif how == 1:
                    ls.insert(rng.randrange(len(ls)), ls[i])
                elif how == 2:
                    ls[i] = ls[i][: rng.randrange(len(ls[i]) + 1)]
                elif how == 3 and i + 1 < len(ls):
                    ls[i: i + 2] = [ls[i] + ls[i + 1]]
                else:
                    rng.shuffle(ls)
            text = "\r\n".join(ls)
            with self.subTest(seed=seed):
                try:
                    t = rebuild_text(text)
                except tapcal_report.NotATranscript:
                    continue
                s = summary.summarise(t)
                page.page_table_text(t, s)
                json.dumps(
                    [summary.plain(t), summary.plain(s.pages), summary.plain(s.verdicts)],
                    allow_nan=False,
                )
                # Plotting is slow: every 30th variant is drawn.
                page.render_html(
                    t, s, plot=plots.pass_plots if seed % 30 == 0 else lambda p, kept: []
                )


class InBrowser(scratch.KeepsOnFailure):
    """The page of the complete run as headless Chromium renders it."""

    def test_complete_run_page_renders_with_every_plot(self):
        work = self.scratch("report-test.")
        shots = os.path.join(work, "shots")
        os.makedirs(shots)
        shot = subprocess.run(
            [
                report_checks.PYTHON,
                "-c",
                (
                    "import sys; from PIL import Image; Image.new('RGB', (64, 48), (90, 90, 90))"
                    ".save(sys.argv[1])"
                ),
                os.path.join(shots, "pass-2.png"),
            ]
        )
        self.assertEqual(shot.returncode, 0)
        path = os.path.join(work, "report.html")
        r = report_checks.run_report(
            COMPLETE, "--state", COMPLETE_STATE, "--shots", shots, "-o", path
        )
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count("<img "), 17)  # four plots per pass, one screenshot
        self.assertNotIn("http", text.replace("http-equiv", ""))
        self.assertEqual(
            report_checks.render_in_chromium(path, expect_images=17, min_plot_width=500, work=work),
            [],
        )

    def test_the_browser_check_catches_a_page_that_fetches(self):
        work = self.scratch("report-test.")
        path = os.path.join(work, "fetching.html")
        with open(path, "w") as f:
            f.write('<html><body><p>x</p><img src="http://example.invalid/plot.png"></body></html>')
        failures = report_checks.render_in_chromium(path, expect_images=1, work=work)
        self.assertTrue(any("loaded" in f for f in failures), failures)
        self.assertTrue(any("example.invalid" in f for f in failures), failures)
        self.assertTrue(any("blank" in f for f in failures), failures)

    def test_the_browser_check_catches_small_plots(self):
        work = self.scratch("report-test.")
        path = os.path.join(work, "small.html")
        small = subprocess.run(
            [
                report_checks.PYTHON,
                "-c",
                (
                    "import io, base64; from PIL import Image; "
                    "b = io.BytesIO(); Image.new('RGB', (288, 208), (9, 9, 9)).save(b, 'PNG'); "
                    "print(base64.b64encode(b.getvalue()).decode())"
                ),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        with open(path, "w") as f:
            f.write(
                '<html><body><img alt="sweep" src="data:image/png;base64,%s"></body></html>'
                % small.stdout.strip()
            )
        failures = report_checks.render_in_chromium(
            path, expect_images=1, min_plot_width=500, work=work
        )
        self.assertTrue(any("narrower than 500" in f for f in failures), failures)


if __name__ == "__main__":
    unittest.main()
