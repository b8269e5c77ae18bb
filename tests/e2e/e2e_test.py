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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report"))
import tapcal_run as tr  # noqa: E402
import report_checks  # noqa: E402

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
        state = run.instrument.final_state()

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
    # The report of this run rebuilds what the instrument received.
    for failure in report_checks.complete_run(run.program.output, run.instrument.state_path):
        check.that(False, "report: " + failure)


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
        state = run.instrument.final_state()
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


NO_FRAMES = "No new frame from the camera for 1 s\n"


def check_ends_without_frames(check, out):
    """The calibration's last line says that the frames stopped; what follows
    is only the end of the pass (the transfer's own report that it did not
    end, as no frame comes to end it) and the closing prompt."""
    check.that(out.count(NO_FRAMES) == 1, "the no-frames line is not printed once")
    tail = out.split(NO_FRAMES, 1)[-1]
    check.that(out.endswith(CLOSING), "the run does not end with the closing prompt")
    for needle in ("Average = ", "Iteration ", "Calibrating ", "Setting "):
        check.that(needle not in tail, "%r after the no-frames line:\n%s" % (needle, tail))


def check_pages(check, state, expected):
    """The pages written are exactly `expected`, each balanced within 1 %
    and below clipping, with only one gain moved."""
    pages = state.get("pages", {})
    check.that(sorted(pages, key=int) == [str(p) for p in expected],
               "pages written: %s, not %s" % (sorted(pages, key=int), expected))
    for page, p in pages.items():
        a, b = p["tapA"], p["tapB"]
        check.that(abs(a - b) <= 0.01 * max(a, b),
                   "page %s: taps %.3f and %.3f differ by more than 1 %%" % (page, a, b))
        check.that(max(a, b) < 250.0, "page %s: taps %.3f and %.3f, not below 250" % (page, a, b))
        check.that(min(p["gainA"], p["gainB"]) == 0x42, "page %s: both gains moved" % page)


def mismatch_run(pct):
    """A complete run on a camera whose tap B responds pct % more than tap A:
    four balanced pages below clipping. From about +6 % tap B is at the top of
    its range once tap A is set near 240, and the light goes down first."""
    def scenario(opts, check):
        with Run(opts, ["--tap-mismatch", str(pct)]) as run:
            run.install()
            p = run.program
            p.start()
            p.wait_for("Press 'ESC' to start.", 120)
            p.send("ESC")
            out = finish(run, check, expect_prompt=True)
            state = run.instrument.final_state()
        for mode in range(4):
            check.contains(out, calibrating_line(mode))
        check.that(out.count("Iteration 0: ") == 4, "not four balancing runs")
        check.lacks(out, "Gain balancing stopped")
        check.lacks(out, NO_FRAMES)
        if pct >= 8:
            check.that(out.count("Tap at the top of its range: light lowered to ") == 4,
                       "the light was not lowered in every pass")
        if pct < 0:
            check.lacks(out, "Tap at the top of its range")
        check_pages(check, state, [1, 2, 3, 4])
        print(tr.format_pages(state))
    return scenario


scenario_mismatch_minus10 = mismatch_run(-10)
scenario_mismatch_minus6 = mismatch_run(-6)
scenario_mismatch_plus6 = mismatch_run(6)
scenario_mismatch_plus10 = mismatch_run(10)


def scenario_frames_stop_balancing(opts, check):
    # With tap A 2 % darker the first gain step of pass 0 is :MGA=043; the
    # camera sends no frame from then on.
    with Run(opts, ["--fault", "frames-stop-after-command=:MGA=043"]) as run:
        run.install()
        p = run.program
        p.start()
        p.wait_for("Press 'ESC' to start.", 120)
        p.send("ESC")
        p.wait_for("Iteration 0: ", 300)
        # The next measurement ends some 1.5 s after the command; the pass
        # fails at its end.
        p.close_message_box(timeout=30)
        out = finish(run, check, expect_prompt=True)
        state = run.instrument.final_state()
    check_ends_without_frames(check, out)
    # Frames already on their way when the command arrived complete during
    # the gain pause and are dated to before it, so the next measurement,
    # one stale buffer read for a second, fails. (Only frames held up in
    # the link for longer than the pause could let it pass.)
    check.lacks(out, "Iteration 2: ")
    check.lacks(out, calibrating_line(1))
    check_pages(check, state, [])
    log = state.get("log", [])
    check.that(":MGA=043" in log, "the balancing never sent :MGA=043")
    check.that(not any(e.startswith(":WRPG") for e in log), "a page command was sent")
    after = log[log.index(":MGA=043") + 1:] if ":MGA=043" in log else []
    check.that(len([e for e in after if e.startswith(":MG")]) <= 1,
               "gain commands went on after the frames stopped: %s" % after[:5])


def scenario_frames_stop_between_passes(opts, check):
    # Pass 0 stores page 1 and then the camera sends no frame: pass 1 fails
    # on missing frames, not on its dark level.
    with Run(opts, ["--fault", "frames-stop-after-command=:WRPG1"]) as run:
        run.install()
        p = run.program
        p.start()
        p.wait_for("Press 'ESC' to start.", 120)
        p.send("ESC")
        p.wait_for(calibrating_line(1), 300)
        p.close_message_box(timeout=60)
        out = finish(run, check, expect_prompt=True)
        state = run.instrument.final_state()
    pass1 = out.split(calibrating_line(1), 1)[-1]
    check_ends_without_frames(check, pass1)
    check.that(0 < pass1.count("Average = ") < 20, "pass 1 swept %d codes" % pass1.count("Average = "))
    check.lacks(pass1, "Setting Vref A")
    check.lacks(out, calibrating_line(2))
    check_pages(check, state, [1])


def unacknowledged_preset(fault, opts, check):
    """A camera that does not acknowledge the preset's first command: the
    set-up fails and the program ends at once, as after a missing camera
    file; nothing is calibrated."""
    with Run(opts, ["--fault", fault]) as run:
        run.install()
        run.program.start()
        out = finish(run, check, expect_prompt=False)
        state = run.instrument.final_state()
    check.that(out.endswith("Loading .\\x64tm6740Nd_8_x.CCA\nCamera did not acknowledge :SMDA\n"),
               "the run does not end with the unacknowledged command:\n" + out[-300:])
    check.lacks(out, "Calibrating ")
    check.lacks(out, "Average = ")
    check_pages(check, state, [])
    log = state.get("log", [])
    check.that(log.count(":SMDA") >= 1 and not any(e.startswith(":SMB") for e in log),
               "commands after :SMDA were sent: %s" % log[:8])


def scenario_silent_camera(opts, check):
    unacknowledged_preset("silent-camera", opts, check)


def scenario_error_camera(opts, check):
    unacknowledged_preset("error-camera", opts, check)


def pass0_levels(state):
    """The light levels written in the run, in order (the level 0 of a pass's
    start changes nothing and is not logged)."""
    log = state.get("log", [])
    return [int(m.group(1)) for e in log for m in [re.match(r"sdo 61 2001/0 = (\d+)$", e)] if m]


def scenario_extended_keys(opts, check):
    # Keys sent to the console as they are, while the live view is up and
    # without the console being activated first: the view must not have
    # taken the keyboard. Extended keys (Wine's console gives an arrow or
    # Ctrl with an arrow as 0xE0 and a scan code; Alt with a key comes as
    # the plain character, and F1 as nothing) change neither the light nor
    # start the calibration; the digit 2 after them sets the light. The
    # camera goes once pass 0 has stored its page, so the run ends after
    # that pass.
    with Run(opts, ["--fault", "camera-gone-after-page=1"]) as run:
        run.install()
        p = run.program
        p.start()
        p.wait_for("Press 'ESC' to start.", 120)
        live = p.find_window("^Live image$", 10)
        time.sleep(0.5)
        active = p.xdotool("getactivewindow").stdout.strip()
        for key in ("Right", "ctrl+Right", "Down", "F1", "alt+b", "alt+bracketright"):
            p.send(key)
            time.sleep(0.3)
        time.sleep(1.0)
        p.send("2")
        time.sleep(1.0)
        up = live in p.xdotool("search", "--name", "^Live image$").stdout.split()
        before_esc = p.text()
        p.send("ESC")
        out = finish(run, check, expect_prompt=False)
        state = run.instrument.final_state()
    check.that(up, "the live view was not up while the keys were sent")
    check.that(active != live, "the live view took the keyboard")
    check.that(before_esc.endswith(PROMPT), "a key before ESC started the calibration")
    check.that(out.endswith("Cannot open communications port\n"),
               "the run does not end after pass 0:\n" + out[-300:])
    levels = pass0_levels(state)
    check.that(levels[:1] == [13107],
               "light levels before the calibration: %s (only the digit 2's 13107 expected)"
               % levels[:3])


def registry_view(opts, check, view):
    """The instrument software's installation directory in one registry view
    only: the 64-bit program finds it in either. With three bridges on the
    network only the CAL file can choose one (without the registry value the
    program refuses them), and with the camera's port gone the run ends right
    after the instrument was found."""
    with Run(opts, ["--bridges", "3"]) as run:
        mac = run.ready["bridges"][1]["mac"]
        for v in ("/reg:64", "/reg:32"):
            run.prefix.wine("reg", "delete", tr.REGISTRY_KEY, "/f", v, check=False)
        run.prefix.wine("reg", "add", tr.REGISTRY_KEY, "/v", "TargetDir", "/d", tr.TARGET_DIR,
                        "/f", view)
        run.prefix.write_cal_file(tr.cal_file_for(mac))
        run.prefix.unmap_com3()
        try:
            run.program.start()
            out = finish(run, check, expect_prompt=False)
        finally:
            for v in ("/reg:64", "/reg:32"):
                run.prefix.wine("reg", "delete", tr.REGISTRY_KEY, "/f", v, check=False)
    check.that(out == "Cannot open communications port\n",
               "output %r: the installation directory in the %s view was not found"
               % (out, view))


def scenario_registry_64bit_view(opts, check):
    registry_view(opts, check, "/reg:64")


def scenario_registry_32bit_view(opts, check):
    registry_view(opts, check, "/reg:32")


# Xlib's words for a connection that the X server closed: "X connection to
# :N broken" when the write fails with a broken pipe, "XIO:  fatal IO error"
# with the errno otherwise (a reset connection, a read that finds nothing).
# Which one comes depends on what Wine was doing when the server went.
XLIB_CONNECTION_LOST = re.compile(r"X connection to \S+ broken|XIO: +fatal IO error")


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
    check.that(XLIB_CONNECTION_LOST.search(report), "Wine's error lines are not in:\n" + report)
    check.that(open(os.path.join(opts.folder, tr.EXIT_STATUS)).read().strip() != "",
               "no exit status file")
    check.that(XLIB_CONNECTION_LOST.search(open(os.path.join(opts.folder, tr.WINE_ERRORS)).read()),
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
