#!/usr/bin/env python3
"""The workstation guide's import tables against a built program's real
import table (objdump -p of the mingw binutils).

  guide_imports_test.py --guide docs/workstation.md --exe tapcal.exe --objdump OBJDUMP
                        [--call LIBRARY=__cdecl|__stdcall ...]

Fails when the program imports a library or an operation that the guide does
not list (it might be one that only our stand-ins export), or when the guide
lists one that the program no longer imports. Whatever the calling
convention, the program imports the plain names that the guide lists.

With --call, also the convention that the program's calls of that library
were compiled with, read from the build tree's program (its symbol table,
which the packaged copy no longer has): a 32-bit caller of a __stdcall
operation refers to its import as __imp__Name@N (N the bytes of its
arguments), of a __cdecl one as __imp__Name; on 64-bit Windows there is one
convention, and every reference is __imp_Name.
"""

import argparse
import re
import subprocess
import sys

IMPORTED_FROM = re.compile(r"^### Imported from `([^`]+)`\s*$")
WINDOWS_LIBRARIES = re.compile(r"^### Windows libraries\s*$")
FIRST_CELL = re.compile(r"^\|\s*`([^`]+)`\s*\|")


def guide_tables(text):
    """{library: set of operations} of the vendors' libraries, and the set of
    Windows libraries, from the guide's headed tables."""
    vendor, system = {}, set()
    target = None
    for line in text.splitlines():
        m = IMPORTED_FROM.match(line)
        if m:
            target = vendor.setdefault(m.group(1), set())
            continue
        if WINDOWS_LIBRARIES.match(line):
            target = system
            continue
        if line.startswith("#"):
            target = None
            continue
        m = FIRST_CELL.match(line)
        if m and target is not None:
            target.add(m.group(1))
    return vendor, system


def import_table(objdump, exe):
    """{library: set of names imported by name} and the file format."""
    out = subprocess.run([objdump, "-p", exe], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    fmt = re.search(r"file format (\S+)", out).group(1)
    imports = {}
    current = None
    for line in out.splitlines():
        m = re.match(r"^\s*DLL Name: (\S+)\s*$", line)
        if m:
            current = imports.setdefault(m.group(1), set())
            continue
        if current is None:
            continue
        if not line.strip():
            current = None
            continue
        # "vma  hint  name": an import by name. An import by ordinal alone has
        # no name; it is kept as "#ordinal" so that it cannot pass unseen.
        m = re.match(r"^\s*[0-9a-f]+\s+(\d+)\s+(\S+)\s*$", line)
        if m:
            current.add(m.group(2))
        elif re.match(r"^\s*[0-9a-f]+\s+<none>\s+([0-9a-f]+)", line):
            current.add("#" + line.split()[-1])
    return fmt, imports


def import_references(objdump, exe):
    """The names of the symbol table's import references (__imp_...)."""
    out = subprocess.run([objdump, "-t", exe], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    return {line.split()[-1] for line in out.splitlines()
            if line.strip() and line.split()[-1].startswith("__imp_")}


def reference_pattern(fmt, convention, op):
    """How a call of op is referred to by a program of file format fmt built
    with convention."""
    if fmt == "pei-x86-64":
        return re.compile(r"__imp_%s$" % re.escape(op))
    if convention == "__stdcall":
        return re.compile(r"__imp__%s@\d+$" % re.escape(op))
    return re.compile(r"__imp__%s$" % re.escape(op))


def check_conventions(calls, fmt, imports, references):
    problems = []
    if calls and not references:
        return ["no import references in the symbol table (a stripped program?)"]
    lower = {name.lower(): name for name in imports}
    for library, convention in sorted(calls.items()):
        if fmt == "pei-x86-64" and convention != "__cdecl":
            problems.append("a 64-bit program cannot call %s with %s" % (library, convention))
            continue
        for op in sorted(imports.get(lower.get(library.lower(), library), ())):
            pattern = reference_pattern(fmt, convention, op)
            any_convention = re.compile(r"__imp__?%s(@\d+)?$" % re.escape(op))
            found = sorted(r for r in references if any_convention.match(r))
            if not any(pattern.match(r) for r in found):
                problems.append("%s of %s is not called with %s: its import is referred to as %s"
                                % (op, library, convention, ", ".join(found) or "nothing"))
    return problems


def compare(vendor, system, imports):
    problems = []
    lower = {name.lower(): name for name in imports}
    listed = {name.lower() for name in list(vendor) + list(system)}
    for name in sorted(imports):
        if name.lower() not in listed:
            problems.append("imports %s, which the guide does not list" % name)
    for name in sorted(system):
        if name.lower() not in lower:
            problems.append("the guide lists %s, which the program does not import" % name)
    for library, operations in sorted(vendor.items()):
        actual = imports.get(lower.get(library.lower(), library))
        if actual is None:
            problems.append("the guide lists %s, which the program does not import" % library)
            continue
        for op in sorted(actual - operations):
            problems.append("imports %s from %s, which the guide does not list" % (op, library))
        for op in sorted(operations - actual):
            problems.append("the guide lists %s of %s, which the program does not import"
                            % (op, library))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--guide", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--call", action="append", default=[], metavar="LIBRARY=CONVENTION",
                        help="the convention that the program calls LIBRARY with")
    opts = parser.parse_args()
    calls = {}
    for item in opts.call:
        library, _, convention = item.partition("=")
        if convention not in ("__cdecl", "__stdcall"):
            parser.error("--call %s: the convention must be __cdecl or __stdcall" % item)
        calls[library] = convention

    vendor, system = guide_tables(open(opts.guide, encoding="utf-8").read())
    problems = []
    for library in ("corapi.dll", "TarvolenCANopen.dll"):
        if not vendor.get(library):
            problems.append("the guide has no table of what is imported from %s" % library)
    if not system:
        problems.append("the guide has no table of Windows libraries")
    fmt, imports = import_table(opts.objdump, opts.exe)
    if not imports:
        problems.append("no import table read from %s" % opts.exe)
    problems += compare(vendor, system, imports)
    for library in calls:
        if library.lower() not in (name.lower() for name in imports):
            problems.append("--call names %s, which the program does not import" % library)
    if calls:
        references = import_references(opts.objdump, opts.exe)
        problems += check_conventions(calls, fmt, imports, references)
    if problems:
        print("FAILED: %s (%s) against %s:" % (opts.exe, fmt, opts.guide))
        for p in problems:
            print("  - " + p)
        return 1
    print("passed: %s (%s) imports %d libraries, as the guide lists%s"
          % (opts.exe, fmt, len(imports),
             "".join("; calls %s with %s" % c for c in sorted(calls.items()))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
