#!/usr/bin/env python3
"""The release package of one architecture: made by CPack from the build
tree, it holds exactly the program, the resource library and the guide, and
the program from it completes a calibration against the virtual instrument
while the frame-grabber and CANopen libraries come from elsewhere on the
search path, as the vendors' libraries would on the workstation.

  package_test.py --build DIR --source DIR --arch x64|x86 --package NAME
                  --stand-ins DIR --sim PATH

The packaged binaries are stripped copies: no debugging sections and none of
the build machine's paths (the build tree's binaries keep both), and both
declare Windows 7 (subsystem version 6.1) as the oldest Windows they run on.
"""

import argparse
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script"))
import tapcal_run as tr  # noqa: E402

CONTENT = ["DispResources.dll", "tapcal.exe", "workstation.txt"]
MACHINE = {"x64": 0x8664, "x86": 0x014C}  # IMAGE_FILE_MACHINE_AMD64, _I386
STAND_INS = ["corapi.dll", "TarvolenCANopen.dll"]
REG_VIEW = {"x64": "/reg:64", "x86": "/reg:32"}
# The top key that the registry value brings; removed afterwards when the run
# made it, so that the prefix's other tests find the registry as they left it
# (a key left without its value in one view would hide the other view's).
REG_TOP = r"HKLM\SOFTWARE\Tarvolen Corporation"
CLOSING = "Application Terminating, press any key...\n"
SUBSYSTEM_VERSION = (6, 1)  # Windows 7


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def pe_headers(path):
    """The subsystem version and the section names of a PE file. A name
    longer than eight characters (".debug_info", for one) is stored as
    "/offset" into the COFF string table, which lies after the symbol table;
    it is read from there."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    symbols, symbol_count = struct.unpack_from("<II", data, pe + 12)
    optional = pe + 24
    # The same offset in PE32 and PE32+ optional headers.
    subsystem = struct.unpack_from("<HH", data, optional + 48)
    strings = symbols + 18 * symbol_count
    names = []
    for i in range(sections):
        raw = data[optional + optional_size + 40 * i:][:8].rstrip(b"\0")
        if raw.startswith(b"/") and symbols:
            start = strings + int(raw[1:])
            raw = data[start:data.index(b"\0", start)]
        names.append(raw.decode("latin-1"))
    return subsystem, names


def check_binary(path, name, opts, check):
    """A packaged binary: the architecture, stripped, and Windows 7."""
    if pe_machine(path) != MACHINE[opts.arch]:
        check.append("%s is not a %s binary (machine 0x%04X)"
                     % (name, opts.arch, pe_machine(path) or 0))
        return
    subsystem, sections = pe_headers(path)
    if subsystem != SUBSYSTEM_VERSION:
        check.append("%s declares subsystem version %d.%d, not %d.%d"
                     % ((name,) + subsystem + SUBSYSTEM_VERSION))
    debug = [s for s in sections if s.startswith(".debug_")]
    if debug:
        check.append("%s has debugging sections: %s" % (name, ", ".join(debug)))
    unnamed = [s for s in sections if s.startswith("/")]
    if unnamed:
        check.append("%s has sections whose names are in a symbol table it lacks: %s"
                     % (name, ", ".join(unnamed)))
    data = open(path, "rb").read()
    for tree in sorted({os.path.abspath(opts.build), os.path.abspath(opts.source)}):
        for encoded in (tree.encode(), tree.encode("utf-16-le")):
            if encoded in data:
                check.append("%s holds the build machine's path %s" % (name, tree))
                break


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class PackagedProgram(tr.Program):
    """The program started by its full path from a working directory of its
    own, as an operator starts it from the folder of the camera files."""

    def __init__(self, prefix, exe, workdir, display, env, output):
        super().__init__(prefix, workdir, display, env, output=output)
        self.exe = exe

    def start(self):
        os.makedirs(os.path.dirname(self.output), exist_ok=True)
        for path in (self.exe, self.output, self.bin_dir):
            if " " in path:
                raise tr.Failure("the path must not hold a blank: %s" % path)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["wineconsole", "cmd", "/c", "%s > %s" % (windows_path(self.exe), windows_path(self.output))],
            cwd=self.bin_dir, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_package(opts, out_dir, check):
    config = os.path.join(opts.build, "CPackConfig.cmake")
    r = subprocess.run(["cpack", "-G", "ZIP", "--config", config, "-B", out_dir],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        check.append("cpack failed:\n" + r.stdout)
        return None
    name = opts.package + ".zip"
    zips = sorted(os.path.basename(p) for p in glob.glob(os.path.join(out_dir, "*.zip")))
    if zips != [name]:
        check.append("packages made: %s, not [%s]" % (zips, name))
        return None
    return os.path.join(out_dir, name)


def check_content(package, unpacked, opts, check):
    top = os.path.basename(package)[:-len(".zip")]
    with zipfile.ZipFile(package) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        z.extractall(unpacked)
    expected = sorted("%s/%s" % (top, n) for n in CONTENT)
    if names != expected:
        check.append("package content %s, not %s" % (names, expected))
    for name in names:
        base = os.path.basename(name)
        if base.lower() in (s.lower() for s in STAND_INS) or base.upper().endswith((".CCA", ".CVI")):
            check.append("the package holds %s" % name)
    folder = os.path.join(unpacked, top)
    for binary in ("tapcal.exe", "DispResources.dll"):
        path = os.path.join(folder, binary)
        if os.path.exists(path):
            check_binary(path, binary, opts, check)
    guide = os.path.join(folder, "workstation.txt")
    if os.path.exists(guide):
        text = open(guide, "rb").read()
        source = open(os.path.join(tr.ROOT, "docs", "workstation.md"), "rb").read()
        if text.replace(b"\r\n", b"\n") != source.replace(b"\r\n", b"\n"):
            check.append("workstation.txt is not the guide docs/workstation.md")
        if b"\n" in text.replace(b"\r\n", b""):
            check.append("workstation.txt has lines that do not end in CR LF")
    return folder


def run_calibration(opts, folder, scratch, check):
    """The packaged program against the virtual instrument: the stand-ins in
    a library folder on the search path, the camera files in the working
    directory, and neither beside the program."""
    libraries = os.path.join(scratch, "vendor-libraries")
    workdir = os.path.join(scratch, "work")
    os.makedirs(libraries)
    os.makedirs(workdir)
    for name in STAND_INS:
        shutil.copy(os.path.join(opts.stand_ins, name), libraries)
    for path in glob.glob(os.path.join(opts.stand_ins, "*.CCA")) + \
            glob.glob(os.path.join(opts.stand_ins, "*.CVI")):
        shutil.copy(path, workdir)
    if len(os.listdir(workdir)) != 8:
        check.append("not eight camera files in %s" % opts.stand_ins)
        return

    xvfb = tr.Xvfb()
    # Three bridges: only the registry value and the CAL file can choose the
    # instrument's, so the run shows that the program reads them.
    instrument = tr.Instrument(opts.sim, ["--bridges", "3"], workdir=os.path.join(scratch, "instrument"))
    prefix = tr.Prefix(opts.prefix)
    program = None
    top_existed = None
    try:
        display = xvfb.start()
        ready = instrument.start()
        prefix.ready(display)
        prefix.map_com3(ready["serial"])
        # The value in the program's own registry view, written on purpose.
        top_existed = prefix.wine("reg", "query", REG_TOP, REG_VIEW[opts.arch],
                                  check=False).returncode == 0
        prefix.wine("reg", "add", tr.REGISTRY_KEY, "/v", "TargetDir", "/d", tr.TARGET_DIR, "/f",
                    REG_VIEW[opts.arch])
        mac = ready["bridges"][1]["mac"]
        prefix.write_cal_file(tr.cal_file_for(mac))
        env = {"TAPCAL_FRAME_LINK": ready["frames"],
               "TAPCAL_CAN_SCAN": ",".join(b["endpoint"] for b in ready["bridges"]),
               "WINEPATH": windows_path(libraries)}
        program = PackagedProgram(prefix, os.path.join(folder, "tapcal.exe"), workdir, display, env,
                                  os.path.join(scratch, "run", "out.txt"))
        program.start()
        program.wait_for("Press 'ESC' to start.", 120)
        program.send("ESC")
        program.wait_for(CLOSING, 900)
        rc = program.press_until_exit()
        out = program.text()
        state = instrument.final_state()
    except tr.Failure as e:
        check.append(str(e))
        return
    finally:
        if program:
            program.stop()
        instrument.stop()
        if top_existed is False:
            prefix.wine("reg", "delete", REG_TOP, "/f", REG_VIEW[opts.arch], check=False)
        elif top_existed:
            prefix.wine("reg", "delete", tr.REGISTRY_KEY, "/v", "TargetDir", "/f",
                        REG_VIEW[opts.arch], check=False)
        prefix.unmap_com3()
        prefix.stop()
        xvfb.stop()

    if rc != 0:
        check.append("exit value %r, not 0" % rc)
    if not out.endswith(CLOSING):
        check.append("the run does not end with the closing prompt:\n" + out[-400:])
    for needle in ("Calibrating 640 x 480 @ 8-bits.\n", "Calibrating 320 x 240 @ 10-bits.\n"):
        if needle not in out:
            check.append("output lacks %r" % needle)
    for needle in ("Error", "Cannot", "not found", "Multiple bridges"):
        if needle in out:
            check.append("output has %r:\n%s" % (needle, out[-400:]))
    pages = sorted(state.get("pages", {}), key=int)
    if pages != ["1", "2", "3", "4"]:
        check.append("pages written: %s" % pages)
    print(tr.format_pages(state))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--arch", required=True, choices=sorted(MACHINE))
    parser.add_argument("--source", required=True)
    parser.add_argument("--package", required=True, help="the package's file name, without .zip")
    parser.add_argument("--stand-ins", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--prefix", default=None)
    opts = parser.parse_args()
    if opts.prefix is None:
        opts.prefix = os.path.join(opts.build, "gui-prefix")

    failures = []
    scratch = tempfile.mkdtemp(prefix="tapcal-package.")
    try:
        package = make_package(opts, os.path.join(scratch, "package"), failures)
        if package:
            folder = check_content(package, os.path.join(scratch, "unpacked"), opts, failures)
            if not failures:
                run_calibration(opts, folder, scratch, failures)
    finally:
        # Kept when the test fails, also by an exception of its own.
        if failures or sys.exc_info()[0] is not None:
            print("package test: files kept in %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print("FAILED package %s:" % opts.arch)
        for f in failures:
            print("  - " + f)
        return 1
    print("passed package %s" % opts.arch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
