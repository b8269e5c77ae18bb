"""Reading a transcript: bytes to classified lines, one at a time.

The console's text comes as plain bytes (tapcal.exe > run.txt), as UTF-16
with a byte-order mark (PowerShell's Tee-Object and Out-File), or pasted into
Notepad (UTF-8, lines padded with blanks, or wrapped at the console's
width). Lines are produced lazily so that a large file costs its own size in
memory, not a Python object per line.
"""

import collections
import enum
import math
import re
import typing

MAX_BYTES = 16 * 1024 * 1024

CAMERA_FILES = {
    r".\x64tm6740Nd_8_x.CCA": 0,
    r".\x64tm6740b2d_8_x.CCA": 1,
    r".\x64tm6740Nd_10_x.CCA": 2,
    r".\x64tm6740b2d_10_x.CCA": 3,
}

PROMPTS = (
    "Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.",
    "Use '/' and '*' keys to change light. Press 'ESC' to start.",
)
CLOSING = "Application Terminating, press any key..."

STARTUP_FAILURES = (
    "Cannot open CAL file",
    "CAL file does not contain MACADDRESS token",
    "CAL file's MAC address is incomplete",
    "Error scanning for bridges",
    "No bridges found on the local network",
    "Multiple bridges found on network. Exiting.",
    "Error communicating to instrument. Check network connection. Exiting.",
)
SETUP_FAILURES = (
    "Cannot open communications port",
    "Error creating semaphore",
    "Error creating Working Thread",
)
NOTES = ("Error creating display thread", "Terminating window thread", "pbuf_addr is NULL!")


class Kind(enum.Enum):
    LOADING = "loading"
    CALIBRATING = "calibrating"
    PROMPT = "prompt"
    AVERAGE = "average"
    VREF = "vref"
    COARSE_DONE = "coarse done"
    FINE_DONE = "fine done"
    SETTLING = "settling"
    LOWERED = "lowered"
    LOWERING_OUT = "lowering out"
    ITERATION = "iteration"
    GAIN_BOUND = "gain bound"
    ITERATION_BOUND = "iteration bound"
    NOT_BALANCED_AT_KEPT = "not balanced at the kept code"
    # The kept code read again over more frames: from here the kept reading.
    MEASURED_AGAIN = "measured again"
    # The kept reading's balance within 1 % only within its uncertainty.
    NOT_PROVEN_AT_KEPT = "not proven balanced at the kept code"
    # A command answered twice: the exchange counts as not acknowledged.
    ANSWERED_TWICE = "answered twice"
    # The reading at the kept code is no measurement: a tap clipped at full
    # scale, or a tap outside the working range.
    CLIPPED_AT_KEPT = "clipped at the kept code"
    OUTSIDE_RANGE_AT_KEPT = "outside the range at the kept code"
    # The lowering took both taps below the working range and a tap still
    # clipped.
    TOO_NOISY = "too noisy"
    NO_FRAMES = "no frames"
    NOT_ACKNOWLEDGED = "not acknowledged"
    LIGHT_NOT_TAKEN = "light not taken"
    IMAGE_TOO_SMALL = "image too small"
    STATUS_CALL = "status call"
    STATUS = "status"
    STATUS_TEXT = "status text"
    STARTUP_FAILURE = "start-up failure"
    SETUP_FAILURE = "set-up failure"
    NOTE = "note"
    CLOSING = "closing"
    BLANK = "blank"
    # A measurement line cut short, garbled, or printing a number that is
    # not one (inf, nan): the reading is lost.
    DAMAGED = "damaged"
    UNKNOWN = "unknown"


# Printed with %.4f; Windows' C runtime writes NaN and infinity its own ways.
NUMBER4 = r"(-?\d+\.\d{4}|-?nan(?:\(ind\))?|-?inf|-?1\.#(?:IND|INF|QNAN)0*)"
NUMBER3 = r"(-?\d+\.\d{3}|-?nan(?:\(ind\))?|-?inf|-?1\.#(?:IND|INF|QNAN)0*)"

PATTERNS = [
    (Kind.LOADING, re.compile(r"^Loading (.*)$")),
    (Kind.CALIBRATING, re.compile(r"^Calibrating (\d+) x (\d+) @ (\d+)-bits\.$")),
    (Kind.AVERAGE, re.compile(r"^Average = " + NUMBER4 + "$")),
    (Kind.VREF, re.compile(r"^Setting Vref A to (\d+)$")),
    (Kind.COARSE_DONE, re.compile(r"^Coarse set complete\. Setting fine\.$")),
    (
        Kind.FINE_DONE,
        re.compile(r"^Setting gains at average intensity of (-?\d+\.\d{6}|-?nan|-?inf)$"),
    ),
    (Kind.LOWERED, re.compile(r"^Tap at the top of its range: light lowered to (-?\d+)$")),
    (
        Kind.LOWERING_OUT,
        re.compile(r"^Gain balancing stopped: light at 0 with a tap at the top of its range$"),
    ),
    (
        Kind.GAIN_BOUND,
        re.compile(r"^Gain balancing stopped: tap ([AB]) gain at its highest code ([0-9A-F]{3,})$"),
    ),
    (
        Kind.ITERATION_BOUND,
        re.compile(r"^Gain balancing stopped after (\d+) iterations: taps not balanced$"),
    ),
    (
        Kind.TOO_NOISY,
        re.compile(
            r"^Gain balancing stopped: taps below (-?\d+\.\d) still clipped \(A (\d+\.\d) % "
            r"B (\d+\.\d) % at full scale\): camera too noisy$"
        ),
    ),
    (
        Kind.ITERATION,
        re.compile(
            r"^Iteration (\d+): A tap avg intensity = *"
            + NUMBER3
            + r" B tap avg intensity = *"
            + NUMBER3
            + "$"
        ),
    ),
    (
        Kind.NOT_BALANCED_AT_KEPT,
        re.compile(r"^Taps not balanced at the kept code: A (-?\d+\.\d{3}) B (-?\d+\.\d{3})$"),
    ),
    (
        Kind.CLIPPED_AT_KEPT,
        re.compile(
            r"^Taps clipped at the kept code: A (\d+\.\d) % B (\d+\.\d) % of samples at "
            r"full scale$"
        ),
    ),
    (
        Kind.OUTSIDE_RANGE_AT_KEPT,
        re.compile(
            r"^Taps outside the working range at the kept code: A "
            + NUMBER3
            + r" B "
            + NUMBER3
            + r", range (-?\d+\.\d) to (-?\d+\.\d)$"
        ),
    ),
    (
        Kind.MEASURED_AGAIN,
        re.compile(
            r"^Kept code measured again: A tap avg intensity = *"
            + NUMBER3
            + r" B tap avg intensity = *"
            + NUMBER3
            + r" over (\d+) frames$"
        ),
    ),
    (
        Kind.NOT_PROVEN_AT_KEPT,
        re.compile(
            r"^Taps not proven balanced at the kept code: A (-?\d+\.\d{3}) B (-?\d+\.\d{3}), "
            r"B-A ([-+]\d+\.\d{3}) % \+- (\d+\.\d{3}) % of their mean over (\d+) frames$"
        ),
    ),
    (Kind.ANSWERED_TWICE, re.compile(r"^Camera answered (.+) more than once$")),
    (Kind.NO_FRAMES, re.compile(r"^No new frame from the camera for 1 s$")),
    (Kind.NOT_ACKNOWLEDGED, re.compile(r"^Camera did not acknowledge (.+)$")),
    # "Light source did not take level 45056", and its kin for the second
    # node's settings; the light's switch has words of its own.
    (Kind.LIGHT_NOT_TAKEN, re.compile(r"^(.+) did not take (.+)$")),
    (Kind.LIGHT_NOT_TAKEN, re.compile(r"^(Light source) did not (switch (?:on|off))$")),
    (
        Kind.IMAGE_TOO_SMALL,
        re.compile(r"^Image of (\d+) x (\d+) is too small for the tap regions$"),
    ),
    (
        Kind.STATUS,
        re.compile(
            r"^   Error in module 0x([0-9A-F]+) \(status = 0x([0-9A-F]+), info = 0x([0-9A-F]+)\)$"
        ),
    ),
    (Kind.STATUS_TEXT, re.compile(r"^   <(.*)>$")),
]
EXACT = {CLOSING: Kind.CLOSING}
EXACT.update((t, Kind.PROMPT) for t in PROMPTS)
EXACT.update((t, Kind.STARTUP_FAILURE) for t in STARTUP_FAILURES)
EXACT.update((t, Kind.SETUP_FAILURE) for t in SETUP_FAILURES)
EXACT.update((t, Kind.NOTE) for t in NOTES)
# Only lines that begin with one of these can be a pattern's; the rest need
# no regular expression at all (a file of 16 MB is mostly one kind of line).
FIRST_WORDS = (
    "Loading ",
    "Calibrating ",
    "Average = ",
    "Setting ",
    "Coarse ",
    "Tap",
    "Gain ",
    "Iteration ",
    "Kept ",
    "No new",
    "Camera ",
    "Light ",
    "Image ",
    "   ",
)

# How each of the program's lines begins (the first words of those that are
# always the same text). A line cut short (the program killed mid-line, a
# new run appended after it) runs on into the next line; where one of these
# appears inside a line that reads as nothing whole, the next line starts
# there.
BEGINNINGS = (
    "Loading ",
    "Calibrating ",
    "Average = ",
    "Setting Vref A to ",
    "Coarse set complete.",
    "Setting gains at average intensity of ",
    "Stabilizing CCD.",
    "Tap at the top of its range",
    "Gain balancing stopped",
    "Iteration ",
    "Taps not balanced at the kept code",
    "Taps clipped at the kept code",
    "Kept code measured again: ",
    "Taps not proven balanced",
    "Camera answered ",
    "Taps outside the working range",
    "No new frame from the camera",
    "Camera did not acknowledge ",
    "Light source did not ",
    "Instrument node 127 did not ",
    "Image of ",
    "Bridge with MAC: ",
    "   Error in module ",
    "   <",
) + tuple(text[:16] for text in PROMPTS + (CLOSING,) + STARTUP_FAILURES + SETUP_FAILURES + NOTES)
BEGINNING = re.compile("|".join(re.escape(b) for b in BEGINNINGS))
MEASUREMENTS = ("Average = ", "Iteration ", "Kept code measured again: ")
# A console copied with its lines wrapped: the width is the length of the
# lines that break off and go on in the next; looked for in the file's
# start, which holds the whole of a console's buffer (9001 lines at most).
WRAP_SAMPLE = 1024 * 1024
NARROWEST_WRAP = 30

BRIDGE_NOT_FOUND = re.compile(r"^(Bridge with MAC: [0-9A-F]{2}(?:-[0-9A-F]{2}){5} not found)(.*)$")
SETTLING = re.compile(r"^Stabilizing CCD\.(\.*)( Done\.)?(.*)$")


# %.4f and %10.3f round to half a unit of their last digit.
HALF4 = 0.00005
HALF3 = 0.0005


def thousandths(value):
    """A reading printed with three decimals, as an integer."""
    return int(round(value * 1000)) if value == value else 0


class NotATranscript(Exception):
    pass


class Line(typing.NamedTuple):
    number: int  # 1-based line of the file
    text: str
    kind: Kind
    values: tuple = ()
    cut: bool = False  # the file's last line, without its line end


def classify(text):
    kind = EXACT.get(text)
    if kind is not None:
        return kind, ()
    if not text:
        return Kind.BLANK, ()
    if text.startswith(FIRST_WORDS) or " did not take " in text:
        for kind, pattern in PATTERNS:
            match = pattern.match(text)
            if match:
                values = match.groups()
                if (
                    kind is Kind.AVERAGE
                    and not math.isfinite(to_float(values[0]))
                    or kind in (Kind.ITERATION, Kind.MEASURED_AGAIN)
                    and not (
                        math.isfinite(to_float(values[-3 if kind is Kind.MEASURED_AGAIN else 1]))
                        and math.isfinite(
                            to_float(values[-2 if kind is Kind.MEASURED_AGAIN else 2])
                        )
                    )
                ):
                    return Kind.DAMAGED, ()
                return kind, values
    if (
        text.startswith(MEASUREMENTS)
        or len(text) >= 3
        and any(m.startswith(text) for m in MEASUREMENTS)
    ):
        return Kind.DAMAGED, ()
    return Kind.UNKNOWN, ()


def reads_whole(kind, values):
    """Whether a classified line is one of the program's lines entire (not a
    piece of one, nor text it does not know)."""
    if kind is Kind.LOADING:
        return values[0] in CAMERA_FILES
    return kind not in (Kind.UNKNOWN, Kind.DAMAGED)


def split_point(text, kind, values):
    """Where, inside a line that does not read whole, the next of the
    program's lines begins (0: nowhere). Lines of the program's own free
    text (a camera command, a light setting) may hold one too."""
    if reads_whole(kind, values) and kind not in (Kind.NOT_ACKNOWLEDGED, Kind.LIGHT_NOT_TAKEN):
        return 0
    match = BEGINNING.search(text, 1)
    return match.start() if match else 0


def begins_a_line(text):
    return BEGINNING.match(text) is not None


def to_float(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")  # Windows' "-1.#IND" and its kin


def utf16_without_mark(raw):
    """The codec of UTF-16 text written without a byte-order mark, told by
    where its zero bytes fall (every other byte, in text of Latin letters),
    or None."""
    sample = raw[:4096]
    half = len(sample) // 2
    if half < 2:
        return None
    even, odd = sample[0: 2 * half: 2].count(0), sample[1: 2 * half: 2].count(0)
    if odd >= 0.9 * half and even <= 0.1 * half:
        return "utf-16-le"
    if even >= 0.9 * half and odd <= 0.1 * half:
        return "utf-16-be"
    return None


def decode(raw):
    """The file's text. A cut UTF-16 file (an odd byte at its end) is read as
    the cut transcript it is."""
    if len(raw) > MAX_BYTES:
        raise NotATranscript(
            "it is larger than %d MB (%d bytes); a transcript of a run is a few kB"
            % (MAX_BYTES // (1024 * 1024), len(raw))
        )
    bare = utf16_without_mark(raw)
    for mark, codec in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be"), (b"", bare)):
        if codec is not None and raw.startswith(mark):
            body = raw[len(mark):]
            if len(body) % 2:
                body = body[:-1]
            text = body.decode(codec, "replace")
            break
    else:
        if raw.startswith(b"\xef\xbb\xbf"):
            raw = raw[3:]
        if b"\0" in raw:
            raise NotATranscript("it holds binary data")
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            text = raw.decode("latin-1")
    if "\0" in text:
        raise NotATranscript("it holds binary data")
    return text


def physical_lines(text):
    """(line number, text with its blanks, whether the file ends inside it).
    Lines end in CR LF, LF or a lone CR; the text is not copied to make
    them alike (it may be 16 MB)."""
    ends_in_newline = text.endswith(("\n", "\r"))
    start, number, size = 0, 0, len(text)
    while start < size:
        end = text.find("\n", start)
        if end < 0:
            end = size
        line = text[start:end]
        if line.endswith("\r"):
            line = line[:-1]
        if "\ufeff" in line:
            # Two kept files put together: the second's byte-order mark.
            line = line.replace("\ufeff", "")
        last = end == size and not ends_in_newline
        if "\r" in line:
            pieces = line.split("\r")
            for piece in pieces[:-1]:
                number += 1
                yield number, piece, False
            line = pieces[-1]
        number += 1
        yield number, line, last
        start = end + 1


def breaks_off(text):
    """Whether a line can be the first part of a wrapped one: it begins one
    of the program's lines and reads as nothing whole by itself."""
    text = text.rstrip(" \t")
    return begins_a_line(text) and not reads_whole(*classify(text))


def goes_on(text):
    """Whether a line can be the rest of a wrapped one: it is not empty and
    begins none of the program's lines."""
    rest = text.rstrip(" \t")
    return bool(rest) and not begins_a_line(rest)


def wrap_width(text):
    """The width a console copy was wrapped at, or None: the length most
    lines have that break off and go on in the next line. One such line is
    enough where no line is longer (a short run that failed early may have
    a single line wider than the console)."""
    votes = collections.Counter()
    previous = None
    longest = 0
    for _, line, _ in physical_lines(text[:WRAP_SAMPLE]):
        longest = max(longest, len(line.rstrip(" \t")))
        if (
            previous is not None
            and len(previous) >= NARROWEST_WRAP
            and goes_on(line)
            and breaks_off(previous)
        ):
            votes[len(previous)] += 1
        previous = line
    if not votes:
        return None
    width, count = votes.most_common(1)[0]
    return width if count >= 2 or longest <= width else None


def joined_lines(text):
    """The physical lines, with a wrapped copy's pieces joined back: a line
    of exactly the width that reads as nothing whole, followed by one that
    begins none of the program's lines, is one line."""
    width = wrap_width(text)
    pending = None
    for number, line, cut in physical_lines(text):
        if pending is not None:
            first, joined, _ = pending
            if len(joined) % width == 0 and goes_on(line) and breaks_off(joined):
                pending = (first, joined + line, cut)
                continue
            yield pending
            pending = None
        if width is None:
            yield number, line, cut
        else:
            pending = (number, line, cut)
    if pending is not None:
        yield pending


def lines(text):
    """The transcript's lines, classified, in order. Two of the program's
    texts have no line end of their own (the settling line until its
    " Done." and the bridge message), and a line cut short runs on into the
    next, so whatever follows them on the same line is read as a line of its
    own. Trailing blanks are dropped."""
    for number, whole, cut in joined_lines(text):
        rest = whole.rstrip(" \t")
        while True:
            if rest.startswith("Stabilizing CCD."):
                match = SETTLING.match(rest)
                tail = match.group(3).lstrip(" ")
                yield Line(
                    number,
                    "Stabilizing CCD." + match.group(1) + (match.group(2) or ""),
                    Kind.SETTLING,
                    (len(match.group(1)), bool(match.group(2))),
                    cut and not tail,
                )
                rest = tail
                if not rest:
                    break
                continue
            if rest.startswith("Bridge with MAC"):
                match = BRIDGE_NOT_FOUND.match(rest)
                if match:
                    yield Line(number, match.group(1), Kind.STARTUP_FAILURE, (match.group(1),))
                    rest = match.group(2)
                    if not rest:
                        break
                    continue
            kind, values = classify(rest)
            at = split_point(rest, kind, values)
            if at:
                head = rest[:at].rstrip(" \t")
                kind, values = classify(head)
                yield Line(number, head, kind, values)
                rest = rest[at:]
                continue
            yield Line(number, rest, kind, values, cut)
            break


def with_next(text):
    """Each line with the one after it (None at the end). A failed
    frame-grabber call prints its own text, then the decoded status on the
    next line: the line before a status line names the call."""
    previous = None
    for line in lines(text):
        if previous is not None:
            if previous.kind is Kind.UNKNOWN and line.kind is Kind.STATUS:
                previous = Line(previous.number, previous.text, Kind.STATUS_CALL, (), previous.cut)
            yield previous, line
        previous = line
    if previous is not None:
        yield previous, None
