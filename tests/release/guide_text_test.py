#!/usr/bin/env python3
"""The guide as plain text (cmake/guide_text.py): within 100 columns, no
Markdown syntax left, and every heading and every table row of the Markdown
in the text, each row's cells read back column by column from the aligned
table. Checked on the project's guide and on small cases that show wrapping,
and on what the conversion must refuse.

  guide_text_test.py --guide docs/workstation.md

check_plain_text() is also what package_test.py reads the packaged guide
with.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
import guide_text  # noqa: E402

WIDTH = 100
SEPARATOR_ROW = re.compile(r"^\|?[\s:|-]+\|?$")


def markdown_parts(markdown):
    """The headings and the tables (each a list of rows of cells) of a
    Markdown text, in order, outside code blocks."""
    headings, tables = [], []
    in_code = False
    rows = []
    for line in markdown.replace("\r\n", "\n").split("\n") + [""]:
        if line.startswith("```"):
            in_code = not in_code
            continue
        if not in_code and line.lstrip().startswith("|"):
            if not SEPARATOR_ROW.match(line):
                rows.append(guide_text.table_cells(line))
            continue
        if rows:
            tables.append(rows)
            rows = []
        heading = re.match(r"^#{1,3} +(.*)$", line)
        if heading and not in_code:
            headings.append(guide_text.inline(heading.group(1).strip()))
    return headings, tables


def columns(underline):
    """The start and end of each column, from the dashes under a table's head."""
    return [(m.start(), m.end()) for m in re.finditer(r"-+", underline)]


def read_row(lines, start, spans, cells):
    """Whether the row's cells are what the lines from start hold, column by
    column, over one or more lines (a wrapped row)."""
    pieces = [[] for _ in spans]
    for k in range(start, len(lines)):
        if not lines[k].strip():
            break
        for n, (a, b) in enumerate(spans):
            last = n == len(spans) - 1
            piece = lines[k][a:] if last else lines[k][a:b]
            # Nothing of a cell may spill over its column's gap.
            if not last and lines[k][b:b + len(guide_text.GAP)].strip():
                return False
            if piece.strip():
                pieces[n].append(piece.strip())
        if [" ".join(p) for p in pieces] == cells:
            return True
    return False


def check_plain_text(markdown, text, width=WIDTH):
    """The problems of a plain text made from the Markdown, as a list."""
    problems = []
    lines = text.replace("\r\n", "\n").split("\n")
    for number, line in enumerate(lines, 1):
        if len(line) > width:
            problems.append("line %d has %d columns: %s" % (number, len(line), line))
        if line.startswith("#") or line.lstrip().startswith("|") or "`" in line or "**" in line:
            problems.append("line %d holds Markdown: %s" % (number, line))
    headings, tables = markdown_parts(markdown)
    position = 0
    for heading in headings:
        try:
            position = lines.index(heading, position) + 1
        except ValueError:
            problems.append("the heading %r is not a line of the text (in order)" % heading)
    position = 0
    for rows in tables:
        head = None
        for k in range(position, len(lines) - 1):
            spans = columns(lines[k + 1])
            if len(spans) == len(rows[0]) and set(lines[k + 1]) <= {"-", " "} and \
                    read_row(lines, k, spans, rows[0]):
                head = k
                break
        if head is None:
            problems.append("the table headed %s is not in the text" % rows[0])
            continue
        spans = columns(lines[head + 1])
        position = head + 2
        for row in rows[1:]:
            found = None
            for k in range(position, len(lines)):
                if lines[k].strip() and read_row(lines, k, spans, row):
                    found = k
                    break
            if found is None:
                problems.append("the row %s of the table headed %s is not in the text"
                                % (row, rows[0]))
            else:
                position = found + 1
    return problems


# Small cases: (name, Markdown, values, the text must hold).
CASES = [
    ("a wide table wraps within its columns",
     "# Title\n\n| Name | Text |\n|---|---|\n| short | " + "word " * 40 + "|\n| b | c |\n",
     {}, "short"),
    ("inline marks go, placeholders are put in",
     "## Part\n\nRun `tool` on **@ADDRESS@** and [the site](http://example.org).\n",
     {"ADDRESS": "0x1400"}, "Run tool on 0x1400 and the site (http://example.org)."),
    ("lists keep their markers and hang their lines",
     "1. first " + "item " * 30 + "\n   continued\n2. second\n\n- a\n- b\n",
     {}, "2. second"),
    ("code keeps its lines, indented",
     "```\nGet-Content X | ForEach-Object {\n  $_\n}\n```\n", {},
     "    Get-Content X | ForEach-Object {"),
]

# What the conversion refuses: (name, Markdown, values).
REFUSED = [
    ("a code line wider than the page", "```\n" + "x" * 97 + "\n```\n", {}),
    ("a placeholder without a value", "Address @MAIN_ADDRESS@.\n", {}),
    ("a table row with a missing cell", "| a | b |\n|---|---|\n| c |\n", {}),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--guide", required=True)
    opts = parser.parse_args()
    failures = []

    markdown = open(opts.guide, encoding="utf-8").read()
    values = {name: "0x140001530" for name in set(re.findall(r"@([A-Z][A-Z0-9_]*)@", markdown))}
    try:
        text = guide_text.convert(markdown, values)
        failures += ["%s: %s" % (opts.guide, p) for p in check_plain_text(markdown, text)]
    except guide_text.GuideError as e:
        failures.append("%s: %s" % (opts.guide, e))

    for name, case, case_values, needle in CASES:
        try:
            text = guide_text.convert(case, case_values)
        except guide_text.GuideError as e:
            failures.append("%s: refused: %s" % (name, e))
            continue
        problems = check_plain_text(case, text)
        if needle not in text.replace("\r\n", "\n").split("\n") and needle not in text:
            problems.append("%r is not in the text" % needle)
        if "\n" in text.replace("\r\n", ""):
            problems.append("a line does not end in CR LF")
        failures += ["%s: %s\n%s" % (name, p, text) for p in problems]
    wide = guide_text.convert(CASES[0][1]).split("\r\n")
    if not any(line.startswith(" " * len("short")) and line.strip() for line in wide):
        failures.append("the wide table's long cell did not wrap:\n" + "\n".join(wide))

    for name, case, case_values in REFUSED:
        try:
            text = guide_text.convert(case, case_values)
            failures.append("%s: converted, not refused:\n%s" % (name, text))
        except guide_text.GuideError:
            pass

    # The check itself fails a text that lost a row or a heading.
    lost = guide_text.convert(CASES[0][1]).replace("b  ", "x  ")
    if not check_plain_text(CASES[0][1], lost):
        failures.append("the check passed a text whose table lost its row 'b | c'")
    if not check_plain_text("# Title\n", "Other\r\n"):
        failures.append("the check passed a text without its heading")

    if failures:
        print("FAILED guide text:")
        for f in failures:
            print("  - " + f)
        return 1
    print("passed guide text")
    return 0


if __name__ == "__main__":
    sys.exit(main())
