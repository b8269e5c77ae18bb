"""Reading a transcript: bytes to classified lines, one at a time.

The console's text comes as plain bytes (tapcal.exe > run.txt), as UTF-16
with a byte-order mark (PowerShell's Tee-Object and Out-File), or pasted into
Notepad (UTF-8, lines padded with blanks). Lines are produced lazily so that
a large file costs its own size in memory, not a Python object per line.
"""

import enum
import re
from dataclasses import dataclass

MAX_BYTES = 16 * 1024 * 1024

CAMERA_FILES = {
    r".\x64tm6740Nd_8_x.CCA": 0,
    r".\x64tm6740b2d_8_x.CCA": 1,
    r".\x64tm6740Nd_10_x.CCA": 2,
    r".\x64tm6740b2d_10_x.CCA": 3,
}

PROMPTS = ("Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.",
           "Use '/' and '*' keys to change light. Press 'ESC' to start.")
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
SETUP_FAILURES = ("Cannot open communications port", "Error creating semaphore", "Error creating Working Thread")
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
    (Kind.FINE_DONE, re.compile(r"^Setting gains at average intensity of (-?\d+\.\d{6}|-?nan|-?inf)$")),
    (Kind.LOWERED, re.compile(r"^Tap at the top of its range: light lowered to (-?\d+)$")),
    (Kind.LOWERING_OUT, re.compile(r"^Gain balancing stopped: light at 0 with a tap at the top of its range$")),
    (Kind.GAIN_BOUND, re.compile(r"^Gain balancing stopped: tap ([AB]) gain at its highest code ([0-9A-F]{3,})$")),
    (Kind.ITERATION_BOUND, re.compile(r"^Gain balancing stopped after (\d+) iterations: taps not balanced$")),
    (Kind.ITERATION, re.compile(r"^Iteration (\d+): A tap avg intensity = *" + NUMBER3
                                + r" B tap avg intensity = *" + NUMBER3 + "$")),
    (Kind.NOT_BALANCED_AT_KEPT, re.compile(r"^Taps not balanced at the kept code: A (-?\d+\.\d{3}) B (-?\d+\.\d{3})$")),
    (Kind.NO_FRAMES, re.compile(r"^No new frame from the camera for 1 s$")),
    (Kind.NOT_ACKNOWLEDGED, re.compile(r"^Camera did not acknowledge (.+)$")),
    # "Light source did not take level 45056", and its kin for the second
    # node's settings; the light's switch has words of its own.
    (Kind.LIGHT_NOT_TAKEN, re.compile(r"^(.+) did not take (.+)$")),
    (Kind.LIGHT_NOT_TAKEN, re.compile(r"^(Light source) did not (switch (?:on|off))$")),
    (Kind.IMAGE_TOO_SMALL, re.compile(r"^Image of (\d+) x (\d+) is too small for the tap regions$")),
    (Kind.STATUS, re.compile(r"^   Error in module 0x([0-9A-F]+) \(status = 0x([0-9A-F]+), info = 0x([0-9A-F]+)\)$")),
    (Kind.STATUS_TEXT, re.compile(r"^   <(.*)>$")),
]
EXACT = {CLOSING: Kind.CLOSING}
EXACT.update((t, Kind.PROMPT) for t in PROMPTS)
EXACT.update((t, Kind.STARTUP_FAILURE) for t in STARTUP_FAILURES)
EXACT.update((t, Kind.SETUP_FAILURE) for t in SETUP_FAILURES)
EXACT.update((t, Kind.NOTE) for t in NOTES)
# Only lines that begin with one of these can be a pattern's; the rest need
# no regular expression at all (a file of 16 MB is mostly one kind of line).
FIRST_WORDS = ("Loading ", "Calibrating ", "Average = ", "Setting ", "Coarse ", "Tap", "Gain ", "Iteration ",
               "No new", "Camera ", "Light ", "Image ", "   ")

BRIDGE_NOT_FOUND = re.compile(r"^(Bridge with MAC: [0-9A-F]{2}(?:-[0-9A-F]{2}){5} not found)(.*)$")
SETTLING = re.compile(r"^Stabilizing CCD\.(\.*)( Done\.)?(.*)$")


class NotATranscript(Exception):
    pass


@dataclass(frozen=True)
class Line:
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
            m = pattern.match(text)
            if m:
                return kind, m.groups()
    return Kind.UNKNOWN, ()


def to_float(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")  # Windows' "-1.#IND" and its kin


def decode(raw):
    """The file's text. A cut UTF-16 file (an odd byte at its end) is read as
    the cut transcript it is."""
    if len(raw) > MAX_BYTES:
        raise NotATranscript("it is larger than %d MB (%d bytes); a transcript of a run is a few kB"
                             % (MAX_BYTES // (1024 * 1024), len(raw)))
    for bom, codec in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")):
        if raw.startswith(bom):
            body = raw[len(bom):]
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


def lines(text):
    """The transcript's lines, classified, in order. Two of the program's
    texts have no line end of their own (the settling line until its
    " Done." and the bridge message), so whatever follows them on the same
    line is read as a line of its own. Trailing blanks are dropped."""
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    ends_in_newline = text.endswith("\n")
    start, number, size = 0, 0, len(text)
    while start < size:
        end = text.find("\n", start)
        if end < 0:
            end = size
        number += 1
        cut = end == size and not ends_in_newline
        rest = text[start:end].rstrip(" \t")
        start = end + 1
        while True:
            if rest.startswith("Stabilizing CCD."):
                m = SETTLING.match(rest)
                tail = m.group(3).lstrip(" ")
                yield Line(number, "Stabilizing CCD." + m.group(1) + (m.group(2) or ""), Kind.SETTLING,
                           (len(m.group(1)), bool(m.group(2))), cut and not tail)
                rest = tail
                if not rest:
                    break
                continue
            if rest.startswith("Bridge with MAC"):
                m = BRIDGE_NOT_FOUND.match(rest)
                if m:
                    yield Line(number, m.group(1), Kind.STARTUP_FAILURE, (m.group(1),))
                    rest = m.group(2)
                    if not rest:
                        break
                    continue
            kind, values = classify(rest)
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
