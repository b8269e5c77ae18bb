#!/usr/bin/env python3
"""Times a complete calibration against the virtual instrument and prints its
wall time beside the floor set by the pauses and frame pacing of the steps it
took, counted from its output and from the commands the camera received.

The floor of each step, as the procedure prescribes it:
  every camera command sending      20 ms pause before its answer is read
  reference-voltage code            100 ms pause + 10 frames of 10 ms
  light probe or level              15 ms pause + 10 frames of 10 ms
  settling measurement              100 frames of 10 ms
  balancing measurement             100 frames of 10 ms, after a 500 ms pause
                                    (none before iteration 0)
Usage: bench_run.py --bin DIR --sim PATH [--folder DIR]
  --folder DIR   the run's files: its transcript, Wine's errors, the exit
                 status and the instrument's log (default build/bench-run);
                 the prefix, a copy of the build tree's template, goes at the end
"""

import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_harness as tr  # noqa: E402


def floor_of(output, log):
    """Seconds of prescribed pauses and pacing in a run's output and log."""
    ms = 0
    commands = sum(1 for e in log if e.startswith(":"))
    ms += 20 * commands
    passes = output.split("Calibrating ")[1:]
    for p in passes:
        sweep, _, rest = p.partition("Setting Vref A")
        ms += 200 * sweep.count("Average = ")
        search, _, rest = rest.partition("Stabilizing CCD.")
        ms += 115 * search.count("Average = ")
        settle, _, rest = rest.partition(" Done.")
        dots = settle.count(".")
        ms += 1000 * (dots + (1 if dots < 10 else 0))
        iterations = len(re.findall(r"Iteration \d+:", rest))
        if iterations:
            ms += 1000 + 1500 * (iterations - 1)
    return ms / 1000.0


def template_for(bin_dir):
    """The prefix template of the build tree that holds bin_dir, or of the
    64-bit build: never a folder outside the project's tree."""
    tree = os.path.dirname(bin_dir)
    if not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
        tree = os.path.join(tr.ROOT, "build", "windows")
    return os.path.join(tree, "e2e-prefix-template")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--folder", default=os.path.join(tr.ROOT, "build", "bench-run"))
    opts = parser.parse_args()
    # What the run needs is checked before anything is made or started.
    bin_dir = os.path.dirname(tr.needed_file(os.path.join(opts.bin, "tapcal.exe"), "bench",
                                             "program"))
    sim = tr.needed_file(opts.sim, "bench", "tapcal-sim", executable=True)
    folder = tr.writable_folder(opts.folder, "bench")
    # The transcript, Wine's errors, the exit status and the instrument's
    # log stay together in the folder; the prefix, a copy, goes at the end.
    session = tr.Session(sim, bin_dir, folder, template=template_for(bin_dir))
    instrument = session.instrument
    try:
        program = session.start()
        program.start()
        tr.operate(program, instrument, keys=())
        start = time.monotonic()  # the calibration proper starts at ESC
        program.wait_for(tr.Program.CLOSING, 900)
        wall = time.monotonic() - start
        program.press_until_exit()
        output = program.text()
    except tr.Failure as e:
        print("bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        session.stop()
        failure = instrument.failure()
        if failure:
            print("bench: %s" % failure, file=sys.stderr)
    state = instrument.state()
    log = state.get("log", [])
    # The presets of pass 0 went out before ESC: their sendings are not in
    # the timed span.
    before = output.split(tr.LIGHT_PROMPT)[0]
    after = "Calibrating " + output.split(tr.LIGHT_PROMPT, 1)[1]  # pass 0 goes on here
    floor = floor_of(after, log) - 0.020 * 8 * before.count("Loading ")
    print("complete calibration: %.1f s wall (from ESC to the closing prompt)" % wall)
    print("floor of its pauses and frame pacing: %.1f s" % floor)
    print("ratio wall / floor: %.3f" % (wall / floor if floor else float("nan")))
    print(tr.format_pages(state))
    return 0


if __name__ == "__main__":
    sys.exit(main())
