#!/usr/bin/env python3
"""End-to-end tests: tapcal.exe in a Wine console window under Xvfb against
the virtual instrument, with keys sent to the console and the output
redirected to a file. Each scenario checks the printed lines, the exit value
0 and what the virtual instrument was left with.

  e2e_test.py SCENARIO --bin DIR --sim PATH [--prefix DIR] [--folder DIR]
  e2e_test.py --list

A scenario is a function here named scenario_NAME; --list prints the names,
and the build makes a test e2e_NAME of each.
"""

import argparse
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report"))
import wine_harness as tr  # noqa: E402
import report_checks  # noqa: E402

MODES = [("Nd_8", 640, 480, 8), ("b2d_8", 320, 240, 8), ("Nd_10", 640, 480, 10),
         ("b2d_10", 320, 240, 10)]
CLOSING = "Application Terminating, press any key...\n"
PROMPT = ("Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.\n"
          "Use '/' and '*' keys to change light. Press 'ESC' to start.\n")
# One gain code changes a tap's response by about half a percent.
GAIN_STEP = 0.005
# The reference voltage of tap A in each page. The sweep keeps the first code
# whose dark level reads above 3.0. The instrument's dark level alone first
# does so at code 8 (0.4 counts and 0.35 more a code); the slow tail of the
# light's last change adds to it while it lasts, so a complete run on the
# default instrument, which reads at once, keeps lower codes.
DARK_VREF_A = 8
DEFAULT_VREF_A = {"1": 7, "2": 7, "3": 6, "4": 6}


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


class Run(tr.Session):
    """One scenario's display, instrument, prefix and program. Each run has
    a folder of its own (the transcript, Wine's errors, the exit status, the
    instrument's log and state) and a Wine prefix of its own, copied from a
    template, so that scenarios run side by side. The installation (the
    registry value and the CAL file) is the scenario's: install()."""

    def __init__(self, opts, sim_args=(), env=None):
        super().__init__(opts.sim, opts.bin, opts.folder, sim_args, template=opts.template,
                         prefix=opts.prefix, env=env)
        self.opts = opts

    def __enter__(self):
        self.start(installed=False)
        return self

    def __exit__(self, exc_type, exc, tb):
        self.stop()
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
        p = start_at_prompt(run)
        # The live view of the pass is up (the window manager has it) while
        # the operator sets the light; ESC goes once the light has taken the
        # keys' levels.
        live = p.find_window("^Live image$", 10)
        tr.wait_until(lambda: live in p.stacking(), 20, interval=0.1,
                      what="the live view to be managed")
        p.send("1", "*", "/", "/", "0")
        wait_for_levels(run, [6553, 6603, 6553, 6503, 65535])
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
    check.that(sum(1 for e in log if e.startswith(":SMDA")) == 4,
               "the presets were not sent four times")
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
    levels = tr.light_levels(state)
    check.that(levels[:5] == [6553, 6603, 6553, 6503, 65535],
               "light levels of pass 0: %s" % levels[:5])
    # The report of this run rebuilds what the instrument received.
    for failure in report_checks.complete_run(run.program.output, run.instrument.state_path):
        check.that(False, "report: " + failure)


def scenario_failed_sweep(opts, check):
    with Run(opts, ["--fault", "dark-stuck-from-page=1"]) as run:
        p = start_calibration(run)
        p.wait_for(calibrating_line(1), 300)
        p.close_message_box(timeout=120)
        out = finish(run, check, expect_prompt=True)
        state = run.instrument.final_state()
    pass1 = out.split(calibrating_line(1), 1)[-1]
    check.that(pass1.count("Average = ") == 20, "pass 1 did not try 20 reference voltages")
    check.lacks(pass1, "Setting Vref A")
    check.lacks(out, calibrating_line(2))
    check.that(sorted(state.get("pages", {})) == ["1"],
               "pages written: %s" % sorted(state.get("pages", {})))
    log = state.get("log", [])
    check.that(":VRA=013" in log, "the sweep did not reach code 0x013")


def scenario_port_missing(opts, check):
    # The camera's line goes away once pass 0 has stored its page: pass 1
    # cannot open the port.
    with Run(opts, ["--fault", "camera-gone-after-page=1"]) as run:
        start_calibration(run)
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
    check.that(re.search(r"   Error in module 0x[0-9A-F]+ "
                         r"\(status = 0x[0-9A-F]+, info = 0x[0-9A-F]+\)\n", out),
               "no decoded status line")
    check.lacks(out, "Calibrating ")


def scenario_start_fails(opts, check):
    corapi_failure("CorXferStart", "CorXferStart(hXferAcqToHost, CORXFER_CONTINUOUS)\n", opts,
                   check)


def scenario_open_servers_fails(opts, check):
    corapi_failure("CorManGetServerByName",
                   "CorManGetServerByName( serverName[ boardIndex], &hX64Server)\n", opts, check)


def discovery_failure(opts, check, message, sim_args=(), cal=tr.BRIDGE_CAL,
                      target_dir=tr.TARGET_DIR, env=None):
    with Run(opts, sim_args, env=env) as run:
        run.install(cal_text=cal, target_dir=target_dir)
        run.program.start()
        out = finish(run, check, expect_prompt=False)
    check.that(out == message, "output %r, not %r" % (out, message))


def scenario_no_cal_file(opts, check):
    discovery_failure(opts, check, "Cannot open CAL file\n", cal=None)


def scenario_folder_with_blanks(opts, check):
    # A run whose folder's name holds blanks, as a demo's may: the prefix is
    # copied there and the transcript reaches it (Wine's cmd takes no quoted
    # redirection target), so the program's line is read as in any folder.
    check.that(" " in opts.folder, "the folder %r holds no blank" % opts.folder)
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
            start_calibration(run)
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
        p = start_calibration(run)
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
        p = start_calibration(run)
        p.wait_for(calibrating_line(1), 300)
        p.close_message_box(timeout=60)
        out = finish(run, check, expect_prompt=True)
        state = run.instrument.final_state()
    pass1 = out.split(calibrating_line(1), 1)[-1]
    check_ends_without_frames(check, pass1)
    # The first code waits for a frame taken after it, which never comes:
    # nothing is measured.
    check.that(pass1.count("Average = ") == 0, "pass 1 swept %d codes" % pass1.count("Average = "))
    check.lacks(pass1, "Setting Vref A")
    # After pass 1's preset (which ends with :VRB=000), one code only.
    log = state.get("log", [])
    preset_end = len(log) - 1 - log[::-1].index(":VRB=000") if ":VRB=000" in log else len(log)
    codes = [e for e in log[preset_end + 1:] if e.startswith(":VRA")]
    check.that(codes == [":VRA=000"], "pass 1 sent reference voltages %s" % codes)
    check.lacks(out, calibrating_line(2))
    check_pages(check, state, [1])


# A part of the instrument that stops answering shows as a failure after a
# few seconds of time-outs. The bound is far above that, so that only a run
# that goes on retrying (a minute or more) fails it, also on a loaded machine.
FAULT_TO_FAILURE_LIMIT = 40
UNBALANCED = "Taps not balanced at the kept code: "
CLIPPED_AT_KEPT = "Taps clipped at the kept code: "
OUTSIDE_RANGE = "Taps outside the working range at the kept code: "
TOO_NOISY = "Gain balancing stopped: taps below 225.0 still clipped "
# The lines with which a pass on a camera far noisier than the instrument's
# may end, storing no page.
NOISY_FAILURES = (UNBALANCED, CLIPPED_AT_KEPT, OUTSIDE_RANGE, TOO_NOISY)
# Lines that only a failing pass prints.
FAILURE_LINES = (NO_FRAMES, "Gain balancing stopped", "Camera did not acknowledge",
                 "Light source did not ", "Instrument node 127 did not take", UNBALANCED,
                 CLIPPED_AT_KEPT, OUTSIDE_RANGE, "too small for the tap regions")


def wait_for_first(p, needles, timeout):
    """The first of needles that the program prints, within timeout."""
    def seen():
        text = p.text()
        for needle in needles:
            if needle in text:
                return needle
        if not p.running():
            raise tr.Failure(p.report("the program ended before printing any of %r" % (needles,)))
        p.check_console()
        return None

    return tr.wait_until(seen, timeout, interval=0.1, what=" or ".join(map(repr, needles)))


def start_at_prompt(run):
    """Installs the instrument software as the workstation has it, starts
    the program and waits for its light prompt."""
    run.install()
    p = run.program
    p.start()
    p.wait_for(tr.LIGHT_PROMPT, 120)
    return p


def start_calibration(run):
    """Starts the program and presses ESC at once at the light prompt."""
    run.install()
    p = run.program
    p.start()
    tr.operate(p, run.instrument, keys=())
    return p


def log_after(state, command):
    """What the instrument received after the first `command`, in order."""
    log = state.get("log", [])
    return log[log.index(command) + 1:] if command in log else None


def lost_mid_run(fault, fault_seen, failure, tail, after_fault, pages):
    """Part of the instrument is lost once a command has reached the camera
    (fault). The program prints fault_seen right around that command; the
    pass then fails within a few seconds with the line that begins with
    failure and a message box. What the program prints after fault_seen
    matches tail (a regex) and ends with that line and the closing prompt;
    the instrument received exactly after_fault after the command; pages:
    the pages that the run wrote."""
    command = fault.split("=", 1)[1]

    def scenario(opts, check):
        with Run(opts, ["--fault", fault]) as run:
            p = start_calibration(run)
            p.wait_for(fault_seen, 300)
            lost = time.monotonic()
            p.wait_for(failure, FAULT_TO_FAILURE_LIMIT)
            took = time.monotonic() - lost
            p.close_message_box(timeout=30)
            out = finish(run, check, expect_prompt=True)
        state = run.instrument.state()
        print("fault to failure: %.1f s" % took)
        after = out.split(fault_seen, 1)[-1]
        check.that(re.fullmatch(tail + re.escape(CLOSING), after),
                   "after %r the program printed:\n%s" % (fault_seen, after[-600:]))
        check.that(sum(out.count(line) for line in FAILURE_LINES) == 1,
                   "not exactly one failure line:\n" + out[-400:])
        check_pages(check, state, pages)
        received = log_after(state, command)
        check.that(received == after_fault, "received after %s: %s, not %s"
                   % (command, received, after_fault))
    return scenario


# The light's link goes once pass 0 has stored its page: pass 1's preset
# reaches the camera, the calibration's first write (light off) fails, and
# nothing more goes out.
scenario_light_lost_pass1 = lost_mid_run(
    "bridge-silent-after-command=:WRPG1", "Loading .\\x64tm6740b2d_8_x.CCA\n",
    "Light source did not ",
    re.escape(calibrating_line(1) + "Light source did not switch off\n"),
    [":SMDA", ":SMB=4", ":DDP=0", ":ADS=0F0", ":MGA=042", ":MGB=042", ":VRA=000", ":VRB=000"],
    [1])

# With tap A 2 % darker the first gain step of pass 0 is :MGA=043; the camera
# answers it and nothing more: the step is measured, the next one is not
# acknowledged.
scenario_camera_lost_balancing = lost_mid_run(
    "camera-silent-after-command=:MGA=043", "Iteration 0: ",
    "Camera did not acknowledge ",
    r"[^\n]*\nIteration 1: [^\n]*\nCamera did not acknowledge :MGA=044\n",
    [":MGA=044"], [])


ITERATION = re.compile(r"Iteration (\d+): A tap avg intensity = +(\d+\.\d+) "
                       r"B tap avg intensity = +(\d+\.\d+)\n")


def check_noisy_pages(check, out, state, noise):
    """The pages of a camera far noisier than the instrument's: each was
    read sound at its kept code (no tap clipped, both in 225.0 to 250.0,
    within 1 % of their mean), the reading of iteration (raised code - 0x42)
    of its pass. In truth (the model's noise-free intensities) the page is
    in the range too, and within 1 % but for the noise of that one reading:
    each tap's mean of 1000 samples, three standard deviations of their
    difference."""
    allowance = 3.0 * noise * (2.0 / 1000) ** 0.5
    for page, p in sorted(state.get("pages", {}).items()):
        mode = int(page) - 1
        section = out.split(calibrating_line(mode), 1)[-1]
        if mode < 3:
            section = section.split(calibrating_line(mode + 1), 1)[0]
        kept = max(p["gainA"], p["gainB"]) - 0x42
        readings = {int(m.group(1)): (float(m.group(2)), float(m.group(3)))
                    for m in ITERATION.finditer(section)}
        if not check.that(kept in readings, "page %s: no reading at its code" % page):
            continue
        a, b = readings[kept]
        check.that(abs(a - b) <= 0.01 * (a + b) / 2 and 225.0 <= min(a, b) and max(a, b) < 250.0,
                   "page %s: stored from iteration %d, which read %.3f and %.3f"
                   % (page, kept, a, b))
        a, b = p["tapA"], p["tapB"]
        check.that(abs(a - b) <= 0.01 * (a + b) / 2 + allowance and 225.0 <= min(a, b)
                   and max(a, b) < 250.0,
                   "page %s: taps %.3f and %.3f in truth, not a sound balance" % (page, a, b))
        check.that(min(p["gainA"], p["gainB"]) == 0x42, "page %s: both gains moved" % page)


def sound_run(*sim_args, noise=None, vref_a=None):
    """A complete run on an instrument that is slow or noisy but works: four
    passes and four sound pages. noise: a camera of that noise, far noisier
    than the instrument's, may end a pass instead with a line that names why
    (NOISY_FAILURES), with no page for it and the run ended there, and its
    pages are judged by check_noisy_pages; never a page from a reading that
    was clipped, outside the range or unbalanced. vref_a: each page's
    reference voltage of tap A lies from one below the code this gives the
    page to DARK_VREF_A: a sweep that reads later than the default run finds
    less of the light's tail; one that read a frame older than its code would
    go past DARK_VREF_A, and one that read frames from before the preset
    would keep the last pass's level, 0."""
    noisy = noise is not None

    def scenario(opts, check):
        started = time.monotonic()
        with Run(opts, list(sim_args)) as run:
            p = start_calibration(run)
            # A failing pass waits behind its message box: stop at its line.
            ended = wait_for_first(p, (CLOSING,) + NOISY_FAILURES + FAILURE_LINES, 800)
            if ended != CLOSING and not (ended in NOISY_FAILURES and noisy):
                raise tr.Failure(p.report("a pass failed: %r" % ended))
            if ended != CLOSING:
                p.close_message_box(timeout=30)
            out = finish(run, check, expect_prompt=True)
        state = run.instrument.state()
        print("run took %.0f s" % (time.monotonic() - started))
        passes = [m for m in range(4) if calibrating_line(m) in out]
        failed = [line for line in NOISY_FAILURES if line in out]
        check.that(noisy or not failed, "a pass failed on its balance")
        for line in FAILURE_LINES:
            if line not in NOISY_FAILURES and not line.startswith("Gain balancing stopped"):
                check.lacks(out, line)
        if failed:
            last = passes[-1]
            print("pass %d failed: %s" % (last, failed))
            m = re.search(r"\n((?:%s)[^\n]*)\n" % "|".join(map(re.escape, NOISY_FAILURES))
                          + re.escape(CLOSING) + "$", out)
            check.that(m and len(failed) == 1,
                       "the run does not end with one noisy-camera line and the closing prompt:\n"
                       + out[-400:])
            check.that(passes == list(range(last + 1)), "passes run: %s" % passes)
            # A camera too noisy to lower out of clipping fails before its
            # balancing's first line.
            balancings = last + (0 if failed == [TOO_NOISY] else 1)
            check.that(out.count("Iteration 0: ") == balancings, "not one balancing per pass")
            expected = list(range(1, last + 1))
        else:
            check.lacks(out, "Gain balancing stopped")
            check.that(passes == [0, 1, 2, 3], "passes run: %s" % passes)
            check.that(out.count("Iteration 0: ") == 4, "not four balancing runs")
            expected = [1, 2, 3, 4]
        check.that(out.count("Stabilizing CCD.") == len(passes), "not one settling per pass")
        if noisy:
            pages = sorted(state.get("pages", {}), key=int)
            check.that(pages == [str(n) for n in expected], "pages written: %s, not %s"
                       % (pages, expected))
            check_noisy_pages(check, out, state, noise)
        else:
            check_pages(check, state, expected)
        if vref_a is not None:
            for page, p in sorted(state.get("pages", {}).items()):
                check.that(vref_a[page] - 1 <= p["vrefA"] <= DARK_VREF_A,
                           "page %s: Vref A %d, not %d to %d"
                           % (page, p["vrefA"], vref_a[page] - 1, DARK_VREF_A))
        page_commands = [e for e in state.get("log", []) if e.startswith(":WRPG")]
        check.that(page_commands == [":WRPG%d" % n for n in expected],
                   "page commands received: %s" % page_commands)
        print(tr.format_pages(state))
    return scenario


# Frames slower than the settling of a light change and answers that take
# most of the read time-out: every measurement still reads a frame of the
# last change, and no slow answer passes for a camera that stopped.
scenario_late_answers_slow_frames = sound_run("--frame-rate", "8", "--fault", "late-answers=900")
scenario_slow_frames = sound_run("--frame-rate", "5")
scenario_noisy_camera = sound_run("--noise", "20", noise=20.0)
# A camera at 1.5 frames/s: a frame comes every 0.67 s, so one may complete at
# any moment of a pause after a change; the camera is never called stopped.
scenario_frame_rate_1_5 = sound_run("--frame-rate", "1.5")
# Exactly 1 frame/s: two frames a second apart, the later one delivered a few
# milliseconds late, are still no camera that stopped.
scenario_frame_rate_1 = sound_run("--frame-rate", "1")
# Tap B reads about 250 at iteration 0, at the edge of the top of its range.
scenario_mismatch_plus6_7 = sound_run("--tap-mismatch", "6.7")
# A link that takes 300 ms to carry a frame, about three frames a second of
# a camera at 100: each frame read is still one made after the previous one
# arrived, so the sweep reads the dark level of the code it set.
scenario_frame_link_slow = sound_run("--frame-link-delay", "300", vref_a=DEFAULT_VREF_A)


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


def wait_for_levels(run, levels, timeout=30):
    """Waits until the light levels written so far are exactly `levels`."""
    tr.wait_for_levels(run.instrument, levels, timeout)


def active_window(p):
    return p.xdotool("getactivewindow").stdout.strip()


def click(p, window):
    """A click of the left button inside the window, as the operator's."""
    p.xdotool("mousemove", "--window", window, "60", "60", "click", "1")


def wait_in_front(p, window, other, what):
    """Waits until window is the active one and above other."""
    def in_front():
        order = p.stacking()
        return (active_window(p) == window and window in order and other in order
                and order.index(window) > order.index(other))

    tr.wait_until(in_front, 20, interval=0.1, what=what)


def scenario_live_view_keys(opts, check):
    # The live view opens over the console without taking the keyboard (and
    # the test display's window manager focuses no new window, so that is the
    # program's doing): keys sent to the console while the view is up reach
    # the program. Keys that set no light, as Wine's console delivers them
    # (an arrow as 0xE0 and a letter, Alt with a key as the plain letter, F1
    # as nothing), neither change the light nor start the calibration. A
    # click on the view brings it in front of the console, as on Windows; a
    # click back on the console gives the operator's keys to the program
    # again. The camera goes once pass 0 has stored its page, so the run ends
    # after that pass.
    with Run(opts, ["--fault", "camera-gone-after-page=1"]) as run:
        p = start_at_prompt(run)
        live = p.find_window("^Live image$", 10)
        console = p.console_window()
        up = live in p.stacking()
        taken = active_window(p) == live
        p.send("Right", "ctrl+Right", "Down", "F1", "alt+b", "alt+bracketright", "2")
        wait_for_levels(run, [13107])

        # The console beside the view, as an operator would move it, so that
        # either can be clicked.
        p.xdotool("windowmove", console, "800", "0")

        def moved():
            m = re.search(r"Position: (-?\d+),", p.xdotool("getwindowgeometry", console).stdout)
            return m and int(m.group(1)) >= 700

        tr.wait_until(moved, 20, interval=0.1, what="the console to move")
        click(p, console)
        wait_in_front(p, console, live, "the clicked console in front of the live view")
        p.send("3")
        wait_for_levels(run, [13107, 19660])

        click(p, live)
        wait_in_front(p, live, console, "the clicked live view in front of the console")
        click(p, console)
        wait_in_front(p, console, live, "the console clicked again in front of the live view")
        p.send("5")
        wait_for_levels(run, [13107, 19660, 32768])
        before_esc = p.text()
        p.send("ESC")
        out = finish(run, check, expect_prompt=False)
    check.that(up, "the live view was not up while the keys were sent")
    check.that(not taken, "the live view took the keyboard")
    check.that(before_esc.endswith(PROMPT), "a key before ESC started the calibration")
    check.that(out.endswith("Cannot open communications port\n"),
               "the run does not end after pass 0:\n" + out[-300:])


def scenario_keys_typed_ahead(opts, check):
    # Keys typed before the closing prompt are no answer to it. A second ESC
    # at the light prompt and the keys after it wait in the console while
    # pass 0 sweeps the reference voltage in vain (the dark level is stuck);
    # the pass fails, and the run closes and waits for a key typed after its
    # prompt.
    with Run(opts, ["--fault", "dark-stuck"]) as run:
        p = start_at_prompt(run)
        p.send("ESC", "ESC", "5", " ", "\r")
        p.close_message_box(timeout=300)
        p.wait_for(CLOSING, 120)
        # A key taken as the answer ends the program within moments of the
        # prompt; the bound only limits how long a program that waits, as it
        # should, is watched doing so.
        rc = p.wait(5)
        check.that(rc is None, p.report("the run ended on a key typed before its closing prompt"))
        out = finish(run, check, expect_prompt=True)
    check.that(out.count(CLOSING) == 1, "the closing prompt is not shown once")
    check.that(out.count("Average = ") == 20, "pass 0 did not try 20 reference voltages")
    check.lacks(out, calibrating_line(1))


def scenario_mac_incomplete(opts, check):
    discovery_failure(opts, check, "CAL file's MAC address is incomplete\n",
                      cal="[Instrument]\nSERIAL = 0042\nMACADDRESS = 00-0A-95\n")


def scenario_cal_file_endless(opts, check):
    # The CAL file is a link to a device without end: the search for the MAC
    # line gives up at its bound instead of reading for ever.
    with Run(opts) as run:
        run.install(cal_text=None)
        os.symlink("/dev/zero", run.prefix.write_cal_file(None))
        run.program.start()
        out = finish(run, check, expect_prompt=False)
    check.that(out == "CAL file does not contain MACADDRESS token\n",
               "output %r, not the missing token's line" % out)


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
        p = start_at_prompt(run)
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
            start_at_prompt(run)
            run.instrument.proc.kill()
            run.instrument.proc.wait(10)
    except tr.Failure as e:
        report = str(e)
    check.that("the virtual instrument ended by itself (exit status -9)" in report,
               "the instrument's end is not reported: %r" % report)
    check.that(tr.SIM_LOG in report, "the instrument's log is not named: %r" % report)


def program_with_depth(opts, depth):
    """A copy of the program beside camera files of the run's own that
    declare `depth` bits for every mode; the program loads its camera files
    from its working directory, the folder it is started in. Returns the
    options with that folder as the program's."""
    folder = os.path.join(opts.folder, "bin")
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    for name in os.listdir(opts.bin):
        source = os.path.join(opts.bin, name)
        if name == "tapcal.exe" or name.endswith(".dll"):
            shutil.copy2(source, folder)
        elif name.endswith(".CCA") or name.endswith(".CVI"):
            with open(source) as f:
                text = f.read()
            text, count = re.subn(r"(?m)^depth = \d+$", "depth = %d" % depth, text)
            if count != 1:
                raise tr.Failure("%s has no depth line to change" % source)
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
    changed = argparse.Namespace(**vars(opts))
    changed.bin = folder
    return changed


def camera_depth(depth, expected_line):
    """Camera files that declare `depth` bits, which the camera does not
    send. The grabber digitises at the declared depth into buffers of bytes
    up to 8 bits and of 16-bit words above, and the samples are read as the
    buffers hold them, never past their end. expected_line: the line that
    ends pass 0."""
    def scenario(opts, check):
        with Run(program_with_depth(opts, depth)) as run:
            p = start_calibration(run)
            ended = wait_for_first(p, (CLOSING,) + NOISY_FAILURES + FAILURE_LINES, 800)
            if ended != CLOSING:
                p.close_message_box(timeout=30)
            out = finish(run, check, expect_prompt=True)
        state = run.instrument.state()
        check.lacks(out, "Error")
        check.that(ended == expected_line, "pass 0 ended with %r, not %r" % (ended, expected_line))
        check.that(sum(out.count(line) for line in FAILURE_LINES) == 1,
                   "not exactly one failure line:\n" + out[-400:])
        check.lacks(out, calibrating_line(1))
        check_pages(check, state, [])
        check.that(not any(e.startswith(":WRPG") for e in state.get("log", [])),
                   "a page command was sent")
        print(tr.format_pages(state))
    return scenario


# At 7 bits the bytes hold the camera's 8-bit samples halved, at most 127.5:
# the light search never reaches the window, and the reading at the kept code
# is outside the working range.
scenario_camera_depth_7 = camera_depth(7, OUTSIDE_RANGE)

NOT_PROVEN = "Taps not proven balanced at the kept code: "


def camera_depth_words(depth):
    """Camera files that declare `depth` bits, above 8: the grabber digitises
    the camera's samples at that depth into 16-bit words, and the sampling
    puts a word on the 8-bit scale by the declared depth (2 ** (depth - 8)
    per count), so the light settles where it does at 8 bits. Every page
    stored is sound in truth (both taps in 225.0 to 250.0, within 1 %); a pass
    that stores none ends with a line that names why. Never a page far below
    the range."""
    def scenario(opts, check):
        with Run(program_with_depth(opts, depth)) as run:
            p = start_calibration(run)
            ended = wait_for_first(p, (CLOSING,) + FAILURE_LINES + (NOT_PROVEN,), 900)
            if ended != CLOSING:
                p.close_message_box(timeout=30)
            out = finish(run, check, expect_prompt=True)
        state = run.instrument.state()
        check.lacks(out, "Error")
        pages = state.get("pages", {})
        for page, t in sorted(pages.items()):
            a, b = t["tapA"], t["tapB"]
            check.that(225.0 <= min(a, b) and max(a, b) < 250.0,
                       "page %s: taps %.3f and %.3f in truth, outside 225 to 250" % (page, a, b))
            check.that(abs(a - b) <= 0.01 * (a + b) / 2,
                       "page %s: taps %.3f and %.3f differ by more than 1 %%" % (page, a, b))
        if ended == CLOSING:
            check_pages(check, state, [1, 2, 3, 4])
        else:
            check.that(ended in FAILURE_LINES + (NOT_PROVEN,),
                       "pass ended with %r" % ended)
        print(tr.format_pages(state))
    return scenario


scenario_camera_depth_9 = camera_depth_words(9)
scenario_camera_depth_12 = camera_depth_words(12)
scenario_camera_depth_16 = camera_depth_words(16)


def scenario_stray_ack_refused_page(opts, check):
    """A camera that sends one acknowledgement too many right behind its
    answer to the preset's reference-voltage command, and refuses every
    page. Both are on the line by the time the first is read: two answers to
    one command, either of which may be a stray one, so the command is not
    acknowledged and the set-up ends there, as for a preset command refused;
    nothing is calibrated. (Were the stray 'o' kept, each later command
    would read the answer of the one before, and the refused page would pass
    for a stored one.)"""
    with Run(opts, ["--fault", "stray-ack-after-command=:VRA=000",
                    "--fault", "refuse-page"]) as run:
        run.install()
        run.program.start()
        out = finish(run, check, expect_prompt=False)
        state = run.instrument.final_state()
    last = "Loading .\\x64tm6740Nd_8_x.CCA\nCamera did not acknowledge :VRA=000\n"
    check.that(out.endswith(last),
               "the run does not end at the command answered twice:\n" + out[-300:])
    check.lacks(out, "Calibrating ")
    check_pages(check, state, [])
    log = state.get("log", [])
    check.that(log.count(":VRA=000") == 1 and ":VRB=000" not in log,
               "commands after :VRA=000 were sent: %s" % log[:10])


ANSWERED_TWICE = "more than once"


def scenario_stray_ack_before_refused_page(opts, check):
    """A camera that sends a stray acknowledgement right after it has read
    the first page command, in front of its refusal. The page command got
    two answers, so it is not acknowledged: the pass ends with the line that
    says so and the page's box, nothing is stored and no other pass runs."""
    with Run(opts, ["--fault", "stray-ack-before-answer=:WRPG1",
                    "--fault", "refuse-page"]) as run:
        p = start_calibration(run)
        ended = wait_for_first(p, (CLOSING, ANSWERED_TWICE) + FAILURE_LINES, 800)
        check.that(ended == ANSWERED_TWICE,
                   "pass 0 ended with %r, not the page answered twice" % ended)
        if ended != CLOSING:
            p.close_message_box(timeout=30)
        out = finish(run, check, expect_prompt=True)
    state = run.instrument.state()
    check.that(out.endswith("Camera answered :WRPG1 more than once\n" + CLOSING),
               "the run does not end with the page answered twice:\n" + out[-400:])
    check.that(out.count("Iteration 0: ") == 1, "not one balancing")
    check.lacks(out, "Camera did not acknowledge")
    check.lacks(out, calibrating_line(1))
    check_pages(check, state, [])
    log = state.get("log", [])
    check.that([e for e in log if e.startswith(":WRPG")] == [":WRPG1"],
               "page commands sent: %s, not one :WRPG1" % log[-6:])


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items()
             if name.startswith("scenario_")}
# The failure the report must name for each scenario (None: a run without one).
REPORT_EXPECTS = {
    "complete": None, "failed_sweep": "excess vref", "port_missing": "set-up",
    "live_view_keys": "set-up", "start_fails": "acquisition start", "open_servers_fails": None,
    "frames_stop_balancing": "no frames",
    "frames_stop_between_passes": "no frames", "silent_camera": "preset not acknowledged",
    "error_camera": "preset not acknowledged",
}
# Runs whose program was ended from outside: their transcript stops anywhere.
REPORT_UNCHECKED = ("display_gone", "instrument_fails")
# The folder of a run, in the build tree's e2e/, where it is not the
# scenario's name.
FOLDERS = {"folder_with_blanks": "a folder with blanks"}


def main():
    parser = argparse.ArgumentParser(usage="%(prog)s SCENARIO --bin DIR --sim PATH [--prefix DIR] "
                                     "[--folder DIR] | --list")
    parser.add_argument("scenario", nargs="?", choices=sorted(SCENARIOS))
    parser.add_argument("--list", action="store_true",
                        help="print the scenarios' names, one a line (CMake makes a test of each)")
    parser.add_argument("--bin")
    parser.add_argument("--sim")
    parser.add_argument("--prefix", default=None,
                        help="run in this prefix instead of a copy of the template")
    parser.add_argument("--folder", default=None,
                        help="where the run's files go (default: e2e/SCENARIO in the build tree)")
    opts = parser.parse_args()
    if opts.list:
        print("\n".join(SCENARIOS))
        return 0
    if not (opts.scenario and opts.bin and opts.sim):
        parser.error("a scenario, --bin and --sim are needed")
    build_tree = os.path.dirname(os.path.abspath(opts.bin))
    opts.folder_given = opts.folder is not None
    if opts.folder is None:
        opts.folder = os.path.join(build_tree, "e2e", FOLDERS.get(opts.scenario, opts.scenario))
    opts.folder = os.path.abspath(opts.folder)
    opts.template = os.path.join(build_tree, "e2e-prefix-template")

    def report_agrees():
        # Every run, once its instrument has stopped: the report rebuilds
        # from the transcript the codes and light levels the instrument
        # received, and names the failure the scenario drives (or, for a
        # scenario not listed, the one the program's own lines name).
        if opts.scenario in REPORT_UNCHECKED:
            return []
        return report_checks.transcript_agrees(
            opts.folder, REPORT_EXPECTS.get(opts.scenario, "from the lines"))

    return run_scenario(opts.scenario, SCENARIOS[opts.scenario], opts, report_agrees)


def wine_failed_to_start(folder):
    """Whether Wine's error output of a run in folder says that Wine could
    not start a process (the harness starts the program once more after
    such a start; this is for what else a scenario runs under Wine)."""
    for path, _, names in os.walk(folder):
        if tr.WINE_ERRORS in names:
            with open(os.path.join(path, tr.WINE_ERRORS), errors="replace") as f:
                if tr.WINE_START_FAILURE in f.read():
                    return True
    return False


def run_scenario(label, scenario, opts, judge=None):
    """Runs one scenario, then judge (more failures, once the run is over),
    and says how it went: 0 when it passed, its folder removed unless it was
    given; 1 with its failures, its folder kept and named. A run that failed
    because Wine could not start a process is made once more (in a folder of
    the test's own, emptied first)."""
    def attempt():
        check = Check()
        try:
            scenario(opts, check)
        except tr.Failure as e:
            check.failures.append(str(e))
        if judge:
            check.failures += judge()
        return check

    check = attempt()
    if check.failures and not opts.folder_given and wine_failed_to_start(opts.folder):
        print("%s: Wine could not start a process (%s); the run is made once more"
              % (label, tr.WINE_START_FAILURE))
        shutil.rmtree(opts.folder, ignore_errors=True)
        check = attempt()
    if check.failures:
        print("FAILED %s:" % label)
        for f in check.failures:
            print("  - " + f)
        print("  (the run's files: %s)" % opts.folder)
        return 1
    # A run that passed leaves nothing; one given a folder of its own keeps it.
    if not opts.folder_given:
        shutil.rmtree(opts.folder, ignore_errors=True)
    print("passed %s" % label)
    return 0


if __name__ == "__main__":
    sys.exit(main())
