#!/usr/bin/python3
"""Tests of script/report: the rebuild of a real complete run against the
virtual instrument's registers, hand-made transcripts of each way a pass
ends, transcripts cut anywhere, lines it does not know and files that are
not transcripts."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "script"))
import report_checks  # noqa: E402
import tapcal_report  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")
COMPLETE = os.path.join(FIXTURES, "complete-run.txt")
COMPLETE_STATE = os.path.join(FIXTURES, "complete-run-state.json")


def rebuild_text(text):
    return tapcal_report.rebuild(text.encode("latin-1"))


def lines(*items):
    return "".join(i + "\r\n" for i in items)


def iteration(n, a, b):
    return "Iteration %d: A tap avg intensity = %10.3f B tap avg intensity = %10.3f" % (n, a, b)


# Pass 0 up to the balancing: vref code 2, search 0 -> 32768 -> 49152 ->
# 40960 (in the window), descent from 40960 in steps of 409 to 40551.
PASS0_TO_BALANCING = lines(
    r"Loading .\x64tm6740Nd_8_x.CCA",
    "Calibrating 640 x 480 @ 8-bits.",
    "Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.",
    "Use '/' and '*' keys to change light. Press 'ESC' to start.",
    "Average = 0.4000", "Average = 1.8000", "Average = 3.2000", "Setting Vref A to 2",
    "Average = 3.1000", "Average = 170.0000", "Average = 252.0000", "Average = 238.0000",
    "Coarse set complete. Setting fine.",
    "Average = 241.0000", "Average = 239.5000", "Setting gains at average intensity of 239.500000",
    "Stabilizing CCD.. Done.")
PASS0_MET = lines(iteration(0, 236.0, 239.0), iteration(1, 236.6, 239.0), iteration(2, 237.8, 239.0),
                  iteration(3, 239.3, 239.0))
PASS1_START = lines(r"Loading .\x64tm6740b2d_8_x.CCA", "Calibrating 320 x 240 @ 8-bits.")
CLOSING = lines("Application Terminating, press any key...")
NEVER_MEETS = lines(*[iteration(n, 230.0 + n * 0.01, 239.0) for n in range(65)])


class CompleteRun(unittest.TestCase):
    """A transcript and state file kept from a complete end-to-end run."""

    def setUp(self):
        with open(COMPLETE, "rb") as f:
            self.raw = f.read()
        self.data = tapcal_report.rebuild(self.raw, "complete-run.txt")
        with open(COMPLETE_STATE) as f:
            tapcal_report.add_state(self.data, json.load(f))

    def test_every_page_has_the_instrument_registers_at_its_write(self):
        self.assertEqual(report_checks.pages_match_instrument(self.data, COMPLETE_STATE), [])

    def test_every_measurement_line_is_in_a_plot(self):
        self.assertEqual(report_checks.measurement_lines_plotted(COMPLETE, self.data), [])

    def test_the_run_reads_as_complete(self):
        self.assertEqual(self.data["unknown"], [])
        self.assertEqual([m["outcome"] for m in self.data["modes"]],
                         ["page %d written" % n for n in (1, 2, 3, 4)])
        self.assertIn("the run completed", self.data["end"]["how"])
        self.assertFalse(self.data["end"]["cut"])

    def test_light_levels_follow_the_bisection_and_the_descent(self):
        p0 = self.data["passes"][0]
        probes = [s["level"] for s in p0["light"] if s["kind"] == "probe"]
        # Readings 3.0, 171.4 (+16384), 255.0 (-8192), 213.7, 235.0 (just
        # below the window), 245.6, 241.0 and then 238.0 in the window.
        self.assertEqual(probes, [0, 32768, 49152, 40960, 45056, 47104, 46080, 45568])
        steps = [s["level"] for s in p0["light"] if s["kind"] == "step"]
        self.assertEqual(steps, [45568])
        self.assertEqual(p0["fineStep"], 455)
        # Tap A overtook tap B by more than it trailed: the last code undone.
        self.assertTrue(p0["balancing"]["undone"])
        self.assertEqual(p0["balancing"]["finalCode"], 0x44)

    def test_text_table(self):
        r = report_checks.run_report(COMPLETE, "--state", COMPLETE_STATE, "--text")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.splitlines()
        self.assertEqual([row.split()[0] for row in rows[1:5]], ["1", "2", "3", "4"])
        self.assertTrue(all(row.rstrip().endswith("yes") for row in rows[1:5]), r.stdout)
        self.assertIn("the run completed", rows[-1])

    def test_cut_anywhere_reports_what_was_done(self):
        """Cut after every line (and inside a line): no error, the pages
        before the cut as in the whole run, and the end named as a cut."""
        whole = {r["page"]: (r["gainA"], r["gainB"], r["vrefA"]) for r in self.data["pages"]}
        text = self.raw.decode("latin-1")
        ends = [i + 2 for i in range(len(text)) if text.startswith("\r\n", i)]
        middles = [(a + b) // 2 for a, b in zip([0] + ends, ends)]
        settling = [text.index("Stabilizing CCD.", e) + 17 for e in ends[:-1] if text.startswith("Stab", e)]
        self.assertEqual(len(settling), 4)
        for cut in ends[:-1] + middles + settling:
            with self.subTest(cut=cut):
                data = tapcal_report.rebuild(text[:cut].encode("latin-1"))
                self.assertIn("the transcript ends mid-run", data["end"]["how"])
                self.assertTrue(data["end"]["cut"])
                for row in data["pages"]:
                    if row["written"] == "yes":
                        self.assertEqual((row["gainA"], row["gainB"], row["vrefA"]), whole[row["page"]])


class HandMade(unittest.TestCase):
    def test_clipped_tap_lowered(self):
        data = rebuild_text(PASS0_TO_BALANCING + lines("Tap at the top of its range: light lowered to 39324")
                            + PASS0_MET + PASS1_START)
        p0 = data["passes"][0]
        self.assertEqual([s["level"] for s in p0["light"] if s["kind"] == "lowering"], [40142, 39733, 39324])
        self.assertEqual(p0["notes"], [])
        self.assertEqual(data["pages"][0]["page"], 1)
        self.assertEqual((data["pages"][0]["gainA"], data["pages"][0]["gainB"]), (0x45, 0x42))
        self.assertEqual(data["pages"][0]["written"], "yes")

    def test_search_that_never_meets_the_window(self):
        """17 probes without the window, then the descent from the level
        probed last: (readings of the search, the descent's lines, the
        search's levels, the descent's levels)."""
        head = PASS0_TO_BALANCING[:PASS0_TO_BALANCING.index("Average = 3.1")]
        cases = [
            ("all below", [100.0] * 17,
             ["Average = 245.0000", "Average = 239.0000", "Setting gains at average intensity of 239.000000"],
             [0, 32768, 49152, 57344, 61440, 63488, 64512, 65024, 65280, 65408, 65472, 65504, 65520, 65528,
              65532, 65534, 65535], [65535, 64880]),
            # From level 1 the descent has one level and ends at 0 unmet.
            ("all above", [250.0] * 17, ["Average = 245.0000"],
             [0, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1], [1]),
        ]
        for name, readings, descent, probes, steps in cases:
            with self.subTest(name):
                data = rebuild_text(head + lines(*["Average = %.4f" % r for r in readings], *descent,
                                                 "Stabilizing CCD. Done.", iteration(0, 239.0, 239.5)))
                p0 = data["passes"][0]
                self.assertEqual([s["level"] for s in p0["light"] if s["kind"] == "probe"], probes)
                self.assertEqual([s["level"] for s in p0["light"] if s["kind"] == "step"], steps)
                self.assertEqual((data["unknown"], p0["notes"]), ([], []))
                self.assertEqual(p0["balancing"]["raised"], "A")

    def test_lowered_to_a_level_the_steps_do_not_reach_is_pointed_out(self):
        data = rebuild_text(PASS0_TO_BALANCING + lines("Tap at the top of its range: light lowered to 39000")
                            + PASS0_MET)
        self.assertEqual(len(data["passes"][0]["notes"]), 1)
        self.assertIn("39000", data["passes"][0]["notes"][0])

    def test_balancing_outcomes(self):
        """Each way the gain balancing ends: (tail, failure where, message
        box, pages, rebuilt code)."""
        cases = [
            ("met", PASS0_MET + PASS1_START, None, None, [1], ("A", 0x45)),
            ("undone", lines(iteration(0, 236.0, 239.0), iteration(1, 237.0, 239.0), iteration(2, 241.5, 239.0))
             + PASS1_START, None, None, [1], ("A", 0x43)),
            ("raised B", lines(iteration(0, 239.0, 238.0), iteration(1, 239.0, 239.2)) + PASS1_START,
             None, None, [1], ("B", 0x43)),
            ("equal readings raise B", lines(iteration(0, 239.0, 239.0), iteration(1, 239.0, 239.0))
             + PASS1_START, None, None, [1], ("B", 0x43)),
            ("iteration bound", NEVER_MEETS
             + lines("Gain balancing stopped after 64 iterations: taps not balanced") + CLOSING,
             "the gain balancing", tapcal_report.BOX_BALANCE, [], ("A", 0x43 + 63)),
            ("gain bound", lines(iteration(0, 236.0, 239.0), iteration(1, 236.5, 239.0),
                                 "Gain balancing stopped: tap A gain at its highest code 043") + CLOSING,
             "the gain balancing", tapcal_report.BOX_BALANCE, [], ("A", 0x43)),
            ("lowering ran out", lines("Gain balancing stopped: light at 0 with a tap at the top of its range")
             + CLOSING, "the lowering of the light for a clipped tap", tapcal_report.BOX_BALANCE, [], None),
            ("page not acknowledged", PASS0_MET + lines("Camera did not acknowledge :WRPG1") + CLOSING,
             "the page write", tapcal_report.BOX_PAGE, [], ("A", 0x45)),
            ("frames stopped", lines(iteration(0, 236.0, 239.0), iteration(1, 236.6, 239.0),
                                     "No new frame from the camera for 1 s") + CLOSING,
             "the gain balancing", tapcal_report.BOX_FRAMES, [], None),
        ]
        for name, tail, where, box, pages, code in cases:
            with self.subTest(name):
                data = rebuild_text(PASS0_TO_BALANCING + tail)
                p0 = data["passes"][0]
                self.assertEqual(data["unknown"], [])
                self.assertEqual([r["page"] for r in data["pages"]], pages)
                if where:
                    self.assertEqual((p0["failure"]["where"], p0["failure"]["box"]), (where, box))
                    self.assertIn("after pass 0 failed", data["end"]["how"])
                    self.assertEqual(data["modes"][1]["outcome"], "not run")
                else:
                    self.assertIsNone(p0["failure"])
                if code is not None:
                    self.assertEqual((p0["balancing"]["raised"], p0["balancing"]["finalCode"]), code)
        lowering = rebuild_text(PASS0_TO_BALANCING + cases[6][1])["passes"][0]["light"]
        lowered = [s["level"] for s in lowering if s["kind"] == "lowering"]
        self.assertEqual((lowered[0], lowered[-1], len(lowered)), (40142, 60, 99))

    def test_failures_before_the_balancing(self):
        sweep_fails = lines(*["Average = %.4f" % (0.4 + 0.1 * c) for c in range(20)])
        cases = [
            ("failed sweep", PASS0_TO_BALANCING + PASS0_MET + PASS1_START + sweep_fails
             + lines("CorXferWait: Acq To Host", "   Error in module 0x3 (status = 0x2, info = 0x1)") + CLOSING,
             1, "the reference-voltage sweep", tapcal_report.BOX_VREF, [1]),
            ("frames stopped in the sweep", PASS0_TO_BALANCING[:PASS0_TO_BALANCING.index("Average = 3.2")]
             + lines("No new frame from the camera for 1 s") + CLOSING,
             0, "the reference-voltage sweep", tapcal_report.BOX_FRAMES, []),
            ("frames stopped at the last sweep code", PASS0_TO_BALANCING + PASS0_MET + PASS1_START + sweep_fails
             + lines("No new frame from the camera for 1 s") + CLOSING,
             1, "the reference-voltage sweep", tapcal_report.BOX_FRAMES, [1]),
            ("frames stopped in the settling", PASS0_TO_BALANCING.replace(".. Done.", "...") .rstrip("\r\n")
             + "No new frame from the camera for 1 s\r\n" + CLOSING,
             0, "the settling", tapcal_report.BOX_FRAMES, []),
            ("preset not acknowledged", PASS0_TO_BALANCING + PASS0_MET
             + lines(r"Loading .\x64tm6740b2d_8_x.CCA", "Camera did not acknowledge :SMB=4"),
             1, "the camera preset", None, [1]),
            ("camera file", PASS0_TO_BALANCING + PASS0_MET
             + lines(r"Loading .\x64tm6740b2d_8_x.CCA", "CorCamLoad(hCam, CCA_FILE2)",
                     "   Error in module 0x3 (status = 0x2, info = 0x1)", "   <File not found>"),
             1, "the set-up of the pass", None, [1]),
            ("port", PASS0_TO_BALANCING + PASS0_MET + lines("Cannot open communications port"),
             1, "the set-up of the pass", None, [1]),
        ]
        for name, text, mode, where, box, pages in cases:
            with self.subTest(name):
                data = rebuild_text(text)
                p = data["passes"][-1]
                self.assertEqual(data["unknown"], [])
                self.assertEqual(p["mode"], mode)
                self.assertEqual((p["failure"]["where"], p["failure"]["box"]), (where, box))
                self.assertEqual([r["page"] for r in data["pages"]], pages)
                self.assertFalse(data["end"]["cut"])
        data = rebuild_text(cases[0][1])
        self.assertEqual([s["code"] for s in data["passes"][1]["sweep"]], list(range(20)))
        self.assertEqual(data["passes"][1]["failure"]["line"], data["passes"][1]["sweep"][-1]["line"])
        not_acknowledged = dict((c[0], c[1]) for c in cases)["preset not acknowledged"]
        self.assertEqual(rebuild_text(not_acknowledged)["end"]["how"],
                         "the program ended in the set-up of pass 1: the camera did not acknowledge :SMB=4")

    def test_startup_failures_end_the_program(self):
        for text in ("Cannot open CAL file\r\n", "CAL file's MAC address is incomplete\r\n",
                     "Bridge with MAC: 00-0A-95-9D-68-99 not found"):
            with self.subTest(text):
                data = rebuild_text(text)
                self.assertIn("ended at start-up", data["end"]["how"])
                self.assertEqual((data["passes"], data["unknown"]), ([], []))

    def test_cut_in_the_middle_of_a_pass(self):
        cut = PASS0_TO_BALANCING[:PASS0_TO_BALANCING.index("Average = 238.0")] + "Average = 23"
        data = rebuild_text(cut)
        self.assertEqual(data["end"]["how"],
                         "the transcript ends mid-run: pass 0, the coarse light search (its last line has no "
                         "line end)")
        self.assertEqual(data["unknown"], [{"line": 12, "text": "Average = 23",
                                            "where": "pass 0, the coarse light search"}])
        self.assertEqual([s["level"] for s in data["passes"][0]["light"]], [0, 32768, 49152])
        self.assertEqual(data["pages"], [])
        self.assertEqual(data["modes"][0]["outcome"], "cut in the coarse light search")

    def test_balancing_that_ended_before_the_cut_names_its_page_as_not_seen(self):
        data = rebuild_text(PASS0_TO_BALANCING + PASS0_MET)
        self.assertEqual(data["pages"][0]["written"], "follows")
        self.assertIn("right after its balancing ended", data["end"]["how"])

    def test_unknown_lines_are_kept_and_change_nothing(self):
        whole = rebuild_text(PASS0_TO_BALANCING + PASS0_MET + PASS1_START)
        odd = "fixme: something else on the console"
        for after in ("Setting Vref A to 2", "Average = 241.0000", "Stabilizing CCD.. Done.", "Iteration 1:"):
            with self.subTest(after=after):
                text = PASS0_TO_BALANCING + PASS0_MET + PASS1_START
                at = text.index("\r\n", text.index(after)) + 2
                data = rebuild_text(text[:at] + odd + "\r\n" + text[at:])
                self.assertEqual([u["text"] for u in data["unknown"]], [odd])
                self.assertEqual(data["unknown"][0]["line"], text[:at].count("\r\n") + 1)
                self.assertEqual(data["pages"], whole["pages"])

    def test_a_transcript_kept_by_powershell_reads_the_same(self):
        text = PASS0_TO_BALANCING + PASS0_MET + PASS1_START
        plain = rebuild_text(text)
        for codec, bom in (("utf-16-le", b"\xff\xfe"), ("utf-8", b"\xef\xbb\xbf")):
            with self.subTest(codec):
                data = tapcal_report.rebuild(bom + text.encode(codec))
                self.assertEqual((data["pages"], data["unknown"]), (plain["pages"], []))

    def test_not_a_transcript_exits_2(self):
        work = tempfile.mkdtemp(prefix="report-test.")
        cases = {"png": b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "empty": b"",
                 "prose": b"Dear engineer,\nplease find the calibration attached.\n"}
        for name, content in cases.items():
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(content)
            with self.subTest(name):
                r = report_checks.run_report(path, "-o", os.path.join(work, "out.html"))
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn("is not a transcript of tapcal", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(work, "out.html")))
        r = report_checks.run_report(os.path.join(work, "missing"))
        self.assertEqual((r.returncode, len(r.stderr.splitlines())), (2, 1))


class Page(unittest.TestCase):
    def test_every_kind_of_pass_draws(self):
        """The page of passes cut, failed or bounded at each step: four
        plots per pass, the failure and the unknown lines shown."""
        sweep_fails = lines(*["Average = %.4f" % (0.4 + 0.1 * c) for c in range(20)])
        cases = {
            "lowering ran out": PASS0_TO_BALANCING
            + lines("Gain balancing stopped: light at 0 with a tap at the top of its range") + CLOSING,
            "iteration bound": PASS0_TO_BALANCING + NEVER_MEETS
            + lines("Gain balancing stopped after 64 iterations: taps not balanced") + CLOSING,
            "cut in the settling": PASS0_TO_BALANCING.rstrip("\r\n")[:-6],
            "failed sweep, odd line": PASS0_TO_BALANCING + PASS0_MET + PASS1_START + sweep_fails
            + lines("<odd & line>") + CLOSING,
            "start-up": "Cannot open CAL file\r\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                data = rebuild_text(text)
                page = tapcal_report.render_html(data)
                self.assertEqual(page.count('<img alt="'), 4 * len(data["passes"]))
                self.assertEqual(page.count("data:image/png;base64,"), 4 * len(data["passes"]))
                for p in data["passes"]:
                    if p["failure"] and p["failure"]["box"]:
                        self.assertIn("Message box: <b>%s</b>" % p["failure"]["box"], page)
                self.assertIn(tapcal_report.esc(data["end"]["how"]), page)
        self.assertIn("&lt;odd &amp; line&gt;", tapcal_report.render_html(rebuild_text(cases["failed sweep, odd line"])))


class InBrowser(unittest.TestCase):
    """The page of the complete run as headless Chromium renders it."""

    def test_complete_run_page_renders_with_every_plot(self):
        work = tempfile.mkdtemp(prefix="report-test.")
        shots = os.path.join(work, "shots")
        os.makedirs(shots)
        shot = subprocess.run([report_checks.PYTHON, "-c",
                               "import sys; from PIL import Image; Image.new('RGB', (64, 48), (90, 90, 90))"
                               ".save(sys.argv[1])", os.path.join(shots, "pass-2.png")])
        self.assertEqual(shot.returncode, 0)
        page = os.path.join(work, "report.html")
        r = report_checks.run_report(COMPLETE, "--state", COMPLETE_STATE, "--shots", shots, "-o", page)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count("<img "), 17)  # four plots per pass, one screenshot
        self.assertNotIn("http", text.replace("http-equiv", ""))
        self.assertEqual(report_checks.render_in_chromium(page, expect_images=17), [])

    def test_the_browser_check_catches_a_page_that_fetches(self):
        work = tempfile.mkdtemp(prefix="report-test.")
        page = os.path.join(work, "fetching.html")
        with open(page, "w") as f:
            f.write('<html><body><p>x</p><img src="http://example.invalid/plot.png"></body></html>')
        failures = report_checks.render_in_chromium(page, expect_images=1)
        self.assertTrue(any("loaded" in f for f in failures), failures)
        self.assertTrue(any("example.invalid" in f for f in failures), failures)
        self.assertTrue(any("blank" in f for f in failures), failures)


if __name__ == "__main__":
    unittest.main()
