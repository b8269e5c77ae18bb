#!/usr/bin/env python3
"""The release package of one architecture: made from the build tree as the
package target makes it, it holds exactly the program, the resource library,
the guide and the third-party notices, and the program from it completes a
calibration against the virtual instrument while the frame-grabber and
CANopen libraries come from elsewhere on the search path, as the vendors'
libraries would on the workstation.

  package_test.py --build DIR --source DIR --arch x64|x86 --package NAME
                  --stand-ins DIR --sim PATH

The packaged binaries are stripped copies: no debugging sections and none of
the build machine's paths (the build tree's binaries keep both), and both
declare Windows 7 (subsystem version 6.1) as the oldest Windows they run on.
Their PE time stamp is the commit's time; each names, by its debug link, the
file of debugging information kept for it in the build's symbols archive,
from which a code address resolves to its source line. SHA256SUMS beside the
ZIP holds its hash; the notices hold the licences of the libraries that the
link maps show linked in.

Both say what they are in a version resource (the project's version, the
commit in the product version, a description naming the architecture and
the calling conventions), and the program carries its manifest: the
operator's rights, the Windows releases it was made for (7 to 11), and DPI
awareness. The guide is headed by the same facts.
"""

import argparse
import glob
import hashlib
import json
import re
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script"))
import wine_harness as tr  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide_text_test  # noqa: E402
import pe_file  # noqa: E402

CONTENT = ["DispResources.dll", "THIRD-PARTY-NOTICES.txt", "tapcal-run.exe", "tapcal.exe",
           "workstation.txt"]
MACHINE = {"x64": 0x8664, "x86": 0x014C}  # IMAGE_FILE_MACHINE_AMD64, _I386
STAND_INS = ["corapi.dll", "TarvolenCANopen.dll"]
REG_VIEW = {"x64": "/reg:64", "x86": "/reg:32"}
# The top key that the registry value brings; removed afterwards when the run
# made it, so that the prefix's other tests find the registry as they left it
# (a key left without its value in one view would hide the other view's).
REG_TOP = r"HKLM\SOFTWARE\Tarvolen Corporation"
CLOSING = "Application Terminating, press any key...\n"
SUBSYSTEM_VERSION = (6, 1)  # Windows 7
ARCH_TEXT = {"x64": "64-bit (x64)", "x86": "32-bit (x86)"}
MANIFEST_ARCH = {"x64": "amd64", "x86": "x86"}
# The compatibility GUIDs of Windows 7, 8, 8.1 and 10 (which 11 shares).
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def pe_sections(data):
    """The sections of a PE file: name, and content as stored in the file. A
    name longer than eight characters (".debug_info", for one) is stored as
    "/offset" into the COFF string table, which lies after the symbol table;
    it is read from there."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    symbols, symbol_count = struct.unpack_from("<II", data, pe + 12)
    strings = symbols + 18 * symbol_count
    for i in range(sections):
        header = pe + 24 + optional_size + 40 * i
        raw = data[header:header + 8].rstrip(b"\0")
        if raw.startswith(b"/") and symbols:
            start = strings + int(raw[1:])
            raw = data[start:data.index(b"\0", start)]
        size, offset = struct.unpack_from("<II", data, header + 16)
        yield raw.decode("latin-1"), data[offset:offset + size]


def pe_headers(path):
    """The subsystem version and the section names of a PE file."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    # The same offset in PE32 and PE32+ optional headers.
    subsystem = struct.unpack_from("<HH", data, pe + 24 + 48)
    return subsystem, [name for name, _ in pe_sections(data)]


def pe_time_stamp(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 8)[0]


def debug_link(path):
    """The file name and CRC-32 in a binary's .gnu_debuglink section, or None."""
    with open(path, "rb") as f:
        data = f.read()
    for name, content in pe_sections(data):
        if name == ".gnu_debuglink":
            end = content.index(b"\0")
            crc_at = (end + 4) & ~3
            return content[:end].decode(), struct.unpack_from("<I", content, crc_at)[0]
    return None


def commit_time(source):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    return int(subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"], check=True,
                              stdout=subprocess.PIPE, text=True).stdout)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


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
    stamp = pe_time_stamp(path)
    if stamp != commit_time(opts.source):
        check.append("%s has PE time stamp %d, not the commit's time %d"
                     % (name, stamp, commit_time(opts.source)))
    data = open(path, "rb").read()
    for tree in sorted({os.path.abspath(opts.build), os.path.abspath(opts.source)}):
        for encoded in (tree.encode(), tree.encode("utf-16-le")):
            if encoded in data:
                check.append("%s holds the build machine's path %s" % (name, tree))
                break


def expected_commit(source, given=""):
    """The commit of the source tree, as the build names it: the one the
    build was told, else git's full hash cut to 12 digits, whatever git's
    own short form would be."""
    if given:
        return given[:12] if re.fullmatch(r"[0-9a-f]+", given) else given
    r = subprocess.run(["git", "rev-parse", "--verify", "HEAD"], cwd=source,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return r.stdout.strip()[:12] if r.returncode == 0 and r.stdout.strip() else "unknown"


def conventions(opts):
    """The calling conventions the build's description must name."""
    if opts.arch == "x64":
        return {"x64 calling convention"}
    return {opts.corapi_call, opts.canopen_call}


def build_tag(opts):
    """What the description names in brackets: the architecture, and the
    convention for an x86 program built for __stdcall libraries."""
    if opts.arch == "x64":
        return "x64"
    calls = (opts.corapi_call, opts.canopen_call)
    if calls == ("__stdcall", "__stdcall"):
        return "x86 __stdcall"
    if calls == ("__stdcall", "__cdecl"):
        return "x86, corapi.dll __stdcall"
    if calls == ("__cdecl", "__stdcall"):
        return "x86, TarvolenCANopen.dll __stdcall"
    return "x86"


DESCRIPTION = {"tapcal.exe": "tapcal calibration utility (%s)",
               "tapcal-run.exe": "tapcal run keeper (%s)",
               "DispResources.dll": "tapcal live view resources (%s)"}
# The binaries a package holds.
BINARIES = ("tapcal.exe", "tapcal-run.exe", "DispResources.dll")


def check_version_resource(path, name, opts, check):
    """The version resource: one, with the project's version in both fixed
    versions and as the string FileVersion (four numbers, as Explorer shows
    the fixed one), the commit in the product version, a short description
    naming the architecture, the conventions in Comments, the project's
    copyright and the publisher."""
    try:
        resources = pe_file.PeFile(path).resources(pe_file.RT_VERSION)
        if len(resources) != 1:
            check.append("%s has %d version resources, not one" % (name, len(resources)))
            return
        info = pe_file.version_info(resources[0][2])
    except (pe_file.PeError, struct.error, ValueError) as e:
        check.append("%s: the version resource cannot be read: %s" % (name, e))
        return
    numbers = tuple(int(n) for n in opts.version.split(".")) + (0,)
    strings = info["strings"]
    for field in ("file_version", "product_version"):
        if info[field] != numbers:
            check.append("%s: %s %s, not %s" % (name, field, info[field], numbers))
    product = "%s+%s" % (opts.version, expected_commit(opts.source, opts.source_commit))
    wanted = {"FileVersion": ".".join(str(n) for n in numbers), "ProductVersion": product,
              "OriginalFilename": name, "ProductName": "tapcal",
              "FileDescription": DESCRIPTION[name] % build_tag(opts),
              "LegalCopyright": opts.copyright, "CompanyName": opts.publisher}
    for key, value in sorted(wanted.items()):
        if strings.get(key) != value:
            check.append("%s: %s is %r, not %r" % (name, key, strings.get(key), value))
    comments = strings.get("Comments", "")
    named = {c for c in ("__cdecl", "__stdcall", "x64 calling convention") if c in comments}
    if named != conventions(opts):
        check.append("%s: the comments %r do not name %s"
                     % (name, comments, " and ".join(sorted(conventions(opts)))))


def check_manifest(path, name, opts, check):
    """A program's own manifest (resource 1): asInvoker, Windows 7 to 11,
    and for the program with the live view DPI-aware; a library has none."""
    try:
        manifests = pe_file.PeFile(path).resources(pe_file.RT_MANIFEST)
    except (pe_file.PeError, struct.error) as e:
        check.append("%s: the resources cannot be read: %s" % (name, e))
        return
    if not name.endswith(".exe"):
        if manifests:
            check.append("%s has a manifest" % name)
        return
    if [m[0] for m in manifests] != [1]:
        check.append("%s: manifests %s, not one of id 1" % (name, [m[0] for m in manifests]))
        return
    try:
        root = ET.fromstring(manifests[0][2])
    except ET.ParseError as e:
        check.append("%s: the manifest is no XML: %s" % (name, e))
        return

    def local(tag):
        return tag.rsplit("}", 1)[-1]

    found = {}
    for element in root.iter():
        found.setdefault(local(element.tag), []).append(element)
    levels = [e.get("level") for e in found.get("requestedExecutionLevel", [])]
    if levels != ["asInvoker"]:
        check.append("%s: requested execution level %s, not asInvoker" % (name, levels))
    identity = found.get("assemblyIdentity", [])
    if [e.get("processorArchitecture") for e in identity] != [MANIFEST_ARCH[opts.arch]]:
        check.append("%s: the manifest's identity is not of %s" % (name, MANIFEST_ARCH[opts.arch]))
    systems = {e.get("Id", "").lower() for e in found.get("supportedOS", [])}
    for guid, windows in sorted(SUPPORTED_OS.items(), key=lambda i: i[1]):
        if guid not in systems:
            check.append("%s: the manifest does not declare %s" % (name, windows))
    if name != "tapcal.exe":
        return  # the run keeper opens no window: how it scales is nothing to it
    aware = [(e.text or "").strip().lower() for e in found.get("dpiAware", [])]
    awareness = [(e.text or "").strip().split(",")[0].strip().lower()
                 for e in found.get("dpiAwareness", [])]
    if aware not in (["true"], ["true/pm"]) or awareness not in ([], ["permonitorv2"], ["system"]):
        check.append("%s: not DPI-aware: dpiAware %s, dpiAwareness %s" % (name, aware, awareness))


def check_guide_head(head, opts, check):
    """The head that packaging puts over the guide: this package's name,
    version and commit, architecture and calling convention, copyright and
    publisher."""
    text = head.decode("utf-8", "replace")
    wanted = ["This package: %s\r\n" % opts.package, opts.version,
              "%s+%s" % (opts.version, expected_commit(opts.source, opts.source_commit)),
              ARCH_TEXT[opts.arch], opts.copyright, opts.publisher]
    wanted += sorted(conventions(opts))
    for needle in wanted:
        if needle not in text:
            check.append("the guide's head lacks %r:\n%s" % (needle, text))
    other = {"x64": "x86", "x86": "x64"}[opts.arch]
    if ARCH_TEXT[other] in text:
        check.append("the guide's head names the other architecture, %s" % ARCH_TEXT[other])
    if opts.arch == "x86":
        for convention in {"__cdecl", "__stdcall"} - conventions(opts):
            if convention in text:
                check.append("the guide's head names %s, which this build does not use"
                             % convention)


def check_guide(path, opts, check):
    """workstation.txt: plain text of the guide under its head (every
    heading and table row of docs/workstation.md in it, within 100 columns,
    no Markdown), CR LF line ends; its crash-address example resolves with
    this package's symbols as it says (checked in check_symbols)."""
    raw = open(path, "rb").read()
    if b"\n" in raw.replace(b"\r\n", b""):
        check.append("workstation.txt has lines that do not end in CR LF")
    text = raw.decode("utf-8")
    markdown = open(os.path.join(tr.ROOT, "docs", "workstation.md"), encoding="utf-8").read()
    for problem in guide_text_test.check_plain_text(markdown, text):
        check.append("workstation.txt: " + problem)
    title = text.find("tapcal on the instrument's workstation\r\n")
    if title <= 0:
        check.append("workstation.txt has no head above the guide's title")
    else:
        check_guide_head(raw[:title], opts, check)
    for left in re.findall(r"@[A-Z][A-Z0-9_]*@", text):
        check.append("workstation.txt holds the placeholder %s" % left)


def guide_example(folder):
    """The addr2line command of the guide's crash-address example and the
    function and source line it says the command prints."""
    text = open(os.path.join(folder, "workstation.txt"), encoding="utf-8").read()  # LF ends
    command = re.search(r"^    (\S+-addr2line) -f -C -i -e tapcal\.exe\.debug (0x[0-9a-f]+)$",
                        text, re.M)
    said = re.search(r"prints the function and the source line, here (\S+) and\s+(\S+):\s",
                     text)
    if not command or not said:
        return None
    return command.group(1), command.group(2), said.group(1), said.group(2)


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
            ["wineconsole", "cmd", "/c",
             "%s > %s" % (windows_path(self.exe), windows_path(self.output))],
            cwd=self.bin_dir, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_package(opts, out_dir, symbols_dir, check):
    r = subprocess.run([sys.executable, os.path.join(opts.source, "cmake", "package.py"),
                        os.path.join(opts.build, "package-config.json"),
                        "--package-dir", out_dir, "--symbols-dir", symbols_dir],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        check.append("packaging failed:\n" + r.stdout)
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
        if base.lower() in (s.lower() for s in STAND_INS) or \
                base.upper().endswith((".CCA", ".CVI")):
            check.append("the package holds %s" % name)
    folder = os.path.join(unpacked, top)
    for binary in BINARIES:
        path = os.path.join(folder, binary)
        if os.path.exists(path):
            check_binary(path, binary, opts, check)
            check_version_resource(path, binary, opts, check)
            check_manifest(path, binary, opts, check)
    guide = os.path.join(folder, "workstation.txt")
    if os.path.exists(guide):
        check_guide(guide, opts, check)
    return folder


def check_sums(path, check):
    """SHA256SUMS beside the archive, for it alone, as sha256sum writes it
    and -c reads it."""
    sums = os.path.join(os.path.dirname(path), "SHA256SUMS")
    if not os.path.exists(sums):
        check.append("no SHA256SUMS beside %s" % os.path.basename(path))
        return
    text = open(sums, "rb").read().decode()
    expected = "%s  %s\n" % (sha256(path), os.path.basename(path))
    if text != expected:
        check.append("SHA256SUMS holds %r, not %r" % (text, expected))
    r = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=os.path.dirname(path),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        check.append("sha256sum -c SHA256SUMS fails:\n" + r.stdout)


def linked_libraries(opts):
    """For each binary, the libraries outside the build tree from which its
    link map shows members linked in, by their normalized paths."""
    with open(os.path.join(opts.build, "package-config.json")) as f:
        maps = json.load(f)["maps"]
    per_binary = {}
    for map_path, link_dir in maps.items():
        libraries = per_binary.setdefault(os.path.basename(map_path)[:-len(".map")], {})
        text = open(map_path, encoding="utf-8", errors="replace").read()
        for library, member in re.findall(r"^(\S+\.a)\((\S+)\)$", text, re.M):
            path = os.path.normpath(os.path.join(link_dir, library))
            if not path.startswith(os.path.abspath(opts.build) + os.sep):
                libraries.setdefault(path, set()).add(member)
    return per_binary


def installed_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def check_notices(folder, opts, check):
    """The notices name, for each binary, the Debian packages of the
    libraries its link map shows linked in, with the versions installed, and
    a binary that links none as holding only our code; they hold the whole
    copyright file of each of those packages, among them winpthreads', the
    mingw-w64 runtime's and the GCC runtime library exception."""
    path = os.path.join(folder, "THIRD-PARTY-NOTICES.txt")
    if not os.path.exists(path):
        return
    raw = open(path, "rb").read()
    if b"\n" in raw.replace(b"\r\n", b""):
        check.append("THIRD-PARTY-NOTICES.txt has lines that do not end in CR LF")
    text = raw.decode("utf-8").replace("\r\n", "\n")
    per_binary = linked_libraries(opts)
    program = per_binary.get("tapcal.exe", {})
    linked = " ".join(sorted(program) + sorted(m for ms in program.values() for m in ms))
    for name, mark in (("winpthreads", "libwinpthread"), ("the mingw-w64 runtime", "libmingwex"),
                       ("libstdc++", "libstdc++")):
        if mark not in linked:
            check.append("tapcal.exe's link map shows no member of %s (%s) linked in"
                         % (name, mark))
    for binary, libraries in sorted(per_binary.items()):
        if not libraries:
            if "  %s: none" % binary not in text:
                check.append("the notices do not say that %s holds no third-party code" % binary)
            continue
        owners = subprocess.run(["dpkg-query", "-S"] + sorted(libraries),
                                stdout=subprocess.PIPE, text=True).stdout
        packages = set()
        for line in owners.splitlines():
            package, _, library = line.partition(": ")
            package = package.split(":")[0]
            packages.add(package)
            copyright_file = "/usr/share/doc/%s/copyright" % package
            if open(copyright_file, encoding="utf-8").read() not in text:
                check.append("the notices lack %s, for %s"
                             % (copyright_file, os.path.basename(library)))
            if os.path.basename(library) not in text:
                check.append("the notices do not name %s" % os.path.basename(library))
        listed = "  %s:\n%s" % (binary, "".join("    %s %s\n" % (p, installed_version(p))
                                                for p in sorted(packages)))
        if listed not in text:
            check.append("the notices do not list for %s the packages linked with their "
                         "versions:\n%s" % (binary, listed))
    for needle in ("GCC RUNTIME LIBRARY EXCEPTION", "Files: mingw-w64-libraries/winpthreads/*",
                   "License: ZPL-2.1"):
        if needle not in text:
            check.append("the notices lack %r" % needle)


def check_symbols(folder, symbols_zip, scratch, opts, check):
    """The symbols archive holds each binary's debugging information under
    the name and checksum of the binary's debug link, and resolves the
    program's main to its source file."""
    top = os.path.basename(symbols_zip)[:-len(".zip")]
    if not os.path.exists(symbols_zip):
        check.append("no symbols archive %s" % symbols_zip)
        return
    unpacked = os.path.join(scratch, "symbols-unpacked")
    with zipfile.ZipFile(symbols_zip) as z:
        names = sorted(z.namelist())
        z.extractall(unpacked)
    expected = sorted("%s/%s.debug" % (top, b) for b in BINARIES)
    if names != expected:
        check.append("symbols archive content %s, not %s" % (names, expected))
        return
    for binary in BINARIES:
        debug = os.path.join(unpacked, top, binary + ".debug")
        link = debug_link(os.path.join(folder, binary))
        crc = zlib.crc32(open(debug, "rb").read())
        if link != (binary + ".debug", crc):
            check.append("%s's debug link is %r, not %r" % (binary, link, (binary + ".debug", crc)))
    with open(os.path.join(opts.build, "package-config.json")) as f:
        tools = json.load(f)["objcopy"][:-len("objcopy")]
    nm = subprocess.run([tools + "nm", os.path.join(opts.build, "bin", "tapcal.exe")],
                        stdout=subprocess.PIPE, text=True).stdout
    found = re.search(r"^([0-9a-f]+) T _?main$", nm, re.M)
    if not found:
        check.append("no main in the build tree's tapcal.exe")
        return
    debug = os.path.join(unpacked, top, "tapcal.exe.debug")
    line = subprocess.run([tools + "addr2line", "-e", debug, "0x" + found.group(1)],
                          stdout=subprocess.PIPE, text=True).stdout
    # The sources are named as under /tapcal, wherever they were built.
    if not re.match(r"/tapcal/run/main_win32\.cpp:\d+$", line.strip()):
        check.append("main at 0x%s resolves to %r, not to /tapcal/run/main_win32.cpp"
                     % (found.group(1), line))
    # The guide's example, run as it stands, prints what the guide says.
    example = guide_example(folder)
    if example is None:
        check.append("workstation.txt has no crash-address example of addr2line")
        return
    program, address, function, source = example
    if program != os.path.basename(tools) + "addr2line":
        check.append("the guide's example runs %s, not this architecture's %saddr2line"
                     % (program, os.path.basename(tools)))
    printed = subprocess.run([tools + "addr2line", "-f", "-C", "-i", "-e", debug, address],
                             stdout=subprocess.PIPE, text=True).stdout.split()
    if printed != [function, source] or function != "main" or \
            not re.match(r"/tapcal/run/main_win32\.cpp:\d+$", source):
        check.append("the guide's example %s prints %s, while the guide says %s and %s "
                     "(main in /tapcal/run/main_win32.cpp)" % (address, printed, function, source))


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
    instrument = tr.Instrument(opts.sim, ["--bridges", "3"],
                               workdir=os.path.join(scratch, "instrument"))
    prefix = tr.Prefix(opts.prefix)
    program = None
    top_existed = None
    try:
        display = xvfb.start()
        ready = instrument.start()
        prefix.ready(display)
        top_existed = prefix.wine("reg", "query", REG_TOP, REG_VIEW[opts.arch],
                                  check=False).returncode == 0
        # The value in the program's own registry view, written on purpose,
        # and the CAL file of the second bridge.
        env = tr.wire_session(prefix, ready, bridge=1, view=REG_VIEW[opts.arch])
        env["WINEPATH"] = windows_path(libraries)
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
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--source-commit", default="",
                        help="the commit the build was told the sources are")
    parser.add_argument("--corapi-call", default="__cdecl")
    parser.add_argument("--canopen-call", default="__cdecl")
    parser.add_argument("--copyright", required=True, help="the project's copyright line")
    parser.add_argument("--publisher", required=True, help="the publisher the binaries name")
    opts = parser.parse_args()
    if opts.prefix is None:
        opts.prefix = os.path.join(opts.build, "gui-prefix")

    failures = []
    scratch = tempfile.mkdtemp(prefix="tapcal-package.")
    try:
        symbols = os.path.join(scratch, "symbols")
        package = make_package(opts, os.path.join(scratch, "package"), symbols, failures)
        if package:
            folder = check_content(package, os.path.join(scratch, "unpacked"), opts, failures)
            check_sums(package, failures)
            check_sums(os.path.join(symbols, opts.package + "-symbols.zip"), failures)
            check_notices(folder, opts, failures)
            check_symbols(folder, os.path.join(symbols, opts.package + "-symbols.zip"), scratch,
                          opts, failures)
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
