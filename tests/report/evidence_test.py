#!/usr/bin/python3
"""Tests of what the report takes as evidence of a stored page: where one
run ends and the next begins, each pass's lines against its mode and against
each other, the decision the program took where the printed digits cannot
show it, the record kept beside a transcript and the instrument's state.
Every transcript is the kept complete run (or a kept demo run) cut, changed
or appended to as a real file would be."""

import hashlib
import json
import os
import re
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import judgement_test as jt  # noqa: E402 (the kept complete run with one pass changed)
import report_checks  # noqa: E402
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
        return text[: at + keep]
    return text[: text.index("\r\n", at) + 2]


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
            (
                "right after pass 0's last iteration",
                upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.471"),
                [],
                PageState.UNKNOWN,
            ),
            (
                "in pass 2's last iteration line",
                upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.481", 25),
                [1, 2],
                PageState.NONE,
            ),
            (
                "right after pass 3's last iteration",
                upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.476"),
                [1, 2, 3],
                PageState.UNKNOWN,
            ),
        ]
        for name, cut, written, state in cases:
            with self.subTest(name):
                alone = fx.rebuild_text(cut)
                appended = fx.rebuild_text(cut + COMPLETE)
                first, second = appended.runs
                self.assertEqual((first.end, second.end), (RunEnd.CUT, RunEnd.COMPLETED))
                for t in (alone, appended):
                    run, j = judged(t, 1)
                    self.assertEqual(
                        [p.mode + 1 for p in run.passes if p.page is PageState.WRITTEN], written
                    )
                    self.assertEqual(j.written, len(written))
                    self.assertFalse(j.calibrated)
                self.assertEqual(first.passes[-1].page, state)
                self.assertEqual(
                    headline(appended, 1).split(";")[0],
                    "Not calibrated: %d of 4 pages written" % len(written),
                )
                if state is PageState.UNKNOWN:
                    v = summary.verdict(first.passes[-1])
                    self.assertIn(
                        "cut: whether page %d was stored is not known"
                        % (first.passes[-1].mode + 1),
                        page.verdict_line(first.passes[-1], v),
                    )
                    text = page.page_table_text(appended, summary.summarise(appended))
                    self.assertIn("cut by the next run: whether it was stored is not known", text)
                self.assertEqual(headline(appended, 2), "Calibrated: 4 of 4 pages")


CLOSING = "Application Terminating, press any key..."
# Pass 0 raises tap A: 236.0 at iteration 0, then the code the balancing
# keeps, then a step that makes the difference grow and is undone.
KEPT_THEN_UNDONE = [
    fx.iteration(0, 236.0, 241.201),
    fx.iteration(1, 238.800, 241.201),
    fx.iteration(2, 244.0, 241.201),
]


def again(a, b, frames):
    return (
        "Kept code measured again: A tap avg intensity = %10.3f B tap avg intensity = %10.3f over"
        " %d frames" % (a, b, frames)
    )


def not_proven(a, b, frames, margin):
    mean = (a + b) / 2
    return (
        "Taps not proven balanced at the kept code: A %.3f B %.3f, B-A %+.3f %% +- %.3f %% of their"
        " mean over %d frames" % (a, b, 100 * (b - a) / mean, margin, frames)
    )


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
            (
                "mode 2's camera files at 8 bits",
                COMPLETE.replace(
                    "Calibrating 640 x 480 @ 10-bits.", "Calibrating 640 x 480 @ 8-bits."
                ),
                (
                    "Not calibrated: 4 of 4 pages written; pass 2's camera files do not match the"
                    " mode: it printed 640 x 480 @ 8-bits where mode 2 reads 10 bits"
                ),
                None,
            ),
            (
                "a balance the digits cannot show beyond 1 %, page written",
                jt.with_pass(3, KEPT_THEN_UNDONE),
                "Calibrated: 4 of 4 pages",
                "043: B-A +1.00 % is within the 1 % limit as the program decided it",
            ),
            (
                "the same balance, refused by the program",
                failed_pass(
                    3,
                    KEPT_THEN_UNDONE + ["Taps not balanced at the kept code: A 238.800 B 241.201"],
                ),
                (
                    "Not calibrated: 3 of 4 pages written; pass 3 failed in the gain balancing: the"
                    " reading at the kept code is not balanced within 1 %"
                ),
                "043: B-A +1.00 % is beyond the 1 % limit",
            ),
            (
                "a set-up failure names the program's reason",
                upto(COMPLETE, "Iteration 2: A tap avg intensity =    241.618")
                + fx.lines(
                    r"Loading .\x64tm6740Nd_10_x.CCA",
                    "CorXferConnect(hXferAcqToHost)",
                    "   Error in module 0x5 (status = 0x1B, info = 0x0)",
                    "   <camera and VIC settings disagree>",
                ),
                (
                    "Not calibrated: 2 of 4 pages written; pass 2 failed in the set-up of the pass:"
                    " CorXferConnect(hXferAcqToHost) failed: camera and VIC settings disagree"
                ),
                None,
            ),
            (
                "the page command answered twice",
                failed_pass(
                    1,
                    [
                        fx.iteration(0, 239.066, 241.372),
                        fx.iteration(1, 240.395, 241.513),
                        fx.iteration(2, 241.618, 241.537),
                        "Camera answered :WRPG2 more than once",
                    ],
                ),
                (
                    "Not calibrated: 1 of 4 pages written; pass 1 failed in the page write: the"
                    " camera answered the page command more than once (an ambiguous answer counts"
                    " as none)"
                ),
                None,
            ),
            (
                "the kept reading not proven within its uncertainty",
                failed_pass(
                    0,
                    KEPT_THEN_UNDONE + [again(239.0, 241.3, 40), not_proven(239.0, 241.3, 40, 0.3)],
                ),
                (
                    "Not calibrated: 0 of 4 pages written; pass 0 failed in the gain balancing: the"
                    " kept reading's balance is not proven within 1 % by the margin of its"
                    " uncertainty (A 239.000 B 241.300, B-A +0.958 % ± 0.300 % of their mean over"
                    " 40 frames)"
                ),
                None,
            ),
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
                    self.assertNotIn(
                        "is beyond the" if j.calibrated else "within the 1 % limit as",
                        page.headline(run, j) + page.verdict_line(last, summary.verdict(last)),
                    )

    def test_a_failed_pass_meets_no_criterion_it_did_not_pass(self):
        """Failed at the iteration bound after a reading within 1 %, or
        before its balancing: never "met" under the balance, the readings or
        the certainty; not reached where it never got there."""
        bound = [
            fx.iteration(0, 239.066, 241.372),
            fx.iteration(1, 240.395, 241.513),
            "Gain balancing stopped after 1 iterations: taps not balanced",
        ]
        early = [fx.iteration(0, 239.066, 241.372)]
        run, j = judged(fx.rebuild_text(failed_pass(1, bound)), 1)
        for criterion in (Criterion.BALANCED, Criterion.READINGS, Criterion.CERTAIN):
            with self.subTest(criterion=criterion):
                self.assertFalse(row(j, criterion, 1).met)
                self.assertNotEqual(detail(run, j, criterion, 1), "certain")
        self.assertTrue(row(j, Criterion.SETTLED, 1).met)
        cut = jt.with_pass(1, early, stop_after="Average = 3.")
        run, j = judged(fx.rebuild_text(cut), 1)
        for criterion in (
            Criterion.BALANCED,
            Criterion.READINGS,
            Criterion.SETTLED,
            Criterion.CERTAIN,
        ):
            with self.subTest("cut in the sweep", criterion=criterion):
                self.assertEqual(
                    (row(j, criterion, 1).met, detail(run, j, criterion, 1)), (False, "not reached")
                )

    def test_the_kept_reading_measured_again_is_the_kept_reading(self):
        """Its figures and frames under the balance criterion; a failure
        line naming another reading is a line against the rules."""
        text = jt.with_pass(0, KEPT_THEN_UNDONE + [again(240.1, 241.0, 30)])
        t = fx.rebuild_text(text)
        run, j = judged(t, 1)
        self.assertEqual(page.headline(run, j), "Calibrated: 4 of 4 pages")
        self.assertEqual(
            detail(run, j, Criterion.BALANCED, 0),
            "+0.37 % (limit ±1.00 %), measured again over 30 frames",
        )
        rows = [r for r in summary.summarise(t).pages if r.page == 1]
        self.assertEqual([(b.a, b.b) for b in rows[0].balance], [(240.1, 241.0)])
        text = failed_pass(
            0, KEPT_THEN_UNDONE + [again(239.0, 241.3, 40), not_proven(239.0, 241.3, 40, 0.3)]
        )
        run, j = judged(fx.rebuild_text(text), 1)
        self.assertEqual(
            detail(run, j, Criterion.BALANCED, 0),
            "+0.96 % (limit ±1.00 %) ± 0.300 % over 40 frames",
        )
        self.assertTrue(row(j, Criterion.CERTAIN, 0).met is False)
        self.assertEqual(run.passes[0].notes, [])
        for wrong in (
            not_proven(239.5, 241.3, 40, 0.3),
            "Taps not balanced at the kept code: A 238.000 B 241.201",
        ):
            with self.subTest(wrong):
                lines = (
                    KEPT_THEN_UNDONE
                    + ([again(239.0, 241.3, 40)] if "proven" in wrong else [])
                    + [wrong]
                )
                run, j = judged(fx.rebuild_text(failed_pass(0, lines)), 1)
                self.assertEqual(
                    [n.kind.value for n in run.passes[0].notes], ["failure figures disagree"]
                )


class Json(unittest.TestCase):
    def test_the_streamed_document_is_the_document(self):
        """--json is written an item at a time: the text parses to the same
        document as the whole value, for one transcript of several runs and
        for a history."""
        import io

        t = fx.rebuild_text(
            upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.471") + COMPLETE * 2
        )
        facts = {"name": "three-runs.txt", "size": 1, "sha256": "0" * 64, "modified": None}
        one = [summary.entry(facts, t)]
        two = one + [summary.entry(dict(facts, name="other.txt"), fx.rebuild_text(COMPLETE))]
        for name, entries in (("one transcript", one), ("a history", two)):
            with self.subTest(name):
                out = io.StringIO()
                document.write(entries, page.headline, out)
                whole = json.loads(
                    json.dumps(document.document(entries, page.headline), allow_nan=False)
                )
                self.assertEqual(json.loads(out.getvalue()), whole)
                self.assertEqual(len(whole["runs"]), 3 if name == "one transcript" else 4)
                self.assertEqual([r["pagesWritten"] for r in whole["runs"]][:3], [0, 4, 4])


MAC_1, MAC_2 = "00-1A-2B-3C-4D-5E", "00-1A-2B-3C-4D-6F"


def keep(folder, name, text, mac=MAC_1, start="2027-01-03T05:27:47Z", status="ended", **change):
    """A transcript as the run keeper leaves it: the file and its record
    beside it, closed with the file's SHA-256 and size (`status` running:
    as a crash leaves it). `change` sets the record's fields."""
    path = os.path.join(folder, name + ".txt")
    with open(path, "wb") as f:
        f.write(text.encode("latin-1"))
    with open(path, "rb") as f:
        raw = f.read()
    ended = status == "ended"
    record = {
        "record": "tapcal-run",
        "record_version": 1,
        "status": status,
        "started_utc": start,
        "started_local": start[:-1] + "+01:00",
        "ended_utc": start if ended else None,
        "ended_local": start[:-1] + "+01:00" if ended else None,
        "computer": "WORKSTATION1",
        "account": "operator",
        "program": {
            "path": "C:\\tapcal\\tapcal.exe",
            "file_version": "1.0.0.0",
            "product_version": "1.0.0+4a55045a74fd",
            "sha256": "ab" * 32,
        },
        "disp_resources_sha256": "cd" * 32,
        "instrument": {
            "target_dir": "C:\\Opalview",
            "cal_file": "C:\\Opalview\\cfg\\WORKSTATION1.1",
            "mac": mac,
            "problem": None,
        },
        "outcome": "exited" if ended else None,
        "exit_status": 0 if ended else None,
        "transcript": {
            "name": name + ".txt",
            "bytes": len(raw) if ended else None,
            "sha256": hashlib.sha256(raw).hexdigest() if ended else None,
        },
    }
    for key, value in change.items():
        record[key] = value
    with open(path[:-4] + ".json", "w", encoding="utf-8") as f:
        json.dump(record, f)
    return path


class RunRecord(scratch.KeepsOnFailure):
    def test_the_header_names_the_run_and_the_transcript_is_checked(self):
        work = self.scratch("report-record.")
        path = keep(work, "20270103-052747-WORKSTATION1", COMPLETE)
        out = os.path.join(work, "report.html")
        r = report_checks.run_report(path, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, encoding="utf-8") as f:
            html = f.read()
        for words in (
            MAC_1,
            "started 2027-01-03T05:27:47Z (2027-01-03T05:27:47+01:00)",
            "1.0.0+4a55045a74fd",
            "ab" * 32,
            "operator on WORKSTATION1",
            "unchanged since the run",
        ):
            self.assertTrue(words in html, "the header does not say %r" % words)
        data = json.loads(report_checks.run_report(path, "--json").stdout)
        self.assertEqual(
            (data["files"][0]["transcriptCheck"], data["runs"][0]["verdict"]),
            ("unchanged since the run", "Calibrated: 4 of 4 pages"),
        )
        # One line added after the run closed it.
        with open(path, "ab") as f:
            f.write(b"Average = 1.0000\r\n")
        data = json.loads(report_checks.run_report(path, "--json").stdout)
        self.assertEqual(data["files"][0]["transcriptCheck"], "changed after the run")
        self.assertTrue(
            data["runs"][0]["verdict"].startswith(
                "Not calibrated: 4 of 4 pages written; the transcript changed after the run: the"
                " record's SHA-256"
            )
        )
        r = report_checks.run_report(path, "-o", out)
        with open(out, encoding="utf-8") as f:
            self.assertIn('<td class="fail">changed after the run', f.read())

    def test_a_run_that_did_not_end(self):
        work = self.scratch("report-record.")
        path = keep(
            work,
            "20270103-052747-WORKSTATION1",
            upto(COMPLETE, "Iteration 1: A tap avg intensity =    240.395"),
            status="running",
        )
        data = json.loads(report_checks.run_report(path, "--json").stdout)
        self.assertEqual(data["files"][0]["transcriptCheck"], "the run did not end")
        self.assertTrue(
            data["runs"][0]["verdict"].startswith(
                "Not calibrated: 1 of 4 pages written; the transcript ends in pass 1"
            ),
            data["runs"][0]["verdict"],
        )
        out = os.path.join(work, "report.html")
        self.assertEqual(report_checks.run_report(path, "-o", out).returncode, 0)
        with open(out, encoding="utf-8") as f:
            self.assertIn("the run did not end: its record still says running", f.read())

    def test_a_record_off_the_schema_is_refused_with_one_line(self):
        work = self.scratch("report-record.")
        cases = [
            ("another version", {"record_version": 2}, "its record_version is 2"),
            ("no status", {"status": "paused"}, "its status is"),
            (
                "a start without its zone",
                {"started_utc": "2027-01-03T05:27:47"},
                "its started_utc is",
            ),
            (
                "a program digest too short",
                {
                    "program": {
                        "path": None,
                        "file_version": None,
                        "product_version": None,
                        "sha256": "ab",
                    }
                },
                "its program.sha256 is",
            ),
            (
                "a MAC in lower case",
                {
                    "instrument": {
                        "target_dir": None,
                        "cal_file": None,
                        "mac": "00-1a-2b-3c-4d-5e",
                        "problem": None,
                    }
                },
                "its instrument.mac is",
            ),
            (
                "no transcript field",
                {"transcript": {"name": "x.txt", "bytes": 1}},
                "it has no transcript.sha256",
            ),
            ("ended without an end", {"ended_utc": None}, "it says the run ended and gives no end"),
        ]
        for name, change, words in cases:
            with self.subTest(name):
                path = keep(work, "run", COMPLETE, **change)
                r = report_checks.run_report(path, "--text")
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("run.json is not a run record of tapcal-run: " + words, r.stderr)
        # A JSON file that does not say it is a run record (the report's own
        # --json kept under the transcript's name) is not one: no record.
        for other in ({"record": "something else"}, {"schema": "tapcal-report/3"}, [1]):
            with self.subTest(other=other):
                with open(os.path.join(work, "run.json"), "w") as f:
                    json.dump(other, f)
                r = report_checks.run_report(os.path.join(work, "run.txt"), "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["files"][0]["record"], None)
        with open(os.path.join(work, "run.json"), "w") as f:
            f.write("{not json")
        r = report_checks.run_report(os.path.join(work, "run.txt"), "--text")
        self.assertEqual((r.returncode, r.stderr.count("\n")), (2, 1), r.stderr)
        self.assertIn("it is not JSON", r.stderr)


class History(scratch.KeepsOnFailure):
    def test_a_runs_folder_groups_by_instrument_and_orders_by_start(self):
        """Runs of two instruments whose names do not sort as they ran, one
        transcript without a record, a copy of one run, an empty file: the
        copy and the empty file listed and skipped."""
        work = self.scratch("report-history.")
        keep(work, "b-first", COMPLETE, MAC_1, "2027-01-01T08:00:00Z")
        keep(
            work, "a-second", COMPLETE.replace("242.471", "242.470"), MAC_1, "2027-01-02T08:00:00Z"
        )
        keep(work, "c-other", COMPLETE.replace("242.471", "242.472"), MAC_2, "2027-01-01T09:00:00Z")
        shutil.copy(os.path.join(work, "b-first.txt"), os.path.join(work, "d-copy.txt"))
        with open(os.path.join(work, "e-bare.txt"), "wb") as f:
            f.write(COMPLETE.replace("242.471", "242.473").encode("latin-1"))
        open(os.path.join(work, "f-empty.txt"), "wb").close()
        r = report_checks.run_report(work, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        data = json.loads(r.stdout)
        self.assertEqual(
            [f["name"] for f in data["files"]],
            ["b-first.txt", "c-other.txt", "a-second.txt", "e-bare.txt"],
        )
        self.assertEqual(
            sorted(os.path.basename(s["file"]) for s in data["skipped"]),
            ["d-copy.txt", "f-empty.txt"],
        )
        self.assertEqual(r.stderr.count("report: skipped"), 2, r.stderr)
        text = report_checks.run_report(work, "--text").stdout
        groups = [line for line in text.splitlines() if line.startswith("instrument")]
        self.assertEqual(
            groups,
            [
                "instrument %s: 2 transcripts" % MAC_1,
                "instrument %s: 1 transcript" % MAC_2,
                "instrument not known (no run record names it): 1 transcript",
            ],
        )
        first = text.split(groups[0])[1].split(groups[1])[0]
        self.assertLess(first.index("b-first.txt (started"), first.index("a-second.txt (started"))
        self.assertIn("e-bare.txt (file time", text)
        # Each row marks its run's verdict and whether the page was stored,
        # and carries the run's own number in its file.
        keep(work, "g-redo", redo_failing_in_pass_2(), MAC_2, "2027-01-03T08:00:00Z")
        text = report_checks.run_report(work, "--text").stdout
        page3 = text.split("instrument %s" % MAC_2)[1].split("\npage 3\n")[1].split("\n\n")[0]
        rows = page3.splitlines()[1:]
        self.assertEqual(
            [(row.split()[0], row.split()[3], row.split("  ")[-1]) for row in rows],
            [
                ("c-other.txt", "1", "calibrated, stored"),
                ("g-redo.txt", "1", "calibrated, stored"),
                ("g-redo.txt", "2", "NOT calibrated, NOT stored"),
            ],
        )
        # Nothing usable left: exit 2.
        for name in os.listdir(work):
            if name != "f-empty.txt":
                os.remove(os.path.join(work, name))
        r = report_checks.run_report(work, os.path.join(work, "f-empty.txt"), "--text")
        self.assertEqual(r.returncode, 2)
        self.assertIn("no usable transcript", r.stderr)

    def test_a_page_drifting_towards_the_limit_is_warned_of(self):
        def run_at(found):
            a = 241.0 * (1 - found / 100)
            return jt.with_pass(
                0,
                [
                    fx.iteration(0, a, 241.0),
                    fx.iteration(1, 240.95, 241.0),
                    fx.iteration(2, 242.5, 241.0),
                ],
            )

        cases = [("rising", (0.45, 0.6, 0.75), True), ("flat", (0.5, 0.55, 0.5), False)]
        for name, founds, warned in cases:
            with self.subTest(name):
                work = self.scratch("report-trend.")
                for i, found in enumerate(founds):
                    keep(work, "run-%d" % i, run_at(found), start="2027-01-0%dT08:00:00Z" % (i + 1))
                text = report_checks.run_report(work, "--text").stdout
                self.assertEqual(
                    "page 1: the as-found balance nears the 1 % limit" in text, warned, text
                )
                self.assertNotIn("page 2: the as-found", text)


class InstrumentState(unittest.TestCase):
    def setUp(self):
        with open(fx.COMPLETE_STATE) as f:
            self.state = json.load(f)

    def pages(self, change):
        pages = {
            int(k): {n: v[n] for n in ("gainA", "gainB", "vrefA", "vrefB", "tapA", "tapB")}
            for k, v in self.state["pages"].items()
        }
        change(pages)
        return pages

    def test_the_instrument_holds_the_pages_the_run_wrote(self):
        def quarter(pages):
            pages[3].update(tapA=pages[3]["tapA"] / 4, tapB=pages[3]["tapB"] / 4)

        cases = [
            ("as written", lambda pages: None, "Calibrated: 4 of 4 pages", []),
            (
                "page 1 not held",
                lambda pages: pages.pop(1),
                "the instrument does not hold page 1 as the run wrote it: not held",
                [1],
            ),
            (
                "page 2 with another gain",
                lambda pages: pages[2].update(gainA=0x45),
                "page 2 as the run wrote it: held with other codes (gain A)",
                [2],
            ),
            (
                "page 3 at a quarter of the kept reading",
                quarter,
                (
                    "page 3 as the run wrote it: held with taps A 60.320 B 60.384, far from the"
                    " kept reading A 241.276 B 241.528"
                ),
                [3],
            ),
        ]
        for name, change, words, disagree in cases:
            with self.subTest(name):
                pages = self.pages(change)
                t = fx.rebuild_text(COMPLETE)
                e = summary.entry({"name": "x"}, t, pages)
                self.assertIn(words, page.headline(t.runs[0], e.judgements[0]))
                held = jt.check(e.judgements[0], summary.Evidence.STORED)
                self.assertEqual([r.mode + 1 for r in held.passes if not r.met], disagree)
                self.assertEqual([r.page for r in e.summary.pages if not r.agrees], disagree)

    def test_pages_no_run_explains_are_listed(self):
        t = fx.rebuild_text(
            upto(COMPLETE, "Iteration 2: A tap avg intensity =    241.618")
            + fx.lines(r"Loading .\x64tm6740Nd_10_x.CCA")
        )
        e = summary.entry({"name": "x"}, t, self.pages(lambda pages: None))
        self.assertEqual([n for n, _ in e.summary.unexplained], [3, 4])
        text = page.page_table_text(t, e.summary, e.judgements)
        self.assertIn(
            (
                "instrument: holds page 3 (gain A 044, gain B 042, vref A 006), which no run in"
                " this file wrote"
            ),
            text,
        )


def redo_failing_in_pass_2():
    """A second run after a complete one: passes 0 and 1 again, then pass 2
    stops at the iteration bound."""
    again = jt.with_pass(
        2,
        [
            fx.iteration(0, 238.7, 241.3),
            "Gain balancing stopped after 1 iterations: taps not balanced",
            CLOSING,
        ],
        stop_after="Application",
    )
    return COMPLETE + again.replace("242.471", "242.470").replace("241.618", "241.600")


class LatestRunFirst(unittest.TestCase):
    def test_a_file_of_several_runs_opens_with_the_camera_after_it(self):
        t = fx.rebuild_text(redo_failing_in_pass_2())
        s = summary.summarise(t)
        facts = {"name": "two-runs.txt", "size": 1, "sha256": "5" * 64, "modified": None}
        drawn = []
        html = page.render_html(t, s, facts=facts, plot=lambda p, kept: drawn.append(p) or [])
        camera = [
            (c["page"], c.get("run"), c.get("gain_a"))
            for c in page.camera_after(
                t,
                s,
                [
                    {
                        "run": run,
                        "judgement": summary.judge(run),
                        "j": page.judgement_view(run, summary.judge(run)),
                    }
                    for run in t.runs
                ],
            )
        ]
        self.assertEqual(camera, [(1, 2, "044"), (2, 2, "044"), (3, 1, "044"), (4, 1, "044")])
        self.assertLess(html.index("The camera after this file"), html.index("<h2>Run 2 of 2"))
        self.assertLess(html.index("<h2>Run 2 of 2"), html.index("<h2>Run 1 of 2"))
        self.assertEqual(re.findall(r'<p class="headline (\w+)">', html), ["fail", "ok"])
        self.assertIn("Sign-off: run 2, the last in the file", html)
        self.assertEqual(html.count("Sign-off:"), 1)
        self.assertLess(html.index("Sign-off:"), html.index("<h2>Run 1 of 2"))
        self.assertEqual([id(p) for p in drawn[:3]], [id(p) for p in t.runs[1].passes])
        # Printed: the head and run 2's three passes, each sheet numbered of
        # four with the transcript's SHA-256; run 1 folded.
        sheets = re.findall(
            r'<p class="sheet">sheet (\d+) of (\d+); transcript two-runs.txt, SHA-256 (5{64})</p>',
            html,
        )
        self.assertEqual([(int(x), int(y)) for x, y, _ in sheets], [(1, 4), (2, 4), (3, 4), (4, 4)])
        self.assertIn('<details class="older"><summary>Run 1 of 2', html)


class InBrowser(scratch.KeepsOnFailure):
    """The pages as headless Chromium draws them: every image decoded,
    nothing fetched, a screenshot that is not blank."""

    def render(self, args, images):
        work = self.scratch("report-browser.")
        out = os.path.join(work, "page.html")
        r = report_checks.run_report(*(args(work) + ["-o", out]))
        self.assertEqual(r.returncode, 0, r.stderr)
        browser = os.path.join(work, "browser")
        os.makedirs(browser)
        self.assertEqual(
            report_checks.render_in_chromium(
                out, expect_images=images, min_plot_width=500, work=browser
            ),
            [],
        )
        self.assertTrue(os.path.getsize(os.path.join(browser, "page.png")) > 0)
        with open(out, encoding="utf-8") as f:
            html = f.read()
        # Printed, the sheets are the ones the page counts.
        said = set(re.findall(r'<p class="sheet">sheet \d+ of (\d+);', html))
        if said:
            self.assertEqual(report_checks.printed_sheets(out, browser), int(said.pop()))
            self.assertEqual(said, set())
        return html

    def test_a_single_run_with_its_record(self):
        html = self.render(lambda work: [keep(work, "20270103-052747-WORKSTATION1", COMPLETE)], 16)
        self.assertIn("unchanged since the run", html)

    def test_a_file_of_three_runs(self):
        three = (
            upto(COMPLETE, "Iteration 3: A tap avg intensity =    242.471")
            + redo_failing_in_pass_2()
        )

        def args(work):
            path = os.path.join(work, "three.txt")
            with open(path, "wb") as f:
                f.write(three.encode("latin-1"))
            return [path]

        html = self.render(args, 16)
        self.assertEqual(html.count("<h2>Run "), 3)

    def test_a_history_of_two_instruments(self):
        def args(work):
            keep(work, "run-1", COMPLETE, MAC_1, "2027-01-01T08:00:00Z")
            keep(
                work, "run-2", COMPLETE.replace("242.471", "242.470"), MAC_2, "2027-01-01T09:00:00Z"
            )
            keep(work, "run-3", redo_failing_in_pass_2(), MAC_1, "2027-01-02T08:00:00Z")
            return [work]

        html = self.render(args, 8)
        self.assertEqual(
            re.findall(r"<h2>(instrument [^:]*):", html),
            ["instrument " + MAC_1, "instrument " + MAC_2],
        )


if __name__ == "__main__":
    unittest.main()
