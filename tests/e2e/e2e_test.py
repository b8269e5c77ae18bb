#!/usr/bin/env python3
"""End-to-end tests: tapcal.exe in a Wine console window under Xvfb against
the virtual instrument, with keys sent to the console and the output
redirected to a file. Each scenario checks the printed lines, the exit value
0 and what the virtual instrument was left with.

  e2e_test.py SCENARIO --bin DIR --sim PATH [--prefix DIR]
"""

import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script"))
import tapcal_run as tr  # noqa: E402

MODES = [("Nd_8", 640, 480, 8), ("b2d_8", 320, 240, 8), ("Nd_10", 640, 480, 10),
         ("b2d_10", 320, 240, 10)]
CLOSING = "Application Terminating, press any key...\n"
PROMPT = ("Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.\n"
          "Use '/' and '*' keys to change light. Press 'ESC' to start.\n")
# One gain code changes a tap's response by about half a percent.
GAIN_STEP = 0.005


class Check:
    def __init__(self):
        self.failures = []

    def that(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def contains(self, text, needle):
        return self.that(needle in text, "output lacks %r" % needle)

    def lacks(self, text, needle):
        return self.that(needle not in text, "output has %r" % needle)


class Run:
    """One scenario's display, instrument, prefix and program. Each run has
    a folder of its own (the transcript, Wine's errors, the exit status, the
    instrument's log and state) and a Wine prefix of its own, copied from a
    template, so that scenarios run side by side."""

    def __init__(self, opts, sim_args=(), env=None):
        self.opts = opts
        self.folder = opts.folder
        self.xvfb = tr.Xvfb()
        self.instrument = tr.Instrument(opts.sim, sim_args, workdir=self.folder)
        if opts.prefix:
            self.prefix = tr.Prefix(opts.prefix)
        else:
            self.prefix = tr.Prefix(os.path.join(self.folder, "prefix"), template=opts.template)
        self.env = env or {}
        self.program = None

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        display = self.xvfb.start()
        ready = self.instrument.start()
        self.prefix.ready(display)
        self.prefix.map_com3(ready["serial"])
        env = {"TAPCAL_FRAME_LINK": ready["frames"],
               "TAPCAL_CAN_SCAN": ",".join(b["endpoint"] for b in ready["bridges"])}
        env.update(self.env)
        self.ready = ready
        self.program = tr.Program(self.prefix, self.opts.bin, display, env,
                                  output=os.path.join(self.folder, "out.txt"))
        return self

    def install(self, cal_text="default", target_dir=tr.TARGET_DIR):
        self.prefix.set_target_dir(target_dir)
        if cal_text == "default":
            cal_text = tr.cal_file_for(self.ready["bridges"][0]["mac"])
        if target_dir is not None:
            self.prefix.write_cal_file(cal_text, target_dir)

    def __exit__(self, exc_type, exc, tb):
        if self.program:
            self.program.stop()
        self.instrument.stop()
        if self.prefix.template:
            self.prefix.remove()
        else:
            self.prefix.unmap_com3()
            self.prefix.set_target_dir(None)
            self.prefix.stop()
        self.xvfb.stop()
        # A failure of the virtual instrument itself is the cause of
        # whatever else went wrong: say so first.
        sim = self.instrument.failure()
        if sim and isinstance(exc, tr.Failure):
            raise tr.Failure(sim + "\n" + str(exc)) from None
        if sim and exc is None:
            raise tr.Failure(sim)
        return False


def finish(run, check, expect_prompt):
    """Lets the run end: with the closing prompt answered by a key, or at once."""
    p = run.program
    if expect_prompt:
        p.wait_for(CLOSING, 900)
        rc = p.press_until_exit()
    else:
        rc = p.wait(120)
        if rc is None:
            raise tr.Failure(p.report("the program did not end within 120 s"))
    check.that(rc == 0, p.report("exit value %r, not 0" % rc))
    out = p.text()
    if expect_prompt:
        check.that(out.endswith(CLOSING), "the run does not end with the closing prompt")
    else:
        check.lacks(out, CLOSING)
    return out


def calibrating_line(mode):
    _, w, h, d = MODES[mode]
    return "Calibrating %d x %d @ %d-bits.\n" % (w, h, d)


def scenario_complete(opts, check):
    with Run(opts) as run:
        run.install()
        p = run.program
        p.start()
        p.wait_for("Press 'ESC' to start.", 120)
        # The live view of the pass is up while the operator sets the light.
        p.find_window("^Live image$", 10)
        time.sleep(0.5)
        p.send("1", "*", "/", "/", "0")
        time.sleep(1.0)
        p.send("ESC")
        out = finish(run, check, expect_prompt=True)
        state = run.instrument.state()

    for mode, (name, w, h, d) in enumerate(MODES):
        check.contains(out, "Loading .\\x64tm6740%s_x.CCA\n" % name)
        check.contains(out, calibrating_line(mode))
    check.that(out.count(PROMPT) == 1, "the light prompt is not shown exactly once")
    check.that(out.count("Stabilizing CCD.") == 4, "not four settling lines")
    check.that(out.count("Iteration 0: ") == 4, "not four balancing runs")
    check.lacks(out, "Error")
    check.lacks(out, "Cannot")
    check.lacks(out, "Terminating window thread")

    log = state.get("log", [])
    check.that(sum(1 for e in log if e.startswith(":SMDA")) == 4, "the presets were not sent four times")
    for page in (1, 2, 3, 4):
        check.that(":WRPG%d" % page in log, "no :WRPG%d received" % page)
    pages = state.get("pages", {})
    check.that(sorted(pages, key=int) == ["1", "2", "3", "4"], "pages written: %s" % sorted(pages))
    for page, p in pages.items():
        a, b = p["tapA"], p["tapB"]
        check.that(abs(a - b) <= GAIN_STEP * max(a, b) + 0.05,
                   "page %s: taps %.3f and %.3f differ by more than one gain step" % (page, a, b))
        check.that(min(p["gainA"], p["gainB"]) == 0x42, "page %s: both gains moved" % page)
        # Balanced near the top of the range, not in clipping, where any two
        # taps read alike.
        check.that(220.0 <= min(a, b) and max(a, b) <= 250.0,
                   "page %s: taps %.3f and %.3f are not near the top of the range" % (page, a, b))
    print(tr.format_pages(state))
    # The operator's keys reached the light source before the calibration
    # (the level 0 of the pass's start changes nothing, so the log starts
    # with the first key's level).
    levels = [int(m.group(1)) for e in log for m in [re.match(r"sdo 61 2001/0 = (\d+)$", e)] if m]
    check.that(levels[:5] == [6553, 6603, 6553, 6503, 65535],
               "light levels of pass 0: %s" % levels[:5])


def scenario_failed_sweep(opts, check):
    with Run(opts, ["--fault", "dark-stuck-from-page=1"]) as run:
        run.install()
        p = run.program
        p.start()
        p.wait_for("Press 'ESC' to start.", 120)
        p.send("ESC")
        p.wait_for(calibrating_line(1), 300)
        p.close_message_box(timeout=120)
        out = finish(run, check, expect_prompt=True)
        state = run.instrument.state()
    pass1 = out.split(calibrating_line(1), 1)[-1]
    check.that(pass1.count("Average = ") == 20, "pass 1 did not try 20 reference voltages")
    check.lacks(pass1, "Setting Vref A")
    check.lacks(out, calibrating_line(2))
    check.that(sorted(state.get("pages", {})) == ["1"], "pages written: %s" % sorted(state.get("pages", {})))
    log = state.get("log", [])
    check.that(":VRA=013" in log, "the sweep did not reach code 0x013")


def scenario_port_missing(opts, check):
    # The camera's line goes away once pass 0 has stored its page: pass 1
    # cannot open the port.
    with Run(opts, ["--fault", "camera-gone-after-page=1"]) as run:
        run.install()
        p = run.program
        p.start()
        p.wait_for("Press 'ESC' to start.", 120)
        p.send("ESC")
        out = finish(run, check, expect_prompt=False)
    check.that(out.endswith("Cannot open communications port\n"),
               "the run does not end with the port message:\n" + out[-300:])
    check.contains(out, calibrating_line(0))
    check.lacks(out, calibrating_line(1))


def corapi_failure(operation, expected, opts, check):
    with Run(opts, env={"TAPCAL_CORAPI_FAIL": operation}) as run:
        run.install()
        run.program.start()
        out = finish(run, check, expect_prompt=True)
    check.contains(out, expected)
    check.that(re.search(r"   Error in module 0x[0-9A-F]+ \(status = 0x[0-9A-F]+, info = 0x[0-9A-F]+\)\n", out),
               "no decoded status line")
    check.lacks(out, "Calibrating ")


def scenario_start_fails(opts, check):
    corapi_failure("CorXferStart", "CorXferStart(hXferAcqToHost, CORXFER_CONTINUOUS)\n", opts, check)


def scenario_open_servers_fails(opts, check):
    corapi_failure("CorManGetServerByName",
                   "CorManGetServerByName( serverName[ boardIndex], &hX64Server)\n", opts, check)


def discovery_failure(opts, check, message, sim_args=(), cal="default", target_dir=tr.TARGET_DIR,
                      env=None):
    with Run(opts, sim_args, env=env) as run:
        run.install(cal, target_dir)
        run.program.start()
        out = finish(run, check, expect_prompt=False)
    check.that(out == message, "output %r, not %r" % (out, message))


def scenario_no_cal_file(opts, check):
    discovery_failure(opts, check, "Cannot open CAL file\n", cal=None)


def scenario_no_mac_line(opts, check):
    discovery_failure(opts, check, "CAL file does not contain MACADDRESS token\n",
                      cal="[Instrument]\nSERIAL = 0042\n MACADDRESS = 00-0A-95-9D-68-16\n")


def scenario_no_bridge(opts, check):
    discovery_failure(opts, check, "No bridges found on the local network\n",
                      env={"TAPCAL_CAN_SCAN": "127.0.0.1:9"})


def scenario_other_mac(opts, check):
    discovery_failure(opts, check, "Bridge with MAC: 00-0A-95-9D-68-99 not found",
                      cal=tr.cal_file_for("00-0a-95-9d-68-99"))


def scenario_several_bridges_no_registry(opts, check):
    discovery_failure(opts, check, "Multiple bridges found on network. Exiting.\n",
                      sim_args=["--bridges", "3"], target_dir=None)


def scenario_link_check_fails(opts, check):
    discovery_failure(opts, check,
                      "Error communicating to instrument. Check network connection. Exiting.\n",
                      sim_args=["--fault", "sdo-abort"])


def scenario_display_gone(opts, check):
    # The harness's own promise: a program whose display goes away mid-run
    # (here: its X server is stopped at the light prompt) does not end
    # silently. The failure names the exit status and Wine's last error
    # lines, and the files stay.
    with Run(opts) as run:
        run.install()
        p = run.program
        p.start()
        p.wait_for("Press 'ESC' to start.", 120)
        p.console_window()
        run.xvfb.proc.terminate()
        run.xvfb.proc.wait(10)
        try:
            p.wait_for(CLOSING, 60)
            check.that(False, "the program went on without its display")
            return
        except tr.Failure as e:
            report = str(e)
    check.that("the program ended before printing" in report or
               "the program's console window went away" in report,
               "no early end reported:\n" + report)
    check.that(re.search(r"\(exit status -?\d+\)", report), "no exit status in:\n" + report)
    check.that("X connection to" in report, "Wine's error lines are not in:\n" + report)
    check.that(open(os.path.join(opts.folder, tr.EXIT_STATUS)).read().strip() != "",
               "no exit status file")
    check.that("X connection to" in open(os.path.join(opts.folder, tr.WINE_ERRORS)).read(),
               "Wine's errors are not kept")


def scenario_instrument_fails(opts, check):
    # A virtual instrument that ends by itself mid-run is named as the cause
    # when the run closes.
    report = ""
    try:
        with Run(opts) as run:
            run.install()
            p = run.program
            p.start()
            p.wait_for("Press 'ESC' to start.", 120)
            run.instrument.proc.kill()
            run.instrument.proc.wait(10)
    except tr.Failure as e:
        report = str(e)
    check.that("the virtual instrument ended by itself (exit status -9)" in report,
               "the instrument's end is not reported: %r" % report)
    check.that(tr.SIM_LOG in report, "the instrument's log is not named: %r" % report)


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items()
             if name.startswith("scenario_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--prefix", default=None,
                        help="run in this prefix instead of a copy of the template")
    parser.add_argument("--folder", default=None,
                        help="where the run's files go (default: e2e/SCENARIO in the build tree)")
    opts = parser.parse_args()
    build_tree = os.path.dirname(os.path.abspath(opts.bin))
    if opts.folder is None:
        opts.folder = os.path.join(build_tree, "e2e", opts.scenario)
    opts.folder = os.path.abspath(opts.folder)
    opts.template = os.path.join(build_tree, "e2e-prefix-template")
    check = Check()
    try:
        SCENARIOS[opts.scenario](opts, check)
    except tr.Failure as e:
        check.failures.append(str(e))
    if check.failures:
        print("FAILED %s:" % opts.scenario)
        for f in check.failures:
            print("  - " + f)
        print("  (the run's files: %s)" % opts.folder)
        return 1
    print("passed %s" % opts.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
