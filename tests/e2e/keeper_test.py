#!/usr/bin/env python3
"""The run keeper, tapcal-run.exe, in a Wine console window under Xvfb
against the virtual instrument, as the end-to-end tests run the program:
the console's output redirected to a file, keys sent to the console. Each
scenario checks what the keeper kept (the transcript and its record in the
runs folder given to it) against what the console received and what the
instrument saw.

  keeper_test.py SCENARIO --bin DIR --sim PATH --file-version V --product-version V
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as e2e  # noqa: E402
import wine_harness as tr  # noqa: E402  (e2e_test puts script/ on the path)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import pe_file  # noqa: E402

STEM = re.compile(r"^(\d{8})-(\d{6})-([^.]+)$")
UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
LOCAL = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
FIELDS = ["record", "record_version", "status", "started_utc", "started_local", "ended_utc",
          "ended_local", "computer", "account", "program", "disp_resources_sha256", "instrument",
          "outcome", "exit_status", "transcript"]


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def kept_run(check, runs):
    """The one transcript and record in the runs folder: (transcript path,
    record), or (None, None) after saying what is there instead."""
    names = sorted(os.listdir(runs)) if os.path.isdir(runs) else []
    stems = sorted({os.path.splitext(n)[0] for n in names})
    if not check.that(len(stems) == 1 and names == [stems[0] + ".json", stems[0] + ".txt"],
                      "the runs folder holds %s, not one transcript and its record" % names):
        return None, None
    with open(os.path.join(runs, stems[0] + ".json"), encoding="utf-8") as f:
        record = json.load(f)
    return os.path.join(runs, stems[0] + ".txt"), record


def check_record(check, opts, record, transcript):
    """What every ended record holds: its fields, the times, the software
    and the transcript as closed."""
    check.that(list(record) == FIELDS, "the record's fields are %s" % list(record))
    check.that(record["record"] == "tapcal-run" and record["record_version"] == 1,
               "record %r version %r" % (record["record"], record["record_version"]))
    check.that(record["status"] == "ended", "status %r" % record["status"])
    stem = os.path.splitext(os.path.basename(transcript))[0]
    match = STEM.match(stem)
    check.that(match and match.group(3) == record["computer"] and record["computer"],
               "transcript %s does not name the computer %r" % (stem, record["computer"]))
    check.that(record["account"], "no account")
    for field in ("started_utc", "ended_utc"):
        check.that(UTC.match(record[field] or ""), "%s %r" % (field, record[field]))
    for field in ("started_local", "ended_local"):
        check.that(LOCAL.match(record[field] or ""), "%s %r" % (field, record[field]))
    if match and UTC.match(record["started_utc"] or ""):
        check.that(record["started_utc"].replace("-", "").replace(":", "")[:15]
                   == match.group(1) + "T" + match.group(2),
                   "the transcript's name %s is not the start %s" % (stem, record["started_utc"]))
    check.that((record["started_utc"] or "") <= (record["ended_utc"] or ""),
               "ended %s before it started %s" % (record["ended_utc"], record["started_utc"]))
    program = record["program"]
    check.that(program["path"] == windows_path(os.path.join(opts.bin, "tapcal.exe")),
               "program path %r" % program["path"])
    check.that(program["file_version"] == opts.file_version,
               "file version %r, not %r" % (program["file_version"], opts.file_version))
    check.that(program["product_version"] == opts.product_version,
               "product version %r, not %r" % (program["product_version"], opts.product_version))
    check.that(program["sha256"] == sha256_of(os.path.join(opts.bin, "tapcal.exe")),
               "tapcal.exe's SHA-256 %r" % program["sha256"])
    check.that(record["disp_resources_sha256"]
               == sha256_of(os.path.join(opts.bin, "DispResources.dll")),
               "DispResources.dll's SHA-256 %r" % record["disp_resources_sha256"])
    kept = record["transcript"]
    check.that(kept["name"] == os.path.basename(transcript), "transcript name %r" % kept["name"])
    size = os.path.getsize(transcript)
    check.that(kept["bytes"] == size,
               "transcript of %d bytes, the record says %r" % (size, kept["bytes"]))
    check.that(kept["sha256"] == sha256_of(transcript), "transcript's SHA-256 %r" % kept["sha256"])


def check_instrument(check, record, ready):
    instrument = record["instrument"]
    mac = ready["bridges"][0]["mac"].upper().replace(":", "-")
    cal_file = tr.TARGET_DIR + "\\cfg\\" + socket.gethostname() + ".1"
    check.that(instrument == {"target_dir": tr.TARGET_DIR, "cal_file": cal_file, "mac": mac,
                              "problem": None},
               "instrument %r, not the virtual bridge %s in %s" % (instrument, mac, cal_file))


def same_bytes(check, kept, console):
    with open(kept, "rb") as f:
        kept_bytes = f.read()
    with open(console, "rb") as f:
        console_bytes = f.read()
    return check.that(kept_bytes == console_bytes,
                      "the kept transcript (%d bytes) differs from the console's output (%d bytes)"
                      % (len(kept_bytes), len(console_bytes)))


def version_resource(path):
    """The fixed file and product versions and the strings of a binary's
    version resource."""
    info = pe_file.version_info(pe_file.PeFile(path).resources(pe_file.RT_VERSION)[0][2])
    return info["file_version"], info["product_version"], info["strings"]


def check_keeper_identity(check, opts):
    """tapcal-run.exe carries the program's version resource: the same
    versions, commit and product, under its own file name."""
    keeper = version_resource(os.path.join(opts.bin, "tapcal-run.exe"))
    program = version_resource(os.path.join(opts.bin, "tapcal.exe"))
    check.that(keeper[:2] == program[:2], "tapcal-run.exe's versions %s, tapcal.exe's %s"
               % (keeper[:2], program[:2]))
    for key in ("FileVersion", "ProductVersion", "ProductName", "CompanyName"):
        check.that(keeper[2].get(key) == program[2].get(key),
                   "tapcal-run.exe's %s %r, tapcal.exe's %r"
                   % (key, keeper[2].get(key), program[2].get(key)))
    check.that(keeper[2].get("OriginalFilename") == "tapcal-run.exe",
               "tapcal-run.exe's OriginalFilename %r" % keeper[2].get("OriginalFilename"))


def scenario_complete(opts, check):
    """A complete calibration through the keeper: the keys reach the program,
    the transcript is what the console showed, byte for byte, and the record
    names the instrument, the software and the end."""
    runs = os.path.join(opts.folder, "runs")
    with e2e.Run(opts) as run:
        run.program.runs = runs
        p = e2e.start_at_prompt(run)
        # The light keys reach the program through the keeper's console.
        p.send("1", "*")
        e2e.wait_for_levels(run, [6553, 6603])
        p.send("ESC")
        out = e2e.finish(run, check, expect_prompt=True)
        state = run.instrument.final_state()
        ready = run.ready
    check.that(sorted(state.get("pages", {}), key=int) == ["1", "2", "3", "4"],
               "pages written: %s" % sorted(state.get("pages", {})))
    check.that(out.count("Iteration 0: ") == 4, "not four balancing runs")
    transcript, record = kept_run(check, runs)
    if record is None:
        return
    same_bytes(check, transcript, p.output)
    check_record(check, opts, record, transcript)
    check_instrument(check, record, ready)
    check.that(record["outcome"] == "exited" and record["exit_status"] == 0,
               "outcome %r, exit status %r" % (record["outcome"], record["exit_status"]))
    check_keeper_identity(check, opts)
    print(json.dumps(record, indent=2))


def scenario_interrupted(opts, check):
    """Ctrl+C in the console while the program balances the taps: the program
    ends there, the keeper stays to keep what came, to the last byte, and its
    record says the run was interrupted."""
    runs = os.path.join(opts.folder, "runs")
    with e2e.Run(opts) as run:
        run.program.runs = runs
        p = e2e.start_calibration(run)
        p.wait_for("Iteration 0: ", 300)
        p.send("ctrl+c")
        rc = p.wait(60)
        if rc is None:
            raise tr.Failure(p.report("the run did not end within 60 s of Ctrl+C"))
        out = p.text()
    check.contains(out, "Iteration 0: ")
    check.lacks(out, e2e.CLOSING)
    transcript, record = kept_run(check, runs)
    if record is None:
        return
    same_bytes(check, transcript, p.output)
    check_record(check, opts, record, transcript)
    check.that(record["outcome"] == "interrupted", "outcome %r" % record["outcome"])
    # The console passes the keeper's exit status on, which is the program's.
    check.that(isinstance(record["exit_status"], int) and record["exit_status"] % 256 == rc % 256,
               "the record's exit status %r is not the keeper's %r" % (record["exit_status"], rc))


def wine_processes(prefix, program):
    """The Unix process ids of the Windows program (its file name) running in
    the prefix: Wine makes a Windows process's command line, the program's
    Windows path first, its /proc/PID/cmdline, and its environment holds
    the prefix. Not the console or cmd.exe, whose command lines hold the
    program's name further on."""
    found = []
    setting = b"WINEPREFIX=" + os.fsencode(prefix)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                first = f.read().split(b"\0")[0]
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        name = first.replace(b"/", b"\\").rsplit(b"\\", 1)[-1]
        if name.lower() == os.fsencode(program) and setting in environment:
            found.append(int(pid))
    return found


def scenario_killed(opts, check):
    """The keeper ended by force (SIGKILL, as a crash ends it) while the
    program balances the taps: the program ends with it instead of going on
    commanding the camera with nobody reading what it prints; the transcript
    holds what came and the record still says "running", as a crash leaves
    it."""
    runs = os.path.join(opts.folder, "runs")
    with e2e.Run(opts) as run:
        run.program.runs = runs
        p = e2e.start_calibration(run)
        p.wait_for("Iteration 0: ", 300)
        transcript, _ = kept_run(check, runs)
        if transcript is None:
            return

        def kept_text():
            with open(transcript, "rb") as f:
                return f.read()

        tr.wait_until(lambda: b"Iteration 0: " in kept_text(), 60,
                      what="the transcript to hold what the console showed")
        keepers = wine_processes(run.prefix.path, "tapcal-run.exe")
        programs = wine_processes(run.prefix.path, "tapcal.exe")
        if len(keepers) != 1 or len(programs) != 1:
            raise tr.Failure(p.report("processes of tapcal-run.exe %s and of tapcal.exe %s, not "
                                      "one each" % (keepers, programs)))
        os.kill(keepers[0], signal.SIGKILL)
        check.that(p.wait(60) is not None, "the console did not end within 60 s of the keeper")
        # The instrument rewrites its state file within 50 ms of a change:
        # a second on, it holds every command sent before the keeper's end.
        time.sleep(1)
        soon = run.instrument.current_state().get("log", [])
        try:
            tr.wait_until(lambda: not wine_processes(run.prefix.path, "tapcal.exe"), 60,
                          what="tapcal.exe to end with the keeper")
        except tr.Failure as e:
            check.that(False, str(e))
        last = run.instrument.final_state().get("log", [])
    check.that(any(e.startswith(":") for e in soon), "the camera received no command at all")
    check.that(last == soon, "after the keeper's end the camera received %s" % last[len(soon):][:5])
    with open(p.output, "rb") as f:
        console = f.read()
    kept = kept_text()
    # Each piece goes to the console first, then into the transcript: the
    # kill may fall between the two.
    check.that(console.startswith(kept) and b"Iteration 0: " in kept,
               "the transcript (%d bytes) is not what the console showed (%d bytes) up to the "
               "balancing" % (len(kept), len(console)))
    _, record = kept_run(check, runs)
    if record is None:
        return
    check.that(list(record) == FIELDS, "the record's fields are %s" % list(record))
    check.that(record["status"] == "running" and record["outcome"] is None
               and record["ended_utc"] is None and record["transcript"]["bytes"] is None,
               "the record of a keeper that died: %r" % record)


def scenario_unwritable_folder(opts, check):
    """A runs folder that cannot be made (a file stands where its parent
    would be): one line says so, the keeper exits non-zero and the program
    never starts, so the virtual camera sees no command."""
    blocker = os.path.join(opts.folder, "not-a-folder")
    runs = os.path.join(blocker, "runs")
    with e2e.Run(opts) as run:
        run.install()
        with open(blocker, "w") as f:
            f.write("a file, not a folder\n")
        p = run.program
        p.runs = runs
        p.start()
        rc = p.wait(120)
        if rc is None:
            raise tr.Failure(p.report("the keeper did not end within 120 s"))
        out = p.text()
        state = run.instrument.final_state()
    lines = out.splitlines()
    check.that(len(lines) == 1 and lines[0].startswith("tapcal-run: cannot keep the run in %s: "
                                                       % p.windows_path(runs))
               and lines[0].endswith("; the calibration is not started"),
               "the keeper printed %r, not one line about the folder" % out)
    check.that(rc not in (None, 0), "exit status %r" % rc)
    commands = [e for e in state.get("log", []) if e.startswith(":")]
    check.that(commands == [], "the camera received %s" % commands[:5])
    check.that(not os.path.isdir(runs), "a runs folder was made")


def scenario_same_second(opts, check):
    """Keepers started in the same second never share a file: where a run's
    transcript or record of that second's name is already there, the keeper
    takes the next name (-2, -3, ...), and leaves the other files as they
    were. A keeper
    without tapcal.exe beside it (no instrument is needed) keeps a record that
    says the program was not started."""
    lonely = os.path.join(opts.folder, "lonely")
    runs = os.path.join(opts.folder, "runs")
    os.makedirs(lonely, exist_ok=True)
    os.makedirs(runs, exist_ok=True)
    shutil.copy(os.path.join(opts.bin, "tapcal-run.exe"), lonely)
    prefix = tr.Prefix(os.path.join(opts.folder, "prefix"), template=opts.template)

    def keep():
        r = subprocess.run(["wine", os.path.join(lonely, "tapcal-run.exe"), windows_path(runs)],
                           cwd=lonely, env=prefix.env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=120)
        return r.returncode, r.stdout.decode("latin-1")

    try:
        prefix.ready()
        rc, out = keep()
        check.that(rc == 1 and out.startswith("tapcal-run: cannot start "),
                   "without tapcal.exe: exit status %r, output %r" % (rc, out))
        transcript, record = kept_run(check, runs)
        if record is None:
            return
        check.that(record["status"] == "ended" and record["outcome"] == "not started"
                   and record["exit_status"] is None and record["transcript"]["bytes"] == 0,
                   "the record of a program not started: %r" % record)
        # Every second of the next minute taken: its first name by a
        # transcript, its second by a record alone (the keeper that made
        # that transcript must not leave it).
        computer = record["computer"]
        now = datetime.datetime.now(datetime.timezone.utc)
        blockers = {}
        for second in range(-2, 60):
            stem = (now + datetime.timedelta(seconds=second)).strftime("%Y%m%d-%H%M%S-") + computer
            for name in (stem + ".txt", stem + "-2.json"):
                blockers[name] = "taken by another run\n"
                with open(os.path.join(runs, name), "w") as f:
                    f.write(blockers[name])
        before = set(os.listdir(runs))
        rc, out = keep()
    finally:
        prefix.remove()
    new = sorted(set(os.listdir(runs)) - before)
    check.that(len(new) == 2 and new[0].endswith("-3.json") and new[1].endswith("-3.txt")
               and new[0][:-len(".json")] == new[1][:-len(".txt")]
               and new[0][:-len("-3.json")] + ".txt" in blockers,
               "the keeper made %s beside the names taken" % new)
    for name, text in blockers.items():
        with open(os.path.join(runs, name)) as f:
            check.that(f.read() == text, "%s was changed" % name)


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items()
             if name.startswith("scenario_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--file-version", required=True)
    parser.add_argument("--product-version", required=True)
    parser.add_argument("--folder", default=None,
                        help="where the run's files go (default: keeper-e2e/SCENARIO in the "
                        "build tree)")
    opts = parser.parse_args()
    opts.bin = os.path.abspath(opts.bin)
    build_tree = os.path.dirname(opts.bin)
    opts.folder_given = opts.folder is not None
    opts.folder = os.path.abspath(opts.folder or os.path.join(build_tree, "keeper-e2e",
                                                              opts.scenario))
    opts.template = os.path.join(build_tree, "e2e-prefix-template")
    opts.prefix = None
    return e2e.run_scenario("keeper " + opts.scenario, SCENARIOS[opts.scenario], opts)


if __name__ == "__main__":
    sys.exit(main())
