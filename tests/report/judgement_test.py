#!/usr/bin/python3
"""Tests of the report's judgement of a run: its one verdict and the
criteria behind it, the pages' as found and as left, the plausibility
warnings, and the history of several transcripts (its order, its rows, its
--json), on transcripts made from a kept complete run with one pass changed
the way a real run would have printed it."""

import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report_checks  # noqa: E402
import report_test as fx  # noqa: E402 (the hand-made transcripts' pieces)
from tapcal_report import page, plots, summary  # noqa: E402
from tapcal_report.summary import Criterion, Plausibility  # noqa: E402

with open(fx.COMPLETE, "rb") as _f:
    COMPLETE_TEXT = _f.read().decode("latin-1").replace("\r\n", "\n")


def passes_of(text):
    """The complete run cut into its four passes (from each Loading line)
    and what follows the last (the closing prompt)."""
    rows = text.splitlines()
    starts = [i for i, row in enumerate(rows) if row.startswith("Loading ")]
    closing = next(i for i, row in enumerate(rows) if row.startswith("Application Terminating"))
    bounds = starts + [closing]
    return [rows[a:b] for a, b in zip(bounds, bounds[1:])], rows[closing:]


def with_pass(mode, balancing=None, settling=None, stop_after=None, drop=False):
    """The complete run with pass `mode`'s balancing lines (or its settling
    line) replaced; `stop_after` cuts the transcript after that line of the
    pass; `drop` leaves the pass out."""
    passes, tail = passes_of(COMPLETE_TEXT)
    out = []
    for m, rows in enumerate(passes):
        if m == mode:
            if drop:
                continue
            head = [r for r in rows if not r.startswith("Iteration ")]
            if settling is not None:
                head = [settling if r.startswith("Stabilizing CCD.") else r for r in head]
            its = (
                [r for r in rows if r.startswith("Iteration ")] if balancing is None else balancing
            )
            rows = head + its
            if stop_after is not None:
                rows = rows[: next(i for i, r in enumerate(rows) if r.startswith(stop_after)) + 1]
                out += rows
                return "\r\n".join(out) + "\r\n"
        out += rows
    return "\r\n".join(out + tail) + "\r\n"


def judged(text, state=None):
    t = fx.rebuild_text(text)
    run = t.runs[-1]
    return run, summary.judge(run, state)


def check(j, criterion):
    return next(c for c in j.checks if c.criterion is criterion)


SOUND_MISMATCHES = (-10, -3, 3, 5, 10)
TIE = [fx.iteration(0, 236.0, 239.0), fx.iteration(1, 237.0, 239.0), fx.iteration(2, 241.0, 239.0)]


class Verdict(unittest.TestCase):
    def test_the_run_verdict_names_the_first_criterion_not_met(self):
        """(case, transcript, calibrated, pages written, words of the
        headline, the criteria not met)."""
        cases = [
            ("sound run", COMPLETE_TEXT, True, 4, "Calibrated: 4 of 4 pages", set()),
            (
                "pass 2 failed in the balancing",
                with_pass(
                    2,
                    [
                        fx.iteration(0, 238.7, 241.3),
                        "No new frame from the camera for 1 s",
                        "Application Terminating, press any key...",
                    ],
                    stop_after="Application",
                ),
                False,
                2,
                (
                    "Not calibrated: 2 of 4 pages written; pass 2 failed in the gain balancing: the"
                    " camera's frames stopped for 1 s"
                ),
                {
                    Criterion.PASSES,
                    Criterion.BALANCED,
                    Criterion.READINGS,
                    Criterion.SETTLED,
                    Criterion.CERTAIN,
                },
            ),
            (
                "cut in the settling of pass 3",
                with_pass(3, stop_after="Stabilizing"),
                False,
                3,
                (
                    "Not calibrated: 3 of 4 pages written; the transcript ends in pass 3, in the"
                    " gain balancing, before its first reading"
                ),
                # Pass 3 did not reach its page: nothing of it is certain.
                {Criterion.PASSES, Criterion.BALANCED, Criterion.READINGS, Criterion.CERTAIN},
            ),
            (
                "pass 0 missing",
                with_pass(0, drop=True),
                False,
                3,
                "Not calibrated: 3 of 4 pages written; pass 0 is not in the transcript",
                {
                    Criterion.PASSES,
                    Criterion.BALANCED,
                    Criterion.READINGS,
                    Criterion.SETTLED,
                    Criterion.CERTAIN,
                },
            ),
            (
                "kept reading at the clip and 4.5 % apart",
                with_pass(1, [fx.iteration(0, 220.0, 239.0), fx.iteration(1, 250.0, 239.0)]),
                False,
                4,
                (
                    "Not calibrated: 4 of 4 pages written; page 2's balance at the kept code is"
                    " -4.50 %, beyond the 1 % limit"
                ),
                {Criterion.BALANCED, Criterion.READINGS},
            ),
            (
                "kept readings below 225",
                with_pass(1, [fx.iteration(0, 220.0, 222.0), fx.iteration(1, 222.1, 222.0)]),
                False,
                4,
                (
                    "Not calibrated: 4 of 4 pages written; page 2's kept readings (A 222.100 B"
                    " 222.000) are not in 225 to 250"
                ),
                {Criterion.READINGS},
            ),
            (
                "never settled",
                with_pass(2, settling="Stabilizing CCD." + "." * 10 + " Done."),
                False,
                4,
                (
                    "Not calibrated: 4 of 4 pages written; page 3 did not settle (10 unsettled"
                    " readings)"
                ),
                {Criterion.SETTLED},
            ),
            (
                "a tie the digits cannot decide",
                with_pass(3, TIE),
                False,
                4,
                (
                    "Not calibrated: 4 of 4 pages written; page 4 is uncertain (kept code 043 or"
                    " 044: the printed digits cannot decide)"
                ),
                {Criterion.CERTAIN},
            ),
            (
                "a damaged balancing line",
                with_pass(
                    0,
                    [
                        fx.iteration(0, 238.725, 241.365),
                        "Iteration 1: A tap avg intensity =    24",
                        fx.iteration(2, 241.237, 241.513),
                        fx.iteration(3, 242.471, 241.532),
                    ],
                ),
                False,
                4,
                "page 1 is uncertain (damaged line",
                {Criterion.BALANCED, Criterion.READINGS, Criterion.CERTAIN},
            ),
            (
                "instrument node 127 refused its setting",
                fx.PASS0_TO_SEARCH.split("Average")[0]
                + fx.lines("Instrument node 127 did not take setting 198.0")
                + fx.CLOSING,
                False,
                0,
                (
                    "Not calibrated: 0 of 4 pages written; pass 0 failed in the start of the "
                    "calibration: instrument node 127 did not take setting 198.0"
                ),
                set(Criterion),
            ),
            (
                "the light refused a level",
                fx.PASS0_TO_SEARCH
                + fx.lines("Average = 3.1000", "Light source did not take level 32768")
                + fx.CLOSING,
                False,
                0,
                (
                    "Not calibrated: 0 of 4 pages written; pass 0 failed in the coarse light "
                    "search: the light source did not take a write"
                ),
                set(Criterion),
            ),
        ]
        for name, text, calibrated, written, words, unmet in cases:
            with self.subTest(name):
                run, j = judged(text)
                self.assertEqual(j.calibrated, calibrated)
                self.assertEqual(j.written, written)
                headline = page.headline(run, j)
                self.assertIn(words, headline)
                self.assertEqual({c.criterion for c in j.checks if not c.met}, unmet)

    def test_a_reading_that_is_no_measurement_fails_its_pass_with_the_figures(self):
        """The program's lines for a kept reading that is no measurement, and
        for a camera too noisy to lower out of the clip: (case, the pass's
        lines from iteration 0, the headline's cause, the kept readings'
        criterion for that page)."""
        met = [
            fx.iteration(0, 238.7, 241.3),
            fx.iteration(1, 240.0, 241.3),
            fx.iteration(2, 241.2, 241.3),
        ]
        cases = [
            (
                "clipped",
                met + ["Taps clipped at the kept code: A 0.0 % B 0.6 % of samples at full scale"],
                (
                    "pass 1 failed in the gain balancing: a tap was clipped at the kept code (A 0.0"
                    " %, B 0.6 % of samples at full scale; limit 0.5 %)"
                ),
                "clipped: A 0.0 %, B 0.6 % of samples at full scale; limit 0.5 %",
            ),
            (
                "outside the range",
                [
                    fx.iteration(0, 127.5, 127.5),
                    fx.iteration(1, 127.5, 127.5),
                    (
                        "Taps outside the working range at the kept code: A 127.500 B 127.500,"
                        " range 225.0 to 250.0"
                    ),
                ],
                (
                    "pass 1 failed in the gain balancing: the reading at the kept code is outside"
                    " the working range (A 127.500, B 127.500; range 225.0 to 250.0)"
                ),
                "outside: A 127.500, B 127.500; range 225.0 to 250.0",
            ),
            (
                "too noisy",
                [
                    "Gain balancing stopped: taps below 225.0 still clipped (A 0.2 % B 0.8 % at"
                    " full scale): camera too noisy"
                ],
                (
                    "pass 1 failed in the lowering of the light: the camera is too noisy: a tap"
                    " still clipped (A 0.2 %, B 0.8 % of samples at full scale with both taps below"
                    " 225.0)"
                ),
                "too noisy: A 0.2 %, B 0.8 % of samples at full scale with both taps below 225.0",
            ),
        ]
        for name, balancing, cause, detail in cases:
            with self.subTest(name):
                run, j = judged(
                    with_pass(
                        1,
                        balancing + ["Application Terminating, press any key..."],
                        stop_after="Application",
                    )
                )
                self.assertEqual(
                    page.headline(run, j), "Not calibrated: 1 of 4 pages written; " + cause
                )
                readings = check(j, Criterion.READINGS)
                self.assertEqual([r.met for r in readings.passes], [True, False])
                view = page.judgement_view(run, j)
                shown = next(
                    c for c in view["criteria"] if c["text"].startswith("The kept readings")
                )
                self.assertEqual(shown["detail"][1], (2, False, detail))
                self.assertEqual(run.passes[1].page, summary.PageState.NONE)
                self.assertIn(
                    cause.split(": ", 1)[1],
                    page.verdict_line(run.passes[1], summary.verdict(run.passes[1])),
                )

    def test_kept_runs_whose_reading_was_no_measurement(self):
        """End-to-end runs kept as the program wrote them: a camera of 20
        counts of noise that still clipped with both taps below 225, and
        camera files that declare 9 bits of an 8-bit camera (every reading a
        quarter of the byte doubled). (fixture, headline, warnings)."""
        cases = [
            (
                "too-noisy.txt",
                (
                    "Not calibrated: 0 of 4 pages written; pass 0 failed in the lowering of the"
                    " light: the camera is too noisy: a tap still clipped (A 3.1 %, B 5.2 % of"
                    " samples at full scale with both taps below 225.0)"
                ),
                {Plausibility.VREF_AT_ZERO},
            ),
            (
                "depth-9.txt",
                (
                    "Not calibrated: 0 of 4 pages written; pass 0 failed in the gain balancing: the"
                    " reading at the kept code is outside the working range (A 127.500, B 127.500;"
                    " range 225.0 to 250.0)"
                ),
                {Plausibility.SEARCH_NEVER_IN_WINDOW},
            ),
        ]
        # As written, and copied from consoles of 40 and 80 columns: their
        # one line wider than 80 is joined back though no other line wraps.
        shapes = [
            ("as written", lambda text: text),
            ("40 columns", lambda text: fx.wrapped(text, 40)),
            ("80 columns", lambda text: fx.wrapped(text, 80)),
            ("80 columns, padded", lambda text: fx.wrapped(text, 80, pad=True)),
        ]
        for name, headline, warnings in cases:
            with open(os.path.join(HERE, "fixtures", name), "rb") as f:
                text = f.read().decode("latin-1")
            for shape, copy in shapes:
                with self.subTest(name, shape=shape):
                    run, j = judged(copy(text))
                    self.assertEqual(run.unknown, [])
                    self.assertEqual(page.headline(run, j), headline)
                    self.assertEqual({w.kind for w in j.warnings}, warnings)
                    self.assertEqual([r.met for r in check(j, Criterion.READINGS).passes], [False])

    def test_the_balance_criterion_shows_each_page_with_its_limit(self):
        run, j = judged(COMPLETE_TEXT)
        view = page.judgement_view(run, j)
        balanced = next(c for c in view["criteria"] if c["text"].startswith("Each page's balance"))
        self.assertEqual(
            [text.replace("\u00a0", " ") for _, _, text in balanced["detail"]],
            [
                "+0.11 % (limit ±1.00 %)",
                "-0.03 % (limit ±1.00 %)",
                "+0.10 % (limit ±1.00 %)",
                "+0.10 % (limit ±1.00 %)",
            ],
        )

    def test_a_tie_the_state_resolves_is_certain_and_shown_beside_the_code(self):
        """Kept 043 or 044: the instrument's stored code settles which, the
        page shows it beside the tie and judges the reading at that code."""
        text = with_pass(3, TIE)
        for stored, balance in ((0x43, 0.84), (0x44, -0.83)):
            with self.subTest(stored=stored):
                state = {
                    4: {
                        "gainA": stored,
                        "gainB": 0x42,
                        "vrefA": 6,
                        "vrefB": None,
                        "tapA": None,
                        "tapB": None,
                    }
                }
                run, j = judged(text, state)
                self.assertTrue(check(j, Criterion.CERTAIN).met)
                rec = next(r for r in j.records if r.page == 4)
                self.assertEqual(rec.kept, (0x43, 0x44))
                self.assertEqual(rec.state_code, stored)
                shown = check(j, Criterion.BALANCED).passes[3].values
                self.assertEqual([round(v, 2) for v in shown], [balance])
                view = page.judgement_view(run, j)
                self.assertEqual(
                    view["records"][3]["kept"], "043 or 044 (instrument: %03X)" % stored
                )
        run, j = judged(text, {4: {"gainA": 0x45, "gainB": 0x42}})
        self.assertFalse(
            check(j, Criterion.CERTAIN).met,
            "a stored code that is neither candidate settles nothing",
        )


class AsFoundAsLeft(unittest.TestCase):
    def test_each_page_has_its_balance_before_and_after_and_where_it_ran(self):
        run, j = judged(COMPLETE_TEXT)
        got = [
            (
                r.page,
                r.raised,
                round(r.as_found, 2),
                tuple(round(x, 2) for x in r.as_left),
                r.steps,
                r.vref,
                r.level,
            )
            for r in j.records
        ]
        # Page 1: iteration 0 A 238.725 B 241.365; kept 044 at iteration 2,
        # A 241.237 B 241.513, two steps from 042; vref 6; the descent's
        # level 45568.
        self.assertEqual(got[0], (1, ("A",), 1.1, (0.11,), (2,), 6, 45568))
        self.assertEqual([g[5] for g in got], [6, 7, 6, 6])
        self.assertEqual(len(got), 4)

    def test_a_failed_pass_is_not_said_to_have_kept_its_code(self):
        text = (
            fx.PASS0_TO_BALANCING
            + fx.PASS0_MET
            + fx.lines("Taps not balanced at the kept code: A 239.300 B 239.000")
            + fx.CLOSING
        )
        t = fx.rebuild_text(text)
        p = t.runs[0].passes[0]
        words = page.kept_words(p, summary.verdict(p))
        self.assertEqual(
            words, "The balancing stopped with tap A's gain at 045; no page was stored."
        )


class Warnings(unittest.TestCase):
    def test_plausibility_warnings(self):
        """(case, transcript, warnings expected). Warnings never fail a run
        on their own."""
        climb = fx.lines(
            "Average = 3.1000",
            *["Average = 200.0000"] * 16,
            "Setting gains at average intensity of 200.000000",
            "Stabilizing CCD. Done.",
        )
        falls = fx.lines(
            "Average = 3.1000",
            "Average = 170.0000",
            "Average = 252.0000",
            "Average = 160.0000",
            "Average = 238.0000",
            "Coarse set complete. Setting fine.",
            "Average = 238.0000",
            "Setting gains at average intensity of 238.000000",
            "Stabilizing CCD. Done.",
        )
        sweep_head = fx.lines(
            r"Loading .\x64tm6740Nd_8_x.CCA",
            "Calibrating 640 x 480 @ 8-bits.",
            "Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.",
            "Use '/' and '*' keys to change light. Press 'ESC' to start.",
        )
        at_zero = (
            sweep_head
            + fx.lines("Average = 3.4000", "Setting Vref A to 0")
            + fx.PASS0_TO_BALANCING[len(fx.PASS0_TO_SEARCH):]
        )
        flat = sweep_head + fx.lines(*["Average = 2.5000"] * 20) + fx.CLOSING
        balanced_in = fx.lines(
            fx.iteration(0, 236.0, 238.0),
            fx.iteration(1, 237.9, 238.0),
            fx.iteration(2, 239.8, 238.0),
        )
        # Tap A raised to meet tap B at 241.5: the kept readings lie above
        # the window, as they do whenever tap B is the brighter.
        above = fx.lines(
            fx.iteration(0, 238.0, 241.5),
            fx.iteration(1, 240.0, 241.5),
            fx.iteration(2, 241.4, 241.5),
            fx.iteration(3, 242.8, 241.5),
        )
        # Tap A read 233.0 at iteration 0, after a search and a descent that
        # ended on 238.0: the light moved during the settling.
        light_moved = fx.lines(
            fx.iteration(0, 233.0, 236.0),
            fx.iteration(1, 234.5, 236.0),
            fx.iteration(2, 236.0, 236.0),
        )
        # Tap B, whose gain stays, went from 240.0 to 237.0 (-1.25 %).
        drifted = fx.lines(
            fx.iteration(0, 236.0, 240.0),
            fx.iteration(1, 236.8, 238.0),
            fx.iteration(2, 237.6, 237.0),
        )
        # The lowering took the light down after the descent: tap A's level
        # at iteration 0 is the lowering's, not the search's.
        lowered = fx.lines(
            "Tap at the top of its range: light lowered to 39324",
            fx.iteration(0, 226.0, 239.5),
            *[fx.iteration(n, 226.0 + 1.2 * n, 239.5) for n in range(1, 12)],
        )
        cases = [
            ("sound pass", fx.PASS0_TO_BALANCING + balanced_in + fx.PASS1_START, set()),
            (
                "kept readings above 240, balanced",
                fx.PASS0_TO_BALANCING + above + fx.PASS1_START,
                set(),
            ),
            (
                "lowered, then balanced far below the window",
                fx.PASS0_TO_BALANCING + lowered + fx.PASS1_START,
                set(),
            ),
            (
                "light set below the window",
                fx.PASS0_TO_BALANCING + light_moved + fx.PASS1_START,
                {Plausibility.LIGHT_OUTSIDE_WINDOW},
            ),
            (
                "the unraised tap moved",
                fx.PASS0_TO_BALANCING + drifted + fx.PASS1_START,
                {Plausibility.UNRAISED_TAP_MOVED},
            ),
            (
                "search never in the window",
                fx.PASS0_TO_SEARCH + climb + balanced_in + fx.PASS1_START,
                {Plausibility.SEARCH_NEVER_IN_WINDOW},
            ),
            (
                "tap A falls as the light rises",
                fx.PASS0_TO_SEARCH + falls + balanced_in + fx.PASS1_START,
                {Plausibility.TAP_A_FALLS},
            ),
            (
                "reference voltage kept at code 0",
                at_zero + balanced_in + fx.PASS1_START,
                {Plausibility.VREF_AT_ZERO},
            ),
            ("dark level flat over the sweep", flat, {Plausibility.DARK_NOT_RISING}),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                run, j = judged(text)
                self.assertEqual(
                    {w.kind for w in j.warnings},
                    expected,
                    [page.warning_words(w) for w in j.warnings],
                )
                for w in page.warnings_words(j.warnings):
                    self.assertTrue(w.startswith(("pass 0 (page 1)", "pages ")), w)

    def test_the_warnings_say_what_was_seen(self):
        drifted = (
            fx.PASS0_TO_BALANCING
            + fx.lines(
                fx.iteration(0, 236.0, 240.0),
                fx.iteration(1, 236.8, 238.0),
                fx.iteration(2, 237.6, 237.0),
            )
            + fx.PASS1_START
        )
        light_moved = (
            fx.PASS0_TO_BALANCING
            + fx.lines(
                fx.iteration(0, 233.0, 236.0),
                fx.iteration(1, 234.5, 236.0),
                fx.iteration(2, 236.0, 236.0),
            )
            + fx.PASS1_START
        )
        for text, words in (
            (
                drifted,
                (
                    "pass 0 (page 1): tap B, not raised, moved -1.2 % (240.000 to 237.000) during"
                    " the balancing: the light or the sensor drifted"
                ),
            ),
            (
                light_moved,
                "pass 0 (page 1): the light search set tap A at 233.000, outside 235 to 240",
            ),
        ):
            with self.subTest(words):
                run, j = judged(text)
                self.assertEqual(page.warnings_words(j.warnings), [words])

    def test_no_warning_on_sound_runs_of_the_virtual_instrument(self):
        """Sound demo runs at tap mismatches from -10 % to +10 % (kept as
        they were written): tap B brighter puts the kept readings above the
        window, and some pages lowered and others not puts their kept
        levels far apart; neither is implausible."""
        for mismatch in SOUND_MISMATCHES:
            with self.subTest(mismatch=mismatch):
                with open(os.path.join(HERE, "fixtures", "sound-m%+d.txt" % mismatch), "rb") as f:
                    text = f.read().decode("latin-1").replace("\r\n", "\n")
                run, j = judged(text)
                self.assertTrue(j.calibrated, page.headline(run, j))
                self.assertEqual(page.warnings_words(j.warnings), [])

    def test_pages_whose_light_was_set_at_levels_apart(self):
        """Tap A at iteration 0 of each page: the other pages read 238.7 to
        239.1 there."""
        near = with_pass(
            2,
            [
                fx.iteration(0, 235.5, 240.0),
                fx.iteration(1, 237.45, 240.0),
                fx.iteration(2, 239.4, 240.0),
                fx.iteration(3, 241.35, 240.0),
            ],
        )
        apart = with_pass(
            2,
            [
                fx.iteration(0, 232.0, 234.0),
                fx.iteration(1, 233.95, 234.0),
                fx.iteration(2, 235.9, 234.0),
            ],
        )
        # Lowered from the top: its level is the lowering's, judged apart from
        # nothing (the kept readings of this run lie 15 counts apart).
        lowered = with_pass(
            2,
            [
                "Tap at the top of its range: light lowered to %d" % self.lowered_level(),
                fx.iteration(0, 224.0, 226.0),
                fx.iteration(1, 225.95, 226.0),
                fx.iteration(2, 227.9, 226.0),
            ],
        )
        for name, text, warned in (
            ("within 5 counts", near, False),
            ("6.7 counts apart", apart, True),
            ("a page lowered", lowered, False),
        ):
            with self.subTest(name):
                run, j = judged(text)
                self.assertEqual(
                    Plausibility.LEVELS_APART in {w.kind for w in j.warnings},
                    warned,
                    page.warnings_words(j.warnings),
                )
                self.assertEqual(run.passes[2].notes, [])
        run, j = judged(apart)
        self.assertTrue(j.calibrated, "a warning does not fail the run")
        words = page.warnings_words(j.warnings)
        self.assertIn(
            (
                "pages 3 and 2: the light search set tap A at 232.000 and 239.066, more than 5"
                " counts apart"
            ),
            words,
        )

    def lowered_level(self):
        """The descent's level of pass 2 less one of its steps."""
        run, _ = judged(COMPLETE_TEXT)
        pass_ = run.passes[2]
        return summary.record(pass_).level - pass_.fine_step


class History(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="report-history-test.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def put(self, name, text, mtime):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="latin-1", newline="") as f:
            f.write(text)
        os.utime(path, (mtime, mtime))
        return path

    def drifting(self):
        """Three runs of one camera, named against their times: the newest
        file first on the command line."""
        base = 1_800_000_000
        return [
            self.put(
                "a-newest.txt",
                with_pass(
                    0,
                    [
                        fx.iteration(0, 236.0, 241.0),
                        fx.iteration(1, 237.3, 241.0),
                        fx.iteration(2, 238.6, 241.0),
                        fx.iteration(3, 239.9, 241.0),
                        fx.iteration(4, 241.2, 241.0),
                    ],
                ),
                base + 300,
            ),
            self.put("b-oldest.txt", COMPLETE_TEXT, base),
            self.put(
                "c-middle.txt",
                with_pass(
                    0,
                    [
                        fx.iteration(0, 237.0, 241.0),
                        fx.iteration(1, 238.5, 241.0),
                        fx.iteration(2, 240.0, 241.0),
                        fx.iteration(3, 241.5, 241.0),
                    ],
                ),
                base + 100,
            ),
        ]

    def test_rows_follow_the_files_times(self):
        paths = self.drifting()
        r = report_checks.run_report(*paths, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        data = json.loads(r.stdout)
        self.assertEqual(data["schema"], summary.SCHEMA)
        self.assertEqual(
            [f["name"] for f in data["files"]], ["b-oldest.txt", "c-middle.txt", "a-newest.txt"]
        )
        page1 = data["history"]["1"]
        self.assertEqual([row["gainA"] for row in page1], [[0x44], [0x45], [0x46]])
        self.assertEqual([round(row["asFound"], 2) for row in page1], [1.1, 1.67, 2.1])
        self.assertEqual([row["file"] for row in page1], [0, 1, 2])
        self.assertEqual([len(data["history"][str(n)]) for n in (1, 2, 3, 4)], [3, 3, 3, 3])
        self.assertNotIn("transcript", data, "the rebuild of each file is for a report of one")

    def test_a_folder_is_its_transcripts(self):
        self.drifting()
        with open(os.path.join(self.work, "state.json"), "w") as f:
            f.write("{}")
        r = report_checks.run_report(self.work, "--text")
        self.assertEqual(r.returncode, 0, r.stderr)
        order = [
            line.split()[0]
            for line in r.stdout.splitlines()
            if line.endswith("Calibrated: 4 of 4 pages")
        ]
        self.assertEqual(order, ["b-oldest.txt", "c-middle.txt", "a-newest.txt"])
        page1 = r.stdout.split("\npage 1\n")[1].split("\n\n")[0].splitlines()[1:]
        self.assertEqual([row.split()[4] for row in page1], ["044", "045", "046"])

    def test_one_transcript_and_a_history_share_the_schema(self):
        paths = self.drifting()
        one = json.loads(report_checks.run_report(paths[1], "--json").stdout)
        many = json.loads(report_checks.run_report(*paths, "--json").stdout)
        for key in ("schema", "report", "files", "runs", "history"):
            self.assertIn(key, one)
            self.assertIn(key, many)
        self.assertEqual(one["runs"][0].keys(), many["runs"][0].keys())
        self.assertEqual(one["history"]["1"][0].keys(), many["history"]["1"][0].keys())
        self.assertEqual(one["runs"][0]["verdict"], "Calibrated: 4 of 4 pages")
        with open(paths[1], "rb") as f:
            self.assertEqual(one["files"][0]["sha256"], hashlib.sha256(f.read()).hexdigest())

    def test_the_history_page_has_a_plot_per_page_and_renders(self):
        paths = self.drifting()
        out = os.path.join(self.work, "history.html")
        r = report_checks.run_report(*paths, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, encoding="utf-8") as f:
            html = f.read()
        self.assertEqual(html.count('<img alt="page '), 4)
        self.assertEqual(
            report_checks.render_in_chromium(out, expect_images=4, min_plot_width=500), []
        )
        self.assertTrue(
            report_checks.run_report(*paths, "--shots", self.work).stderr.startswith(
                "report: --shots"
            )
        )


class Plots(unittest.TestCase):
    """The plots of the complete run and of passes with awkward figures,
    drawn as the page draws them and measured on the figure."""

    def draw(self, draw, *args, panels=1):
        import matplotlib.pyplot as plt

        if panels == 1:
            fig, ax = plt.subplots(figsize=plots.SIZE, layout="constrained")
            axes = [ax]
        else:
            fig, ax = plt.subplots(2, 1, figsize=plots.SIZE, sharex=True, layout="constrained")
            axes = list(ax)
        draw(ax, *args)
        fig.canvas.draw()
        self.addCleanup(plt.close, fig)
        return fig, axes

    def hidden_points(self, fig, axes):
        """Data points that lie under a legend or under a text label."""
        covers = [a.get_legend().get_window_extent() for a in axes if a.get_legend()]
        covers += [t.get_window_extent() for a in axes for t in a.texts]
        hidden = []
        for a in axes:
            for line in a.get_lines():
                if not line.get_marker() or line.get_marker() in ("None", "", " ", "|"):
                    continue
                for x, y in line.get_xydata():
                    px, py = a.transData.transform((x, y))
                    if any(box.contains(px, py) for box in covers):
                        hidden.append((line.get_label(), x, y))
        return hidden

    def test_no_legend_or_label_hides_a_point(self):
        t = fx.rebuild_text(COMPLETE_TEXT)
        for p in t.runs[0].passes:
            kept = summary.balance_at(p)
            for name, draw, args, panels in (
                ("sweep", plots.draw_sweep, (p,), 1),
                ("light", plots.draw_light, (p, False), 1),
                ("zoom", plots.draw_light, (p, True), 1),
                ("balancing", plots.draw_balancing, (p, kept), 2),
            ):
                with self.subTest(mode=p.mode, plot=name):
                    fig, axes = self.draw(draw, *args, panels=panels)
                    self.assertEqual(self.hidden_points(fig, axes), [])
                    labels = [tx.get_window_extent() for a in axes for tx in a.texts]
                    for i, box in enumerate(labels):
                        for other in labels[i + 1:]:
                            self.assertFalse(box.overlaps(other), "two labels overlap")

    def test_ticks_are_whole_codes_and_iterations(self):
        one = fx.rebuild_text(
            fx.PASS0_TO_BALANCING + fx.lines(fx.iteration(0, 239.0, 239.0)) + fx.PASS1_START
        )
        p = one.runs[0].passes[0]
        fig, (top, low) = self.draw(plots.draw_balancing, p, summary.balance_at(p), panels=2)
        ticks = [v for v in low.get_xticks() if low.get_xlim()[0] <= v <= low.get_xlim()[1]]
        self.assertEqual(ticks, [0.0])
        fig, (ax,) = self.draw(plots.draw_sweep, p)
        self.assertEqual(ax.xaxis.get_major_formatter()(10, 0), "00A\n10")
        self.assertTrue(all(float(v).is_integer() for v in ax.get_xticks()))

    def test_no_zoomed_plot_without_a_reading_near_the_window(self):
        far = fx.PASS0_TO_SEARCH + fx.lines(
            "Average = 3.1000", "Average = 120.0000", "Average = 200.0000", "Average = 251.0000"
        )
        cases = [
            ("readings near the window", fx.PASS0_TO_BALANCING, True),
            ("none near it", far, False),
        ]
        for name, text, zoomed in cases:
            with self.subTest(name):
                p = fx.rebuild_text(text).runs[0].passes[0]
                names = [n for n, _ in plots.pass_plots(p, [])]
                self.assertEqual("light near the window" in names, zoomed, names)
                self.assertIn("light", names)


class LiveView(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="report-live-view-test.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_each_picture_is_captioned_and_a_blank_one_flagged(self):
        from PIL import Image

        lit = Image.linear_gradient("L").resize((320, 240)).convert("RGB")
        lit.save(os.path.join(self.work, "pass-0.png"))
        Image.new("RGB", (320, 240), (0, 0, 0)).save(os.path.join(self.work, "pass-1.png"))
        out = os.path.join(self.work, "report.html")
        r = report_checks.run_report(fx.COMPLETE, "--shots", self.work, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, encoding="utf-8") as f:
            html = f.read()
        self.assertIn(
            "Live view of run 1, pass 0 (mode 0), taken at the settling.</figcaption>", html
        )
        self.assertIn(
            (
                "Live view of run 1, pass 1 (mode 1), taken at the settling. <b>Flagged: the"
                " picture is nearly all one colour (black): no live image is in it.</b>"
            ),
            html,
        )
        self.assertEqual(html.count('class="live flagged"'), 1)


if __name__ == "__main__":
    unittest.main()
