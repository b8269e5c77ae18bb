#!/usr/bin/env python3
"""Makes the release package of one build tree, from the description that
CMake writes beside it (package-config.json):

  package.py CONFIG [--package-dir DIR] [--symbols-dir DIR] [--unsigned]

  <package-dir>/<name>.zip      tapcal.exe, tapcal-run.exe and DispResources.dll,
                                stripped (and signed when a certificate is given), the
                                guide and THIRD-PARTY-NOTICES.txt, in <name>/
  <package-dir>/SHA256SUMS      the ZIP's SHA-256, as sha256sum -c reads it
  <symbols-dir>/<name>-symbols.zip
                                the debugging information stripped from each
                                binary, <binary>.debug, which the stripped
                                binary names in its .gnu_debuglink section
  <symbols-dir>/SHA256SUMS      the symbols archive's SHA-256

A text of the package made from Markdown (the guide) is made plain text
(guide_text.py), with the crash-address example of the built program.

The same commit packs to the same bytes wherever it is built with the same
preset and the same versions of the toolchain: every time
stamp (the binaries' PE headers, the ZIP's entries) is SOURCE_DATE_EPOCH,
from the environment or else the time of the source tree's last commit, and
the entries, their order and their permissions are fixed.

Signing: TAPCAL_SIGN_CERT, TAPCAL_SIGN_KEY and TAPCAL_SIGN_TIMESTAMP in the
environment, or else the CMake settings of those names; the key's password,
if it has one, only from TAPCAL_SIGN_PASSWORD, handed to osslsigncode
through a pipe so that it is on no command line.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide_text  # noqa: E402

NOTICES = "THIRD-PARTY-NOTICES.txt"
# Entries as a Unix zip writes them (what unzip on Linux restores); Windows'
# own extraction ignores them.
MODE = {"binary": 0o100755, "text": 0o100644}
# A ZIP's DOS dates start in 1980.
ZIP_EPOCH = 315532800


class PackageError(Exception):
    pass


def run(command, **kwargs):
    r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       **kwargs)
    if r.returncode != 0:
        raise PackageError("%s failed:\n%s" % (os.path.basename(command[0]), r.stdout))
    return r.stdout


def source_date_epoch(source):
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        r = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0 or not r.stdout.strip():
            raise PackageError("no commit time in %s (%s): set SOURCE_DATE_EPOCH"
                               % (source, r.stderr.strip()))
        value = r.stdout.strip()
    if not value.isdigit():
        raise PackageError("SOURCE_DATE_EPOCH is %r, not a count of seconds" % value)
    return int(value)


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


# --- The licences of what is linked in -------------------------------------

def linked_files(map_path, link_dir):
    """The files that a link took code or data from, by its map: each object
    file loaded, and each library with the members that it gave. The map
    names them as the linker was given them, relative to where it ran."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    files = {}
    head, sep, rest = text.partition(
        "Archive member included to satisfy reference by file (symbol)\n")
    if sep:
        for line in rest.splitlines():
            if line and not line[0].isspace():
                m = re.match(r"(\S+)\((\S+)\)$", line)
                if not m:
                    break
                path = os.path.normpath(os.path.join(link_dir, m.group(1)))
                files.setdefault(path, set()).add(m.group(2))
    for m in re.finditer(r"^LOAD (\S+)$", text, re.M):
        path = os.path.normpath(os.path.join(link_dir, m.group(1)))
        if path.endswith(".o"):
            files.setdefault(path, set())
    return files


def owning_packages(paths):
    """The Debian package that installed each file."""
    owners = {}
    r = subprocess.run(["dpkg-query", "-S"] + sorted(paths), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    for line in r.stdout.splitlines():
        package, sep, path = line.partition(": ")
        if sep and path in paths and not package.startswith("diversion by"):
            owners[path] = package.split(":")[0]
    return owners


def package_version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0 or not r.stdout.strip():
        raise PackageError("no version of package %s: %s" % (package, r.stderr.strip()))
    return r.stdout.strip()


def notices(config):
    """THIRD-PARTY-NOTICES.txt: for each binary, the Debian packages whose
    files its link map shows linked in, named with the versions installed,
    which are the ones linked; and for each of those packages the copyright
    file it installs, which holds the licence of each of its parts. Our own
    object files and libraries, in the build tree, need none, and a binary
    that links nothing else is named as holding only tapcal's code. A
    linked file that no package owns stops packaging, as its licence is
    unknown."""
    own = [os.path.realpath(config["build"]) + os.sep, os.path.realpath(config["source"]) + os.sep]
    per_binary = {}
    for map_path, link_dir in sorted(config["maps"].items()):
        binary = os.path.basename(map_path)[:-len(".map")]
        linked = per_binary.setdefault(binary, {})
        for path, members in linked_files(map_path, link_dir).items():
            if not os.path.realpath(path).startswith(tuple(own)):
                linked.setdefault(path, set()).update(members)
    foreign = {p for linked in per_binary.values() for p in linked}
    owners = owning_packages(foreign) if foreign else {}
    unknown = sorted(foreign - set(owners))
    if unknown:
        raise PackageError("no Debian package owns these linked files, so their licence "
                           "is unknown: %s" % ", ".join(unknown))
    versions = {package: package_version(package) for package in set(owners.values())}
    by_copyright = {}
    for path, package in owners.items():
        copyright_file = os.path.realpath("/usr/share/doc/%s/copyright" % package)
        if not os.path.isfile(copyright_file):
            raise PackageError("package %s ships no copyright file" % package)
        entry = by_copyright.setdefault(copyright_file, {"packages": set(), "files": set()})
        entry["packages"].add(package)
        entry["files"].add(os.path.basename(path))

    def named(packages):
        return ", ".join("%s %s" % (p, versions[p]) for p in sorted(packages))

    parts = ["Third-party notices: %s\n\n" % config["name"],
             "Code of other software that is linked in statically when the binaries\n"
             "are built, by binary, as the Debian packages of the toolchain that\n"
             "installed it (with the versions that were linked):\n\n"]
    for binary, linked in sorted(per_binary.items()):
        packages = {owners[p] for p in linked}
        if packages:
            parts.append("  %s:\n%s" % (binary, "".join("    %s %s\n" % (p, versions[p])
                                                        for p in sorted(packages))))
        else:
            parts.append("  %s: none; it holds only tapcal's own code\n" % binary)
    parts.append("\nEach part below names the files linked from its packages and gives the\n"
                 "copyright and licence texts of those packages, as the packages install\n"
                 "them (/usr/share/doc/<package>/copyright).\n")
    for copyright_file in sorted(by_copyright, key=lambda c: sorted(by_copyright[c]["packages"])):
        entry = by_copyright[copyright_file]
        with open(copyright_file, encoding="utf-8") as f:
            text = f.read()
        parts.append("\n%s\nDebian packages: %s\nLinked from them: %s\n%s\n\n%s"
                     % ("=" * 78, named(entry["packages"]),
                        ", ".join(sorted(entry["files"])), "=" * 78, text))
    return crlf("".join(parts))


# --- The guide ----------------------------------------------------------------

def tool(config, name):
    """A binutils program of the build's target, beside its objcopy."""
    return config["objcopy"][:-len("objcopy")] + name


def guide_values(config, symbols):
    """What the guide's crash-address example shows, from this package's
    program: its image base, and main's address, offset, function and
    source line as its debugging information gives them."""
    debug = os.path.join(symbols, "tapcal.exe.debug")
    headers = run([tool(config, "objdump"), "-p", config["binaries"]["tapcal.exe"]])
    base = re.search(r"^ImageBase\s+([0-9a-fA-F]+)$", headers, re.M)
    main = re.search(r"^([0-9a-f]+) T _?main$", run([tool(config, "nm"), debug]), re.M)
    if not base or not main:
        raise PackageError("no image base or no main in tapcal.exe")
    address = int(main.group(1), 16)
    resolved = run([tool(config, "addr2line"), "-f", "-C", "-i", "-e", debug,
                    "0x%x" % address]).split("\n")
    return {"IMAGE_BASE": "0x%x" % int(base.group(1), 16),
            "MAIN_ADDRESS": "0x%x" % address,
            "MAIN_OFFSET": "0x%x" % (address - int(base.group(1), 16)),
            "MAIN_FUNCTION": resolved[0].strip(), "MAIN_SOURCE": resolved[1].strip(),
            "ADDR2LINE": os.path.basename(tool(config, "addr2line")),
            "OBJDUMP": os.path.basename(tool(config, "objdump"))}


def write_text(config, path, sources, symbols):
    """A text of the package: a Markdown source (or several, joined) as
    plain text, the guide's values put in; any other file as it is."""
    if isinstance(sources, str):
        sources = [sources]
    if not all(s.endswith(".md") for s in sources):
        with open(path, "wb") as out:
            for source in sources:
                with open(source, "rb") as f:
                    out.write(f.read())
        return
    text = "".join(open(s, encoding="utf-8").read() for s in sources)
    try:
        plain = guide_text.convert(text, guide_values(config, symbols))
    except guide_text.GuideError as e:
        raise PackageError("%s: %s" % (", ".join(sources), e))
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(plain)


# --- Binaries ---------------------------------------------------------------

def sign_settings(config):
    settings = {key: os.environ.get("TAPCAL_SIGN_" + key.upper()) or config.get("sign_" + key, "")
                for key in ("cert", "key", "timestamp")}
    if bool(settings["cert"]) != bool(settings["key"]):
        raise PackageError("signing needs both a certificate and its key "
                           "(TAPCAL_SIGN_CERT, TAPCAL_SIGN_KEY)")
    if not settings["cert"]:
        return None
    for key in ("cert", "key"):
        if not os.path.isfile(settings[key]):
            raise PackageError("TAPCAL_SIGN_%s: no file %s" % (key.upper(), settings[key]))
    return settings


def sign(path, settings, description):
    """A SHA-256 Authenticode signature, time-stamped when a server is given."""
    tool = shutil.which("osslsigncode")
    if tool is None:
        raise PackageError("signing needs osslsigncode (script/setup installs it)")
    signed = path + ".signed"
    command = [tool, "sign", "-h", "sha256", "-certs", settings["cert"], "-key", settings["key"],
               "-n", description]
    if settings["timestamp"]:
        command += ["-ts", settings["timestamp"]]
    password = os.environ.get("TAPCAL_SIGN_PASSWORD")
    fds = ()
    if password is not None:
        read_end, write_end = os.pipe()
        os.write(write_end, password.encode())
        os.close(write_end)
        fds = (read_end,)
        command += ["-readpass", "/dev/fd/%d" % read_end]
    command += ["-in", path, "-out", signed]
    try:
        run(command, pass_fds=fds)
    finally:
        for fd in fds:
            os.close(fd)
    os.replace(signed, path)


def prepare_binaries(config, stage, symbols, epoch, signing):
    """Each binary stripped into the stage, its debugging information kept
    in the symbols folder and named by the stripped copy. binutils stamps
    every PE file it writes with SOURCE_DATE_EPOCH."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    for name, built in sorted(config["binaries"].items()):
        debug = name + ".debug"
        staged = os.path.join(stage, name)
        run([config["objcopy"], "--only-keep-debug", built, os.path.join(symbols, debug)], env=env)
        run([config["strip"], "-o", staged, built], env=env)
        # The link holds the file's name and checksum; objcopy reads the
        # file by the name given, so it runs where the file is.
        run([config["objcopy"], "--add-gnu-debuglink=" + debug, staged], env=env, cwd=symbols)
        if signing:
            sign(staged, signing, config["name"])


# --- Archives ---------------------------------------------------------------

def write_zip(path, top, folder, kinds, epoch):
    """A ZIP of the folder's files under top/, in name order, each with the
    given time and its kind's permissions, and no extra fields."""
    stamp = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    partial = path + ".part"
    with zipfile.ZipFile(partial, "w") as z:
        for name in sorted(os.listdir(folder)):
            info = zipfile.ZipInfo("%s/%s" % (top, name), date_time=stamp)
            info.create_system = 3
            info.external_attr = MODE[kinds.get(name, "text")] << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(folder, name), "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    os.replace(partial, path)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_sums(folder, path):
    """SHA256SUMS in the folder, for the one file. Two blanks: sha256sum's
    text mode, whose lines sha256sum -c reads; the hash in lower case, which
    PowerShell's -eq matches with Get-FileHash's and certutil shows."""
    with open(os.path.join(folder, "SHA256SUMS"), "w", newline="\n") as f:
        f.write("%s  %s\n" % (sha256(path), os.path.basename(path)))


def package(config, package_dir, symbols_dir, unsigned):
    epoch = source_date_epoch(config["source"])
    signing = None if unsigned else sign_settings(config)
    name = config["name"]
    os.makedirs(package_dir, exist_ok=True)
    os.makedirs(symbols_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="package.", dir=package_dir)
    try:
        stage = os.path.join(work, name)
        symbols = os.path.join(work, name + "-symbols")
        os.makedirs(stage)
        os.makedirs(symbols)
        prepare_binaries(config, stage, symbols, epoch, signing)
        for text_name, sources in config["texts"].items():
            write_text(config, os.path.join(stage, text_name), sources, symbols)
        with open(os.path.join(stage, NOTICES), "w", encoding="utf-8", newline="") as f:
            f.write(notices(config))
        kinds = {n: "binary" for n in config["binaries"]}
        zip_path = os.path.join(package_dir, name + ".zip")
        write_zip(zip_path, name, stage, kinds, epoch)
        write_zip(os.path.join(symbols_dir, name + "-symbols.zip"), name + "-symbols", symbols,
                  {}, epoch)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # The symbols archive's hash in a file of its own beside it: the
    # package's SHA256SUMS goes to the workstation, the symbols never do.
    symbols_zip = os.path.join(symbols_dir, name + "-symbols.zip")
    write_sums(package_dir, zip_path)
    write_sums(symbols_dir, symbols_zip)
    print("%s: %s%s" % (zip_path, sha256(zip_path), ", signed" if signing else ""))
    print("%s: %s" % (symbols_zip, sha256(symbols_zip)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("config")
    parser.add_argument("--package-dir")
    parser.add_argument("--symbols-dir")
    parser.add_argument("--unsigned", action="store_true", help="whatever the signing settings")
    opts = parser.parse_args()
    with open(opts.config) as f:
        config = json.load(f)
    try:
        package(config, os.path.abspath(opts.package_dir or config["package_dir"]),
                os.path.abspath(opts.symbols_dir or config["symbols_dir"]), opts.unsigned)
    except PackageError as e:
        print("package: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
