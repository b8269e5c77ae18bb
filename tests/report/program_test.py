#!/usr/bin/python3
"""The report against the program it reads: the constants, the printed lines
and the message boxes of calibration/tap_balance.cpp, taken from its source,
and the package's copies of them. A line, a number or a box changed on one
side only fails here, not in a user's report."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "script"))
import tapcal_report  # noqa: E402
from tapcal_report import limits, read, rebuild, summary  # noqa: E402,F401

SOURCE = os.path.join(ROOT, "calibration", "tap_balance.cpp")

LITERAL = r'"(?:[^"\\]|\\.)*"'
CONSTANT = re.compile(r"\bconstexpr\s+[\w:]+\s+(?:const\s+)?\**\s*(\w+)\s*=\s*([^;]+);")
PRINTF = re.compile(r"\bstd::printf\(\s*((?:%s\s*)+)" % LITERAL)
CONVERSION = re.compile(r"%([-+ 0#]*)(\d+|\*)?(?:\.(\d+|\*))?([diucsfXx%])")


def without_comments(text):
    """The source with its comments blanked, string literals kept."""
    out, i = [], 0
    pattern = re.compile(r"%s|//[^\n]*|/\*.*?\*/" % LITERAL, re.S)
    for match in pattern.finditer(text):
        out.append(text[i: match.start()])
        piece = match.group(0)
        out.append(piece if piece.startswith('"') else " ")
        i = match.end()
    out.append(text[i:])
    return "".join(out)


def literal_text(literals):
    """The text of adjacent C string literals, escapes decoded."""
    pieces = re.findall(LITERAL, literals)
    return "".join(bytes(piece[1:-1], "latin-1").decode("unicode_escape") for piece in pieces)


def number(text):
    text = text.strip().rstrip("fFuUlL")
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
        return int(text, 16)
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    if re.fullmatch(r"-?\d+\.\d*(?:[eE][-+]?\d+)?", text):
        return float(text)
    return None


class Program:
    """What tap_balance.cpp says, read from its source."""

    def __init__(self, path=SOURCE):
        with open(path, encoding="utf-8") as f:
            code = without_comments(f.read())
        self.constants = {}
        self.texts = {}
        for name, value in CONSTANT.findall(code):
            if value.lstrip().startswith('"'):
                self.texts[name] = literal_text(value)
            elif number(value) is not None:
                self.constants[name] = number(value)
        self.formats = [literal_text(m.group(1)) for m in PRINTF.finditer(code)]
        self.boxes = {
            literal_text(piece)
            for piece in re.findall(LITERAL, code)
            if literal_text(piece).startswith("Calibration failed")
        }
        self.commands = {
            literal_text(piece)
            for piece in re.findall(LITERAL, code)
            if re.fullmatch(r":[A-Z]+[=%0-9A-Za-z]*\\r", piece[1:-1])
        }

    def lines(self):
        """Each printed line as a format, the program's texts that print in
        pieces put together: the settling's "Stabilizing CCD.", a dot per
        unsettled reading, " Done."."""
        out = []
        for text in self.formats:
            for piece in text.split("\n"):
                if piece and piece not in ("Stabilizing CCD.", ".", " Done."):
                    out.append(piece)
        return out


SAMPLES = {"d": 12, "i": 12, "u": 45056, "c": "A", "s": "on", "f": 238.1075, "X": 0x43, "x": 0x43}


def conversions(fmt):
    """(conversion, its values) of each of the format's conversions: a text
    cut to a length ("%.*s") is the camera command, with its length."""
    out = []
    for match in CONVERSION.finditer(fmt):
        flags, width, precision, kind = match.groups()
        if kind == "%":
            continue
        if precision == "*":
            out.append((match.group(0), (8, ":MGA=043\r")))
        else:
            out.append((match.group(0), (SAMPLES[kind],)))
    return out


def sample(fmt):
    """A line the format prints, with sample values of each conversion's
    type: an integer, a code, a tap, a reading, a command."""
    values = [value for _, values in conversions(fmt) for value in values]
    return fmt.replace("%u", "%d") % tuple(values)


def printed_readings(fmt):
    """The readings a sample of the format prints, as printed."""
    return [
        (conversion % values).strip()
        for conversion, values in conversions(fmt)
        if conversion.endswith("f")
    ]


def pattern_kinds():
    return {kind for kind, _ in read.PATTERNS}


# The package's copies of the procedure's numbers: (the package's value, the
# names the program has given it).
COPIES = [
    ("limits.PRESET_GAIN", limits.PRESET_GAIN, ("PRESET_GAIN",)),
    ("limits.SWEEP_CODES", limits.SWEEP_CODES, ("VREF_CODES",)),
    ("limits.DARK_THRESHOLD", limits.DARK_THRESHOLD, ("DARK_THRESHOLD",)),
    ("limits.FIRST_SEARCH_STEP", limits.FIRST_SEARCH_STEP, ("FIRST_SEARCH_STEP",)),
    ("limits.WINDOW_LOW", limits.WINDOW_LOW, ("WINDOW_LOW",)),
    ("limits.WINDOW_HIGH", limits.WINDOW_HIGH, ("WINDOW_HIGH",)),
    ("limits.SETTLING_MOST", limits.SETTLING_MOST, ("SETTLING_MEASUREMENTS",)),
    ("limits.CLIPPED", limits.CLIPPED, ("CLIPPED_TAP", "RANGE_HIGH")),
    ("limits.TOP", limits.TOP, ("CLIPPED_TAP", "RANGE_HIGH")),
    ("limits.BALANCE_LIMIT in per cent", limits.BALANCE_LIMIT * 100, ("BALANCED_PERCENT",)),
    ("limits.WINDOW", limits.WINDOW, (("WINDOW_LOW", "WINDOW_HIGH"),)),
    ("limits.READING_LOW", limits.READING_LOW, ("RANGE_LOW",)),
    ("limits.CLIPPED_SHARE", limits.CLIPPED_SHARE, ("CLIPPED_PERCENT",)),
    ("limits.SETTLED_CHANGE", limits.SETTLED_CHANGE, ("SETTLED_CHANGE",)),
]
COPIES_WHERE_DEFINED = []
# Lines of the console that other modules print (the run's driver, the
# frame grabber's reports, the start-up): not tap_balance.cpp's.
PRINTED_ELSEWHERE = {
    read.Kind.LOADING,
    read.Kind.CALIBRATING,
    read.Kind.STATUS,
    read.Kind.STATUS_TEXT,
}
# Lines agreed for the program that the report reads from the day they are
# agreed, whether or not the source at hand prints them yet: the kept code
# measured again, its balance not proven within its uncertainty, and the
# page command answered twice.
AGREED = {
    read.Kind.MEASURED_AGAIN: (
        "Kept code measured again: A tap avg intensity = %10.3f B tap avg intensity = "
        "%10.3f over %d frames"
    ),
    read.Kind.NOT_PROVEN_AT_KEPT: (
        "Taps not proven balanced at the kept code: A %.3f B %.3f, B-A %+.3f %% +- "
        "%.3f %% of their mean over %d frames"
    ),
    read.Kind.ANSWERED_TWICE: "Camera answered :WRPG%d more than once",
}


class PackageAgreesWithProgram(unittest.TestCase):
    def setUp(self):
        self.program = Program()

    def program_value(self, names):
        for name in names:
            if isinstance(name, tuple):
                values = [self.program.constants.get(n) for n in name]
                if None not in values:
                    return tuple(values)
            elif name in self.program.constants:
                return self.program.constants[name]
        return None

    def test_the_source_is_read(self):
        """The reading of the source finds what any version of it has, so
        that a check below cannot pass on nothing."""
        self.assertGreaterEqual(len(self.program.constants), 10, self.program.constants)
        self.assertGreaterEqual(len(self.program.lines()), 15, self.program.lines())
        self.assertGreaterEqual(len(self.program.boxes), 5, self.program.boxes)
        self.assertIn("Average = %.4f", self.program.lines())

    def test_the_numbers_are_the_programs(self):
        for name, value, program_names in COPIES:
            with self.subTest(name):
                found = self.program_value(program_names)
                self.assertIsNotNone(found, "tap_balance.cpp has none of %s" % (program_names,))
                self.assertEqual(
                    value,
                    found,
                    "%s is %r, the program's %s %r" % (name, value, program_names, found),
                )
        for name, value, program_names in COPIES_WHERE_DEFINED:
            found = self.program_value(program_names)
            if found is not None:
                with self.subTest(name):
                    self.assertEqual(value, found)

    def test_every_line_the_program_prints_is_read(self):
        """Each printf of the procedure, with values of its types, reads as
        one of the program's lines, whole, with the values printed."""
        for fmt in self.program.lines():
            line = sample(fmt)
            with self.subTest(fmt):
                kind, values = read.classify(line)
                self.assertTrue(read.reads_whole(kind, values), "%r reads as %s" % (line, kind))
                # The package takes each reading with the digits printed.
                self.assertEqual(
                    [v for v in values if v in printed_readings(fmt)], printed_readings(fmt)
                )

    def test_the_agreed_lines_are_read(self):
        for kind, fmt in AGREED.items():
            line = sample(fmt)
            with self.subTest(fmt):
                found, values = read.classify(line)
                self.assertEqual(found, kind, line)
                self.assertTrue(read.reads_whole(found, values))
                self.assertEqual(
                    [v for v in values if v in printed_readings(fmt)], printed_readings(fmt)
                )
                # Cut short, the line is no longer that line whole.
                self.assertFalse(read.classify(line[:-3])[0] is kind)

    def test_every_line_the_package_reads_is_printed(self):
        """No pattern of the package is left over from a line the program
        no longer prints (or that is not agreed for it)."""
        printed = {
            read.classify(sample(fmt))[0] for fmt in self.program.lines() + list(AGREED.values())
        }
        for kind in sorted(pattern_kinds() - PRINTED_ELSEWHERE, key=lambda k: k.value):
            with self.subTest(kind.value):
                self.assertIn(kind, printed)

    def test_the_settling_line_is_printed_in_its_pieces(self):
        for piece in ("Stabilizing CCD.", ".", " Done.\n"):
            with self.subTest(piece):
                self.assertIn(piece, self.program.formats)
        (line,) = read.lines("Stabilizing CCD." + "." * 3 + " Done.\n")
        self.assertEqual((line.kind, line.values), (read.Kind.SETTLING, (3, True)))

    def test_the_message_boxes_are_the_programs(self):
        self.assertEqual(set(summary.BOXES.values()), self.program.boxes)

    def test_the_commands_rebuilt_are_ones_the_program_sends(self):
        """Every camera command the rebuild of the kept run holds has the
        form of one the program formats (the page command included)."""
        forms = [
            re.compile(
                re.sub(
                    r"%0?(\d*)X",
                    lambda m: "[0-9A-F]{%s}" % (m.group(1) or "1,"),
                    re.escape(c.rstrip("\r")).replace("%d", r"\d+"),
                ).replace(r"\%", "%")
                + "$"
            )
            for c in self.program.commands
        ]
        self.assertTrue(forms, self.program.commands)
        with open(os.path.join(HERE, "fixtures", "complete-run.txt"), "rb") as f:
            t = tapcal_report.transcript_of(f.read())
        sent = {c for run in t.runs for p in run.passes for c in p.commands}
        self.assertGreaterEqual(len(sent), 10)
        for command in sorted(sent):
            with self.subTest(command):
                self.assertTrue(
                    any(form.match(command) for form in forms), (command, self.program.commands)
                )


class TheReadingCatchesDrift(unittest.TestCase):
    """The checks above on a copy of the source with one thing changed."""

    def changed(self, old, new):
        with open(SOURCE, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text)
        import tempfile

        work = tempfile.mkdtemp(prefix="program-test.")
        path = os.path.join(work, "tap_balance.cpp")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))
        try:
            return Program(path)
        finally:
            os.remove(path)
            os.rmdir(work)

    def test_a_changed_number_format_or_box_is_seen(self):
        program = self.changed("Average = %.4f", "Average = %.3f")
        self.assertFalse(all(read.reads_whole(*read.classify(sample(f))) for f in program.lines()))
        program = self.changed(
            "constexpr double WINDOW_HIGH = 240.0;", "constexpr double WINDOW_HIGH = 241.0;"
        )
        self.assertEqual(program.constants["WINDOW_HIGH"], 241.0)
        program = self.changed('"Calibration failed: excess Vref"', '"Calibration failed: no Vref"')
        self.assertNotEqual(set(summary.BOXES.values()), program.boxes)
        program = self.changed(
            'std::printf("Coarse set complete. Setting fine.\\n");',
            'std::printf("Coarse set complete.\\n");',
        )
        self.assertIn("Coarse set complete.", program.lines())
        self.assertFalse(read.reads_whole(*read.classify(sample("Coarse set complete."))))


if __name__ == "__main__":
    unittest.main()
