#!/usr/bin/env python3
"""The release package is the same bytes however often and wherever it is
made from one commit: packed twice from the build tree (the time stamps from
the commit, by git), and once more from a copy of the source tree at another
path, built afresh there. The copy is a clone of the commit with git's
core.abbrev set otherwise than the source tree's (so a commit named by git's
short form would differ), holding the working tree's files; a source tree
without git's history is copied without it, given the commit as
--source-commit and its time as SOURCE_DATE_EPOCH. The ZIP, its SHA256SUMS,
the symbols archive and its SHA256SUMS are compared byte for byte; their
sizes and hashes are printed.

  reproducible_test.py --build DIR --source DIR --package NAME
                       [--source-commit COMMIT] -- CMAKE-ARGS...

CMAKE-ARGS configure the copy as the build tree was (the toolchain file
relative to the source tree). The copy's build tree lies where the build
tree lies relative to its source, since the debugging information, whose
checksum the packaged binaries hold, names both trees relative to the source.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

TARGETS = ["tapcal", "tapcal-run", "DispResources", "workstation_guide"]


def run(command, **kwargs):
    r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       **kwargs)
    if r.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), r.stdout[-3000:]))
    return r.stdout


def pack(source, build, out, env):
    run([sys.executable, os.path.join(source, "cmake", "package.py"),
         os.path.join(build, "package-config.json"), "--unsigned",
         "--package-dir", os.path.join(out, "package"),
         "--symbols-dir", os.path.join(out, "symbols")],
        env=env)


def copy_sources(source, copy):
    """The files git would commit, as they are in the working tree."""
    listed = run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                  "--exclude-standard"])
    for name in listed.split("\0"):
        path = os.path.join(source, name)
        if name and os.path.isfile(path):
            os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(copy, name))


def clone_commit(source, copy):
    """A clone of the source tree's commit, its files not checked out, with
    a core.abbrev that differs from the source tree's."""
    head = run(["git", "-C", source, "rev-parse", "--verify", "HEAD"]).strip()
    run(["git", "clone", "-q", "--shared", "--no-checkout", source, copy])
    run(["git", "-C", copy, "reset", "-q", head])
    abbrev = run(["git", "-C", source, "rev-parse", "--short", "HEAD"]).strip()
    other = "20" if len(abbrev) < 20 else "7"
    run(["git", "-C", copy, "config", "core.abbrev", other])
    if run(["git", "-C", copy, "rev-parse", "--short", "HEAD"]).strip() == abbrev:
        raise RuntimeError("the clone's short form of the commit is the source tree's")


def outputs(out, package):
    return {"package/%s.zip" % package: os.path.join(out, "package", package + ".zip"),
            "package/SHA256SUMS": os.path.join(out, "package", "SHA256SUMS"),
            "symbols/%s-symbols.zip" % package:
                os.path.join(out, "symbols", package + "-symbols.zip"),
            "symbols/SHA256SUMS": os.path.join(out, "symbols", "SHA256SUMS")}


def differences(a, b):
    """What differs between two ZIPs, entry by entry."""
    try:
        with zipfile.ZipFile(a) as za, zipfile.ZipFile(b) as zb:
            names_a, names_b = za.namelist(), zb.namelist()
            if names_a != names_b:
                return "entries %s and %s" % (names_a, names_b)
            changed = [n for n in names_a if za.read(n) != zb.read(n)]
            infos = [n for n in names_a if za.getinfo(n).date_time != zb.getinfo(n).date_time
                     or za.getinfo(n).external_attr != zb.getinfo(n).external_attr]
            return "content of %s; dates or modes of %s" % (changed, infos)
    except zipfile.BadZipFile:
        return "%r and %r" % (open(a, "rb").read()[:200], open(b, "rb").read()[:200])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--source-commit", default="",
                        help="the commit of a source tree without git's history")
    parser.add_argument("cmake_args", nargs="*")
    opts = parser.parse_args()
    source = os.path.abspath(opts.source)
    build = os.path.abspath(opts.build)
    jobs = os.environ.get("TAPCAL_JOBS", "4")

    scratch = tempfile.mkdtemp(prefix="tapcal-reproducible.")
    failures = []
    try:
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        runs = {"first": os.path.join(scratch, "first"), "second": os.path.join(scratch, "second"),
                "copy": os.path.join(scratch, "copy")}
        pack(source, build, runs["first"], env)
        pack(source, build, runs["second"], env)

        # Another path, of another length, than any build tree's.
        copy = os.path.join(scratch, "elsewhere", "another-checkout", "tapcal")
        relative = os.path.relpath(build, source)
        if relative.startswith(".."):
            copy_build = os.path.join(scratch, "elsewhere", "build-" + os.path.basename(build))
        else:
            copy_build = os.path.join(copy, relative)
        args = [a.replace("@COPY@", copy) for a in opts.cmake_args]
        copy_env = dict(env)
        if opts.source_commit:
            args.append("-DTAPCAL_SOURCE_COMMIT=" + opts.source_commit)
            copy_env["SOURCE_DATE_EPOCH"] = os.environ.get("SOURCE_DATE_EPOCH") or \
                run(["git", "-C", source, "log", "-1", "--format=%ct"]).strip()
        else:
            clone_commit(source, copy)
        copy_sources(source, copy)
        # The build's own temporary files stay in the scratch folder: the
        # resource compiler leaves empty ones behind.
        build_tmp = os.path.join(scratch, "tmp")
        os.makedirs(build_tmp)
        build_env = dict(os.environ, TMPDIR=build_tmp, TMP=build_tmp, TEMP=build_tmp)
        run(["cmake", "-S", copy, "-B", copy_build] + args, env=build_env)
        run(["cmake", "--build", copy_build, "-j", jobs, "--target"] + TARGETS, env=build_env)
        pack(copy, copy_build, runs["copy"], copy_env)

        for label, first in outputs(runs["first"], opts.package).items():
            for other in ("second", "copy"):
                path = outputs(runs[other], opts.package)[label]
                if open(first, "rb").read() != open(path, "rb").read():
                    failures.append("%s differs between the first packaging and the %s: %s"
                                    % (label, other, differences(first, path)))
            for run_name in ("first", "second", "copy"):
                path = outputs(runs[run_name], opts.package)[label]
                print("%-7s %-46s %8d bytes  sha256 %s" % (
                    run_name, label, os.path.getsize(path),
                    hashlib.sha256(open(path, "rb").read()).hexdigest()))
    except RuntimeError as e:
        failures.append(str(e))
    if failures:
        print("FAILED reproducible package %s (kept in %s):" % (opts.package, scratch))
        for f in failures:
            print("  - " + f)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("passed reproducible package %s" % opts.package)
    return 0


if __name__ == "__main__":
    sys.exit(main())
