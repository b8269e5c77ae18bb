#!/usr/bin/env python3
"""The workstation guide as plain text, for Notepad: its Markdown source laid
out in lines of at most WIDTH columns, with no Markdown syntax left.

  guide_text.py MARKDOWN... --out FILE [--set NAME=VALUE ...]

The files are joined in the order given (the package's head, then the
guide). Headings are underlined ("=" for the first level, "-" for the second,
"~" for the third); paragraphs and list items are wrapped; code is indented
by four blanks and kept as it is; a table becomes aligned columns under an
underlined head, its cells wrapped within their columns when the table would
be wider than the page, with a blank line between its rows then. Inline code
and emphasis lose their marks. @NAME@ is replaced by the value given with
--set, so that packaging can put in what only the built binary knows. The
text has CR LF line ends.
"""

import argparse
import re
import sys
import textwrap

WIDTH = 100
# Paragraphs are wrapped shorter than the page, as is easiest to read.
PARAGRAPH = 78
GAP = "  "
CODE_INDENT = "    "
UNDERLINE = {1: "=", 2: "-", 3: "~"}
MIN_COLUMN = 12


class GuideError(Exception):
    pass


def inline(text):
    """A line's text without inline Markdown: code spans, emphasis, links."""
    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", r"\1 (\2)", text)
    text = re.sub(r"`([^`]*)`", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    return text


def wrap(text, width, first="", rest=""):
    lines = textwrap.wrap(text, width=width, initial_indent=first, subsequent_indent=rest,
                          break_long_words=False, break_on_hyphens=False)
    return lines or [first.rstrip()]


def table_cells(line):
    return [inline(c.strip()) for c in line.strip().strip("|").split("|")]


def column_widths(rows, width):
    """The natural width of each column; when the table is wider than the
    page, the widest columns are narrowed, one step at a time, until it fits
    (no column narrower than MIN_COLUMN, or than its longest word)."""
    count = len(rows[0])
    natural = [max(len(r[i]) for r in rows) for i in range(count)]
    longest_word = [max((len(w) for r in rows for w in r[i].split()), default=1)
                    for i in range(count)]
    widths = list(natural)
    while sum(widths) + len(GAP) * (count - 1) > width:
        narrowable = [i for i in range(count) if widths[i] > max(MIN_COLUMN, longest_word[i])]
        if not narrowable:
            raise GuideError("a table cannot be fitted into %d columns: %s" % (width, rows[0]))
        widest = max(narrowable, key=lambda i: widths[i])
        widths[widest] -= 1
    return widths


def table(lines, width):
    rows = [table_cells(line) for line in lines if not re.match(r"^\|?[\s:|-]+\|?$", line)]
    count = len(rows[0])
    for row in rows:
        if len(row) != count:
            raise GuideError("a table row has %d cells, not %d: %s" % (len(row), count, row))
    widths = column_widths(rows, width)
    wrapped = any(len(c) > w for r in rows for c, w in zip(r, widths))
    out = []
    for number, row in enumerate(rows):
        cells = [wrap(c, w) if c else [""] for c, w in zip(row, widths)]
        height = max(len(c) for c in cells)
        for k in range(height):
            parts = [(c[k] if k < len(c) else "").ljust(w) for c, w in zip(cells, widths)]
            out.append(GAP.join(parts).rstrip())
        if number == 0:
            out.append(GAP.join("-" * w for w in widths))
        elif wrapped and number < len(rows) - 1:
            out.append("")
    return out


def convert(markdown, values=None, width=WIDTH):
    values = values or {}

    def substitute(text):
        def value(m):
            if m.group(1) not in values:
                raise GuideError("no value for @%s@" % m.group(1))
            return values[m.group(1)]
        return re.sub(r"@([A-Z][A-Z0-9_]*)@", value, text)

    lines = substitute(markdown.replace("\r\n", "\n")).split("\n")
    out = []
    i = 0
    in_list = False

    def block(new):
        if out and out[-1] != "":
            out.append("")
        out.extend(new)

    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        if line.startswith("```"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            block([(CODE_INDENT + code).rstrip() for code in lines[i + 1:end]])
            in_list = False
            i = end + 1
            continue
        heading = re.match(r"^(#{1,3}) +(.*)$", line)
        if heading:
            text = inline(heading.group(2).strip())
            block([text, UNDERLINE[len(heading.group(1))] * len(text)])
            in_list = False
            i += 1
            continue
        if line.lstrip().startswith("|"):
            end = i
            while end < len(lines) and lines[end].lstrip().startswith("|"):
                end += 1
            block(table(lines[i:end], width))
            in_list = False
            i = end
            continue
        item = re.match(r"^( *)([-*]|\d+\.) +(.*)$", line)
        if item:
            indent = " " * len(item.group(1))
            marker = item.group(2) + " "
            text = [item.group(3)]
            i += 1
            # The item's continuation: indented lines up to a blank line or
            # the next item.
            while (i < len(lines) and lines[i].strip() and lines[i].startswith(" ")
                   and not re.match(r"^ *([-*]|\d+\.) ", lines[i])):
                text.append(lines[i].strip())
                i += 1
            new = wrap(inline(" ".join(text)), PARAGRAPH, indent + marker,
                       indent + " " * len(marker))
            # The items of one list stay together, without blank lines.
            if in_list:
                out.extend(new)
            else:
                block(new)
            in_list = True
            continue
        in_list = False
        text = []
        while (i < len(lines) and lines[i].strip() and not lines[i].startswith(("```", "#"))
               and not lines[i].lstrip().startswith("|")
               and not re.match(r"^ *([-*]|\d+\.) +", lines[i])):
            text.append(lines[i].strip())
            i += 1
        block(wrap(inline(" ".join(text)), PARAGRAPH))
    for line in out:
        if len(line) > width:
            raise GuideError("a line of %d columns, more than %d: %s" % (len(line), width, line))
    return "\r\n".join(out) + "\r\n"


def main():
    parser = argparse.ArgumentParser(description="The workstation guide as plain text.")
    parser.add_argument("markdown", nargs="+")
    parser.add_argument("--out", required=True)
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    opts = parser.parse_args()
    values = dict(v.split("=", 1) for v in opts.set)
    text = "".join(open(p, encoding="utf-8").read() for p in opts.markdown)
    try:
        result = convert(text, values)
    except GuideError as e:
        print("guide_text: %s" % e, file=sys.stderr)
        return 1
    with open(opts.out, "w", encoding="utf-8", newline="") as f:
        f.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
