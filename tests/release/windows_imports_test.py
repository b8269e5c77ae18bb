#!/usr/bin/env python3
"""Every Windows function that a packaged binary imports, against the table
of the Windows functions the program may import, the first Windows that
had each and the architectures whose DLL exports it
(tests/release/windows-imports.tsv): a function missing from the table, one
that Windows 7 SP1 lacks, or one that only the other architecture's Windows
exports, fails the test. A toolchain update
that brings a newer import (its runtime's own, for one) is caught here,
while the subsystem version would still say Windows 7.

  windows_imports_test.py --table TSV --vendor corapi.dll --vendor TarvolenCANopen.dll
                          (--package-config package-config.json | --binary FILE ...)
                          [--must-reject FUNCTION ...]

With --package-config the package is made as the package target makes it
(unsigned, into a folder that is removed afterwards) and every .exe and .dll
in its ZIP is read. The vendors'
libraries are not Windows': what the program imports from them is the
guide's concern (guide_imports_test.py).

With --must-reject the check is turned round, to show that it can fail:
the test passes only when the binaries fail it, and for each function
named.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_file  # noqa: E402

# The Windows releases in order, as the table names them.
WINDOWS = ["Windows 2000", "Windows XP", "Windows Vista", "Windows 7", "Windows 8",
           "Windows 8.1", "Windows 10"]
OLDEST = "Windows 7"


ARCHITECTURES = {"x64": {"x64"}, "x86": {"x86"}, "both": {"x64", "x86"}}
MACHINES = {0x8664: "x64", 0x014C: "x86"}  # IMAGE_FILE_MACHINE_AMD64, _I386


def read_table(path):
    """{(library in lower case, function): (first Windows, architectures)}
    of the table."""
    table = {}
    problems = []
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        cells = line.split("\t")
        if len(cells) != 4 or cells[2] not in WINDOWS or cells[3] not in ARCHITECTURES:
            problems.append("%s:%d: not DLL<tab>function<tab>Windows release<tab>x64|x86|both: %r"
                            % (path, number, line))
            continue
        key = (cells[0].lower(), cells[1])
        if key in table:
            problems.append("%s:%d: %s of %s is listed twice" % (path, number, cells[1], cells[0]))
        table[key] = (cells[2], ARCHITECTURES[cells[3]])
    return table, problems


def check_binary(path, label, table, vendors):
    problems = []
    pe = pe_file.PeFile(path)
    arch = MACHINES.get(pe.machine)
    if arch is None:
        return 0, ["%s is of machine 0x%04X, neither x64 nor x86" % (label, pe.machine)]
    imports = pe.imports()
    libraries = {library.lower() for library, _ in table}
    for library, function in imports:
        if library.lower() in vendors:
            continue
        if library.lower() not in libraries:
            problems.append("%s imports %s from %s, a library the table does not list"
                            % (label, function, library))
            continue
        row = table.get((library.lower(), function))
        if row is None:
            problems.append("%s imports %s from %s, which the table does not list"
                            % (label, function, library))
            continue
        first, architectures = row
        if WINDOWS.index(first) > WINDOWS.index(OLDEST):
            problems.append("%s imports %s from %s, which Windows has only since %s"
                            % (label, function, library, first))
        if arch not in architectures:
            problems.append("%s imports %s from %s, which only the %s Windows exports, not the "
                            "%s one" % (label, function, library,
                                        "/".join(sorted(architectures)), arch))
    return len(imports), problems


def packaged_binaries(config, scratch):
    package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                           "package.py")
    r = subprocess.run([sys.executable, package, config, "--unsigned",
                        "--package-dir", os.path.join(scratch, "package"),
                        "--symbols-dir", os.path.join(scratch, "symbols")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError("packaging failed:\n" + r.stdout)
    zips = glob.glob(os.path.join(scratch, "package", "*.zip"))
    if len(zips) != 1:
        raise RuntimeError("packaging made %s, not one ZIP" % zips)
    unpacked = os.path.join(scratch, "unpacked")
    with zipfile.ZipFile(zips[0]) as z:
        z.extractall(unpacked)
        names = sorted(n for n in z.namelist() if n.lower().endswith((".exe", ".dll")))
    return [(os.path.join(unpacked, n), "%s:%s" % (os.path.basename(zips[0]), n)) for n in names]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True)
    parser.add_argument("--vendor", action="append", default=[])
    parser.add_argument("--package-config")
    parser.add_argument("--binary", action="append", default=[])
    parser.add_argument("--must-reject", action="append", default=[], metavar="FUNCTION")
    opts = parser.parse_args()
    if bool(opts.package_config) == bool(opts.binary):
        parser.error("give --package-config or --binary")

    table, problems = read_table(opts.table)
    if problems:
        print("FAILED: the table is not sound:")
        for p in problems:
            print("  - " + p)
        return 1
    vendors = {v.lower() for v in opts.vendor}

    scratch = tempfile.mkdtemp(prefix="tapcal-imports.")
    try:
        if opts.package_config:
            try:
                binaries = packaged_binaries(opts.package_config, scratch)
            except RuntimeError as e:
                print("FAILED: %s" % e)
                return 1
        else:
            binaries = [(b, b) for b in opts.binary]
        problems = []
        counted = []
        for path, label in binaries:
            count, found = check_binary(path, label, table, vendors)
            counted.append("%s (%d imports)" % (label, count))
            problems += found
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if not binaries:
        print("FAILED: no binaries to read")
        return 1

    if opts.must_reject:
        missing = [f for f in opts.must_reject
                   if not any(" imports %s from " % f in p for p in problems)]
        for p in problems:
            print("  rejected as it should be: " + p)
        if missing:
            print("FAILED: the check let through %s" % ", ".join(missing))
            return 1
        print("passed: the check rejects %s" % ", ".join(opts.must_reject))
        return 0

    if problems:
        print("FAILED: imports that Windows 7 SP1 may lack:")
        for p in problems:
            print("  - " + p)
        return 1
    print("passed: every Windows import is in the table and in Windows 7: %s" % "; ".join(counted))
    return 0


if __name__ == "__main__":
    sys.exit(main())
