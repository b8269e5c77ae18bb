"""Reads a transcript of tapcal's console and rebuilds, pass by pass, what the
calibration did: the console prints readings, and the codes and light levels
behind them follow from the procedure's own rules (the reference-voltage code
is the number of the sweep line, the light levels come from the bisection and
the descent, the gain code from the balancing's decisions).

The rebuild is data first (`rebuild`), so that a test can compare it with the
virtual instrument's registers; the HTML page and the text table are drawn
from that same data.
"""

import base64
import datetime
import html
import io
import json
import os
import re

MODES = [
    # calibrationMode, camera file, family, depth of its files
    (0, r".\x64tm6740Nd_8_x.CCA", "Nd", 8),
    (1, r".\x64tm6740b2d_8_x.CCA", "b2d", 8),
    (2, r".\x64tm6740Nd_10_x.CCA", "Nd", 10),
    (3, r".\x64tm6740b2d_10_x.CCA", "b2d", 10),
]

PRESET_GAIN = 0x042
SWEEP_CODES = 20
DARK_THRESHOLD = 3.0
WINDOW_LOW, WINDOW_HIGH = 235.0, 240.0
FINE_TARGET = 240.0
CLIP_LEVEL = 250.0
SETTLING_MOST = 10

CLOSING = "Application Terminating, press any key..."
PROMPTS = ("Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.",
           "Use '/' and '*' keys to change light. Press 'ESC' to start.")

# Messages that end the program before any pass (the run's start-up).
STARTUP_FAILURES = {
    "Cannot open CAL file": "the CAL file could not be opened",
    "CAL file does not contain MACADDRESS token": "the CAL file has no MACADDRESS line",
    "CAL file's MAC address is incomplete": "the CAL file's MACADDRESS line has fewer than six groups",
    "Error scanning for bridges": "the bridge scan failed",
    "No bridges found on the local network": "no bridge answered the scan",
    "Multiple bridges found on network. Exiting.": "several bridges and no installation directory to choose by",
    "Error communicating to instrument. Check network connection. Exiting.":
        "the bridge did not connect or did not answer the link check",
}
SETUP_FAILURES = {
    "Cannot open communications port": "the camera port did not open",
    "Error creating semaphore": "the frame semaphore could not be created",
    "Error creating Working Thread": "the frame worker could not be started",
}
NOTES = {
    "Error creating display thread": "the live-view window did not come within 10 s",
    "Terminating window thread": "the live-view thread did not end within 1 s and was terminated",
    "pbuf_addr is NULL!": "the live view got no buffer address",
}

BOX_VREF = "Calibration failed: excess Vref"
BOX_BALANCE = "Calibration failed: taps not balanced"
BOX_FRAMES = "Calibration failed: no frames from the camera"
BOX_PAGE = "Calibration failed: page write not acknowledged"

PATTERNS = [
    ("loading", re.compile(r"^Loading (.*)$")),
    ("calibrating", re.compile(r"^Calibrating (\d+) x (\d+) @ (\d+)-bits\.$")),
    ("average", re.compile(r"^Average = (-?\d+\.\d+|-?nan|-?inf)$")),
    ("vref", re.compile(r"^Setting Vref A to (\d+)$")),
    ("coarse_done", re.compile(r"^Coarse set complete\. Setting fine\.$")),
    ("fine_done", re.compile(r"^Setting gains at average intensity of (-?\d+\.\d+)$")),
    ("lowered", re.compile(r"^Tap at the top of its range: light lowered to (-?\d+)$")),
    ("lowering_out", re.compile(r"^Gain balancing stopped: light at 0 with a tap at the top of its range$")),
    ("gain_bound", re.compile(r"^Gain balancing stopped: tap ([AB]) gain at its highest code ([0-9A-F]+)$")),
    ("iteration_bound", re.compile(r"^Gain balancing stopped after (\d+) iterations: taps not balanced$")),
    ("iteration", re.compile(r"^Iteration (\d+): A tap avg intensity = *(-?\d+\.\d+) "
                             r"B tap avg intensity = *(-?\d+\.\d+)$")),
    ("no_frames", re.compile(r"^No new frame from the camera for 1 s$")),
    ("not_acknowledged", re.compile(r"^Camera did not acknowledge (.+)$")),
    ("status", re.compile(r"^   Error in module 0x([0-9A-F]+) \(status = 0x([0-9A-F]+), info = 0x([0-9A-F]+)\)$")),
    ("status_text", re.compile(r"^   <(.*)>$")),
    ("closing", re.compile("^" + re.escape(CLOSING) + "$")),
]


class NotATranscript(Exception):
    pass


class Line:
    def __init__(self, number, text, kind="unknown", values=(), cut=False):
        self.number = number  # 1-based line of the transcript
        self.text = text
        self.kind = kind
        self.values = values
        self.cut = cut  # the last line, without its line end


def classify(text):
    for kind, pattern in PATTERNS:
        m = pattern.match(text)
        if m:
            return kind, m.groups()
    if text in PROMPTS:
        return "prompt", (text,)
    if text in STARTUP_FAILURES:
        return "startup_failure", (text,)
    if text in SETUP_FAILURES:
        return "setup_failure", (text,)
    if text in NOTES:
        return "note", (text,)
    return "unknown", ()


BRIDGE_NOT_FOUND = re.compile(r"^(Bridge with MAC: [0-9A-F]{2}(?:-[0-9A-F]{2}){5} not found)(.*)$")
SETTLING = re.compile(r"^Stabilizing CCD\.(\.*)( Done\.)?(.*)$")


def split_lines(raw):
    """The transcript's lines, classified. Two of the program's texts have no
    line end of their own (the settling line until its " Done." and the
    bridge message), so whatever follows them on the same line is split off
    and read as a line of its own."""
    # PowerShell's Tee-Object and Out-File write UTF-16 with a byte-order
    # mark; the program's own output is plain bytes.
    for bom, codec in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be"), (b"\xef\xbb\xbf", "utf-8")):
        if raw.startswith(bom):
            try:
                raw = raw[len(bom):].decode(codec).encode("latin-1", "replace")
            except UnicodeError:
                raise NotATranscript("it is not text")
            break
    if b"\0" in raw:
        raise NotATranscript("it holds binary data")
    text = raw.decode("latin-1").replace("\r\n", "\n").replace("\r", "\n")
    ends_in_newline = text.endswith("\n")
    parts = text.split("\n")
    if ends_in_newline:
        parts.pop()
    lines = []
    for i, part in enumerate(parts):
        number = i + 1
        cut = (i == len(parts) - 1) and not ends_in_newline
        rest = part
        while True:
            m = SETTLING.match(rest)
            if m:
                lines.append(Line(number, "Stabilizing CCD." + m.group(1) + (m.group(2) or ""), "settling",
                                  (len(m.group(1)), bool(m.group(2))), cut and not m.group(3)))
                rest = m.group(3)
                if not rest:
                    break
                continue
            m = BRIDGE_NOT_FOUND.match(rest)
            if m:
                lines.append(Line(number, m.group(1), "startup_failure", (m.group(1),), False))
                rest = m.group(2)
                if not rest:
                    break
                continue
            # A last line without its line end that still reads as a whole
            # text of the program counts as that text.
            kind, values = classify(rest)
            lines.append(Line(number, rest, kind, values, cut))
            break
    # A failed frame-grabber call prints its own text, then the decoded
    # status on the next line: the line before a status line names the call.
    for i in range(1, len(lines)):
        if lines[i].kind == "status" and lines[i - 1].kind == "unknown":
            lines[i - 1].kind = "status_call"
    return lines


def mode_of_file(name):
    for mode, file, family, depth in MODES:
        if name == file:
            return mode
    return None


# Lines that can come between any two lines of the procedure (another
# thread's report, a line we do not know): they take no part in its decisions.
NEUTRAL = ("unknown", "note", "status_call", "status", "status_text")


class Pass:
    def __init__(self, mode, camera_file=None, line=None):
        self.mode = mode
        self.camera_file = camera_file
        self.first_line = line
        self.geometry = None
        self.phase = "setup"
        self.operator_prompt = False
        self.sweep = []  # {code, average, line}
        self.vref = None
        self.light = []  # {kind: probe|step|lowering, level, average, line}
        self.coarse_level = 0
        self.coarse_step = 65536
        self.coarse_window = False
        self.fine_level = None
        self.fine_step = None
        self.fine_met = None
        self.settling = None
        self.iterations = []  # {iteration, a, b, difference, code, line}
        self.raised = None
        self.code = None
        self.previous = None
        self.final_code = None
        self.undone = False
        self.balance_end = None
        self.page = None  # {"number", "written": "yes"|"follows"}
        self.failure = None  # {"where", "what", "box", "line"}
        self.events = []  # {line, text, what}
        self.notes = []  # the rebuild's own remarks (departures from the rules)
        self.pending = None  # a reading whose decision waits for the next line
        self.ended = False

    # -- helpers -------------------------------------------------------
    def event(self, line, what):
        self.events.append({"line": line.number, "text": line.text, "what": what})

    def fail(self, line, where, what, box=None):
        self.failure = {"where": where, "what": what, "box": box, "line": line.number if line else None}
        self.phase = "failed"

    def light_left(self):
        written = [p["level"] for p in self.light if p["kind"] in ("probe", "step")]
        return written[-1] if written else None

    def step_name(self):
        return {
            "setup": "the set-up of the pass",
            "started": "the start of the calibration",
            "sweep": "the reference-voltage sweep",
            "coarse": "the coarse light search",
            "fine": "the fine light descent",
            "settle": "the settling",
            "settle_cut": "the settling",
            "setup_failed": "the set-up of the pass",
            "acquisition_failed": "the start of acquisition",
            "balance0": "the first balancing measurement",
            "balancing": "the gain balancing",
            "page": "the page write",
            "failed": "the end of the failed pass",
            "done": "the end of the pass",
        }[self.phase]

    # -- the steps -----------------------------------------------------
    def resolve(self, nxt):
        """Takes the decision that the last reading led to, now that the next
        line shows whether the program printed the message of that branch."""
        if self.pending is None:
            return
        kind, item = self.pending
        self.pending = None
        if kind == "probe":
            value = item["average"]
            if nxt is not None and nxt.kind == "coarse_done":
                item["decision"] = "in the window"
                self.coarse_window = True
                if not (WINDOW_LOW <= value <= WINDOW_HIGH):
                    self.notes.append("line %d: the search stopped on a reading outside 235 to 240" % nxt.number)
                return
            half = self.coarse_step // 2
            if value < WINDOW_LOW:
                self.coarse_level += half
                item["decision"] = "below the window: +%d" % half
            else:
                if value <= WINDOW_HIGH and value not in (WINDOW_LOW, WINDOW_HIGH):
                    self.notes.append("line %d: a reading in the window without the line that ends the search"
                                      % item["line"])
                self.coarse_level -= half
                item["decision"] = "above the window: -%d" % half
            self.coarse_step //= 2
        elif kind == "step":
            if nxt is not None and nxt.kind == "fine_done":
                item["decision"] = "below 240"
                self.fine_met = True
                return
            item["decision"] = "not below 240: -%d" % self.fine_step
            self.fine_level -= self.fine_step
        elif kind == "iteration":
            self.decide(item, nxt)

    def decide(self, item, nxt):
        difference = item["difference"]
        grew = abs(difference) > abs(self.previous)
        still_darker = item["a"] < item["b"] if self.raised == "A" else item["b"] < item["a"]
        if nxt is not None and nxt.kind in ("gain_bound", "iteration_bound"):
            return  # the bound's own line ends the balancing
        if nxt is not None and nxt.kind == "iteration":
            if grew or not still_darker:
                self.notes.append("line %d: the balancing went on where its rule ends it" % nxt.number)
            self.code += 1
            self.previous = difference
            item["decision"] = "raise to %03X" % self.code
            return
        if nxt is None or nxt.kind == "no_frames":
            # The transcript ends here, or the frames stopped: what the rule
            # would do next is kept, nothing more is claimed.
            if grew:
                item["decision"] = "difference grew: back to %03X" % (self.code - 1)
            elif not still_darker:
                item["decision"] = "met: keep %03X" % self.code
            else:
                item["decision"] = "raise to %03X" % (self.code + 1)
                return
            if nxt is not None:
                return
        if grew:
            self.undone = True
            self.final_code = self.code - 1
            item["decision"] = "difference grew: back to %03X" % self.final_code
            self.balance_end = "the last step made the difference larger and was undone"
        elif not still_darker:
            self.final_code = self.code
            item["decision"] = "met: keep %03X" % self.code
            self.balance_end = "tap %s reached tap %s" % (self.raised, "B" if self.raised == "A" else "A")
        else:
            self.notes.append("line %d: the balancing ended while tap %s was still darker"
                              % (item["line"], self.raised))
            self.final_code = self.code
            self.balance_end = "ended early"
        self.phase = "page"
        self.page = {"number": self.mode + 1, "written": "follows"}

    def feed(self, line):
        """One line of this pass. Returns False when the line does not belong
        to the pass's procedure (the caller shows it as it stands)."""
        k = line.kind
        if self.phase == "sweep" and len(self.sweep) == SWEEP_CODES and k not in NEUTRAL + ("vref", "no_frames"):
            # All 20 codes tried and none kept: the message box came next
            # (unless the frames had stopped by the last measurement).
            self.sweep_failed(line)
        if k not in NEUTRAL:
            self.resolve(line)
        if k == "no_frames" and self.phase in ("sweep", "coarse", "fine", "settle", "balance0", "balancing",
                                               "started"):
            self.fail(line, self.step_name(), "the camera's frames stopped for 1 s", BOX_FRAMES)
            return True
        if k == "note":
            self.event(line, NOTES[line.text])
            return True
        if k in ("status_call", "status", "status_text"):
            if k == "status_call":
                self.event(line, "a frame-grabber call failed")
                if self.phase == "setup" and line.text.startswith("CorXferStart"):
                    self.fail(line, "the start of acquisition", "the transfer did not start")
                    self.phase = "acquisition_failed"
                elif self.phase == "setup":
                    self.fail(line, "the set-up of the pass", "a frame-grabber call failed: %s" % line.text)
                    self.phase = "setup_failed"
            else:
                self.event(line, "its status" if k == "status" else "the library's text for it")
            return True
        if self.phase == "setup":
            if k == "not_acknowledged":
                self.fail(line, "the camera preset", "the camera did not acknowledge %s" % line.values[0])
                self.phase = "setup_failed"
                return True
            if k == "setup_failure":
                self.fail(line, "the set-up of the pass", SETUP_FAILURES[line.text])
                self.phase = "setup_failed"
                return True
            if k == "calibrating":
                w, h, d = (int(v) for v in line.values)
                self.geometry = {"width": w, "height": h, "depth": d}
                self.phase = "started"
                return True
            return False
        if self.phase == "started":
            if k == "prompt":
                self.operator_prompt = True
                return True
            if k == "average":
                self.phase = "sweep"
            else:
                return False
        if self.phase == "sweep":
            if k == "average":
                self.sweep.append({"code": len(self.sweep), "average": float(line.values[0]),
                                   "line": line.number})
                return True
            if k == "vref":
                code = int(line.values[0])
                if not self.sweep or code != self.sweep[-1]["code"]:
                    self.notes.append("line %d: the sweep line says code %d where the rule gives %s"
                                      % (line.number, code, self.sweep[-1]["code"] if self.sweep else "none"))
                self.vref = code
                if self.sweep and self.sweep[-1]["average"] <= DARK_THRESHOLD:
                    self.notes.append("line %d: the code was kept on a reading of 3.0 or below" % line.number)
                self.phase = "coarse"
                return True
            return False
        if self.phase == "coarse":
            if k == "coarse_done" and self.coarse_window:
                self.start_fine()
                return True
            if self.coarse_step == 0:
                self.start_fine()
            elif k == "average":
                item = {"kind": "probe", "level": self.coarse_level & 0xFFFF, "average": float(line.values[0]),
                        "line": line.number}
                self.light.append(item)
                self.pending = ("probe", item)
                return True
            else:
                return False
        if self.phase == "fine":
            if k == "fine_done" and self.fine_met:
                self.phase = "settle"
                return True
            if self.fine_level <= 0:
                self.phase = "settle"
            elif k == "average":
                item = {"kind": "step", "level": self.fine_level, "average": float(line.values[0]),
                        "line": line.number}
                self.light.append(item)
                self.pending = ("step", item)
                return True
            else:
                return False
        if self.phase == "settle":
            if k == "settling":
                dots, done = line.values
                start = [p for p in self.light if p["kind"] in ("probe", "step")]
                self.settling = {"unsettled": dots, "done": done, "line": line.number,
                                 "start": start[-1]["average"] if start else None,
                                 "settled": done and dots < SETTLING_MOST}
                self.phase = "balance0" if done else "settle_cut"
                return True
            return False
        if self.phase == "settle_cut":
            # The settling line broke off (something else was printed inside it).
            if k == "no_frames":
                self.fail(line, "the settling", "the camera's frames stopped for 1 s", BOX_FRAMES)
                return True
            return False
        if self.phase == "balance0":
            if k == "lowered":
                self.lower(line, int(line.values[0]))
                return True
            if k == "lowering_out":
                self.lower(line, None)
                self.fail(line, "the lowering of the light for a clipped tap",
                          "the light reached 0 with a tap still at the top of its range", BOX_BALANCE)
                return True
            if k == "iteration" and int(line.values[0]) == 0:
                a, b = float(line.values[1]), float(line.values[2])
                self.raised = "A" if b > a else "B"
                self.code = PRESET_GAIN + 1
                self.previous = a - b
                if max(a, b) >= CLIP_LEVEL:
                    self.notes.append("line %d: balancing started on a tap at or above 250.0" % line.number)
                self.iterations.append({"iteration": 0, "a": a, "b": b, "difference": a - b, "code": PRESET_GAIN,
                                        "line": line.number, "decision": "raise tap %s to %03X"
                                        % (self.raised, self.code)})
                self.phase = "balancing"
                return True
            return False
        if self.phase == "balancing":
            if k == "iteration":
                n = int(line.values[0])
                if n != len(self.iterations):
                    self.notes.append("line %d: iteration %d where %d comes next" % (line.number, n,
                                                                                    len(self.iterations)))
                a, b = float(line.values[1]), float(line.values[2])
                item = {"iteration": n, "a": a, "b": b, "difference": a - b, "code": self.code,
                        "line": line.number}
                self.iterations.append(item)
                self.pending = ("iteration", item)
                return True
            if k == "gain_bound":
                self.final_code = self.code
                self.balance_end = "the gain bound"
                if line.values[0] != self.raised or int(line.values[1], 16) != self.code:
                    self.notes.append("line %d: the bound names tap %s code %s where the rebuild has tap %s "
                                      "code %03X" % (line.number, line.values[0], line.values[1], self.raised,
                                                     self.code))
                self.fail(line, "the gain balancing", "tap %s's gain reached its highest code" % self.raised,
                          BOX_BALANCE)
                return True
            if k == "iteration_bound":
                self.final_code = self.code
                self.balance_end = "the iteration bound"
                self.fail(line, "the gain balancing", "the taps did not meet within %s iterations"
                          % line.values[0], BOX_BALANCE)
                return True
            return False
        if self.phase == "page":
            if k == "not_acknowledged" and line.values[0] == ":WRPG%d" % self.page["number"]:
                self.page["written"] = "not acknowledged"
                self.fail(line, "the page write", "the camera did not acknowledge page %d"
                          % self.page["number"], BOX_PAGE)
                return True
            return False
        return False

    def sweep_failed(self, line):
        if self.failure is None:
            self.fail(line, "the reference-voltage sweep", "no code lifted tap A's dark level above 3.0", BOX_VREF)
            self.failure["line"] = self.sweep[-1]["line"]
        return False

    def start_fine(self):
        # The descent starts from the level probed last, as the light
        # received it (its low 16 bits).
        self.phase = "fine"
        self.fine_level = self.light[-1]["level"] if self.light else 0
        self.fine_step = max(self.fine_level // 100, 1)

    def lower(self, line, last):
        start = self.light_left()
        step = self.fine_step or 1
        levels = []
        level = start if start is not None else 0
        while True:
            level -= step
            if level <= 0:
                break
            levels.append(level)
            if last is not None and level <= last:
                break
        if last is not None and (not levels or levels[-1] != last):
            self.notes.append("line %d: the light was lowered to %d, which steps of %d from %s do not reach"
                              % (line.number, last, step, start))
        for level in levels:
            self.light.append({"kind": "lowering", "level": level, "average": None, "line": line.number})

    def finish(self, nxt):
        """The pass is over (the next pass, the closing prompt or the end of
        the transcript follows)."""
        self.resolve(nxt)
        if self.phase == "sweep" and len(self.sweep) == SWEEP_CODES:
            self.sweep_failed(None)
        if self.page and self.page["written"] == "follows" and nxt is not None and \
                nxt.kind in ("loading", "closing", "setup_failure"):
            self.page["written"] = "yes"

    def outcome(self):
        if self.failure:
            return "failed in %s: %s" % (self.failure["where"], self.failure["what"])
        if self.page:
            if self.page["written"] == "yes":
                return "page %d written" % self.page["number"]
            return "balancing ended; the page command (no line of its own) comes next"
        return "cut in %s" % self.step_name()

    def data(self):
        return {
            "mode": self.mode,
            "cameraFile": self.camera_file,
            "firstLine": self.first_line,
            "geometry": self.geometry,
            "operatorPrompt": self.operator_prompt,
            "sweep": self.sweep,
            "vrefA": self.vref,
            "light": self.light,
            "fineStep": self.fine_step,
            "settling": self.settling,
            "balancing": {
                "raised": self.raised,
                "iterations": self.iterations,
                "finalCode": self.final_code,
                "undone": self.undone,
                "end": self.balance_end,
            },
            "page": self.page,
            "failure": self.failure,
            "events": self.events,
            "notes": self.notes,
            "outcome": self.outcome(),
        }


def rebuild(raw, name="transcript"):
    """The rebuilt run, as plain data."""
    lines = split_lines(raw)
    known = [ln for ln in lines if ln.kind != "unknown"]
    if not known:
        raise NotATranscript("no line of it is one that tapcal prints" if lines else "it is empty")
    passes = []
    run_events = []
    unknown = []
    ending = None
    current = None

    def new_pass(mode, camera_file, line):
        nonlocal current
        if current is not None:
            current.finish(line)
        current = Pass(mode, camera_file, line.number)
        passes.append(current)
        return current

    for i, line in enumerate(lines):
        k = line.kind
        if k == "loading":
            mode = mode_of_file(line.values[0])
            if mode is None:
                mode = passes[-1].mode + 1 if passes else 0
            new_pass(mode, line.values[0], line)
            continue
        if k == "setup_failure" and line.text == "Cannot open communications port":
            # The port opens before the camera files load: this is the next
            # pass's set-up.
            p = new_pass(passes[-1].mode + 1 if passes else 0, None, line)
            p.fail(line, "the set-up of the pass", SETUP_FAILURES[line.text])
            p.phase = "setup_failed"
            ending = {"how": "the program ended in the set-up of pass %d: %s" % (p.mode, SETUP_FAILURES[line.text]),
                      "line": line.number}
            continue
        if k == "startup_failure":
            run_events.append({"line": line.number, "text": line.text, "what": "start-up failure"})
            what = STARTUP_FAILURES.get(line.text, "the CAL file's bridge is not on the network")
            ending = {"how": "the program ended at start-up: %s" % what, "line": line.number}
            continue
        if k == "closing":
            if current is not None:
                current.finish(line)
            run_events.append({"line": line.number, "text": line.text, "what": "the closing prompt"})
            if current is None:
                how = "the run ended with the closing prompt before any pass (the frame grabber did not open)"
            elif current.failure:
                how = "the run ended with the closing prompt after pass %d failed in %s" % (
                    current.mode, current.failure["where"])
            elif current.page and current.mode == 3:
                how = "the run completed: four passes, then the closing prompt"
            else:
                how = "the run ended with the closing prompt after pass %d" % current.mode
            ending = {"how": how, "line": line.number}
            current = None
            continue
        if current is None:
            if k in ("status_call", "status", "status_text", "note"):
                run_events.append({"line": line.number, "text": line.text,
                                   "what": "a frame-grabber call failed" if k == "status_call" else ""})
                continue
            unknown.append({"line": line.number, "text": line.text, "where": "outside any pass"})
            continue
        if not current.feed(line):
            unknown.append({"line": line.number, "text": line.text,
                            "where": "pass %d, %s" % (current.mode, current.step_name())})
            current.event(line, "not a line of this step")
        if current.phase == "setup_failed" and ending is None:
            ending = {"how": "the program ended in the set-up of pass %d: %s" % (current.mode,
                                                                              current.failure["what"]),
                      "line": line.number}
    if current is not None:
        current.finish(None)

    last = lines[-1]
    cut = ending is None
    if ending is None:
        if current is not None:
            where = "pass %d, %s" % (current.mode, current.step_name())
            if current.failure:
                where = "pass %d, after it failed in %s (the program was still tearing the pass down " \
                        "or showing its message box)" % (current.mode, current.failure["where"])
            elif current.page:
                where = "pass %d, right after its balancing ended" % current.mode
        else:
            where = "outside any pass"
        ending = {"how": "the transcript ends mid-run: %s" % where, "line": last.number}
    if last.cut and last.kind == "unknown":
        ending["how"] += " (its last line has no line end)"

    data = {
        "transcript": name,
        "lines": len(set(ln.number for ln in lines)),
        "passes": [p.data() for p in passes],
        "runEvents": run_events,
        "unknown": unknown,
        "end": {"how": ending["how"], "line": ending["line"], "lastLine": last.text, "cut": cut},
    }
    data["modes"] = modes_summary(data)
    data["pages"] = page_rows(data)
    data["plots"] = plot_data(data)
    return data


def modes_summary(data):
    out = []
    for mode, file, family, depth in MODES:
        p = next((p for p in data["passes"] if p["mode"] == mode), None)
        out.append({"mode": mode, "cameraFile": file, "family": family, "depth": depth,
                    "outcome": p["outcome"] if p else "not run"})
    return out


def page_rows(data):
    rows = []
    for p in data["passes"]:
        b = p["balancing"]
        if not p["page"] or b["finalCode"] is None or not b["iterations"]:
            continue
        if p["page"]["written"] == "not acknowledged":
            continue  # the camera may not hold it: no page of this run
        last = b["iterations"][-1]
        a_, b_ = last["a"], last["b"]
        gain_a = b["finalCode"] if b["raised"] == "A" else PRESET_GAIN
        gain_b = b["finalCode"] if b["raised"] == "B" else PRESET_GAIN
        rows.append({"page": p["page"]["number"], "written": p["page"]["written"], "raised": b["raised"],
                     "code": b["finalCode"], "gainA": gain_a, "gainB": gain_b, "vrefA": p["vrefA"],
                     "tapA": a_, "tapB": b_, "differencePercent": 100.0 * (b_ - a_) / a_ if a_ else None})
    return rows


def plot_data(data):
    """The series that the plots draw, each point with the transcript line it
    came from."""
    plots = []
    for p in data["passes"]:
        plots.append({
            "mode": p["mode"],
            "sweep": [[s["code"], s["average"], s["line"]] for s in p["sweep"]],
            "light": [[i, s["average"], s["line"], s["kind"], s["level"]] for i, s in enumerate(p["light"])],
            "balancingA": [[s["iteration"], s["a"], s["line"]] for s in p["balancing"]["iterations"]],
            "balancingB": [[s["iteration"], s["b"], s["line"]] for s in p["balancing"]["iterations"]],
            "gainCode": [[s["iteration"], s["code"]] for s in p["balancing"]["iterations"]],
        })
    return plots


# -- the virtual instrument's state file ----------------------------------

COMMAND = re.compile(r"^:(MGA|MGB|VRA|VRB)=([0-9A-Fa-f]{3})$")
PAGE_COMMAND = re.compile(r"^:WRPG([1-4])$")


def registers_at_pages(state):
    """Replays the command log of the state file: the gain and
    reference-voltage registers at each page command. The virtual camera
    starts with both gains at 0x042 and both reference voltages at 0, and
    refuses values out of its ranges."""
    regs = {"gainA": PRESET_GAIN, "gainB": PRESET_GAIN, "vrefA": 0, "vrefB": 0}
    names = {"MGA": ("gainA", 0x3FF), "MGB": ("gainB", 0x3FF), "VRA": ("vrefA", 0xFF), "VRB": ("vrefB", 0xFF)}
    pages = {}
    for entry in state.get("log", []):
        m = COMMAND.match(entry)
        if m:
            name, top = names[m.group(1)]
            value = int(m.group(2), 16)
            if value <= top:
                regs[name] = value
            continue
        m = PAGE_COMMAND.match(entry)
        if m:
            pages[int(m.group(1))] = dict(regs)
    for number, page in state.get("pages", {}).items():
        entry = pages.setdefault(int(number), {})
        entry["tapA"] = page.get("tapA")
        entry["tapB"] = page.get("tapB")
    return pages


def add_state(data, state):
    pages = registers_at_pages(state)
    data["state"] = {str(k): v for k, v in sorted(pages.items())}
    for row in data["pages"]:
        inst = pages.get(row["page"])
        row["instrument"] = inst
        row["agrees"] = bool(inst) and all(inst.get(k) == row[k] for k in ("gainA", "gainB", "vrefA"))
        if not inst:
            # The procedure sends the page command without looking at the
            # answer, so only the instrument can tell that it never arrived.
            mode = data["modes"][row["page"] - 1]
            mode["outcome"] += "; the instrument has no page %d" % row["page"]


# -- text -------------------------------------------------------------------

def hex3(v):
    return "%03X" % v if isinstance(v, int) else "-"


def page_table_text(data):
    with_state = "state" in data
    head = "page  raised  code  vrefA    tap A    tap B   B-A %"
    if with_state:
        head += "   instrument: gainA gainB vrefA  agrees"
    out = [head]
    for r in data["pages"]:
        diff = "%+6.2f" % r["differencePercent"] if r["differencePercent"] is not None else "     -"
        line = "%4d  %6s  %4s  %5s  %7.3f  %7.3f  %s" % (r["page"], r["raised"], hex3(r["code"]),
                                                         hex3(r["vrefA"]), r["tapA"], r["tapB"], diff)
        if r["written"] != "yes":
            line += "  (page command not seen: the transcript ends here)"
        if with_state:
            inst = r.get("instrument") or {}
            line += "               %5s %5s %5s  %s" % (hex3(inst.get("gainA")), hex3(inst.get("gainB")),
                                                       hex3(inst.get("vrefA")), "yes" if r["agrees"] else "NO")
        out.append(line)
    if not data["pages"]:
        out.append("(no page written)")
    out.append("end: %s (line %d)" % (data["end"]["how"], data["end"]["line"]))
    return "\n".join(out) + "\n"


# -- the HTML page ------------------------------------------------------------

def png_data_uri(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=80)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def draw_plots(p, plot):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({"font.size": 7, "axes.titlesize": 8, "axes.labelsize": 7})
    images = {}
    size = (3.6, 2.6)

    fig, ax = plt.subplots(figsize=size)
    if plot["sweep"]:
        ax.plot([s[0] for s in plot["sweep"]], [s[1] for s in plot["sweep"]], "o-", color="#1f5fa8", ms=4)
    ax.axhline(DARK_THRESHOLD, color="#c0392b", ls="--", lw=1, label="3.0")
    if p["vrefA"] is not None:
        ax.axvline(p["vrefA"], color="#27ae60", lw=1, label="kept: %d" % p["vrefA"])
    ax.set_xlim(-0.5, SWEEP_CODES - 0.5)
    ax.set_xlabel("reference-voltage code")
    ax.set_ylabel("tap A dark level")
    ax.set_title("Sweep")
    ax.legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    images["sweep"] = png_data_uri(fig)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=size)
    ax.axhspan(WINDOW_LOW, WINDOW_HIGH, color="#f1c40f", alpha=0.35, label="235 to 240")
    styles = {"probe": ("o", "#1f5fa8", "search"), "step": ("s", "#8e44ad", "descent"),
              "lowering": ("v", "#c0392b", "lowering (not printed)")}
    for kind, (marker, colour, label) in styles.items():
        pts = [s for s in plot["light"] if s[3] == kind]
        if not pts:
            continue
        ys = [s[1] if s[1] is not None else CLIP_LEVEL for s in pts]
        ax.plot([s[0] for s in pts], ys, marker, color=colour, ms=4, label=label,
                fillstyle="none" if kind == "lowering" else "full")
        for s, y in zip(pts, ys):
            ax.annotate(str(s[4]), (s[0], y), fontsize=5, rotation=60, xytext=(2, 3),
                        textcoords="offset points")
    ax.set_xlabel("probe / step")
    ax.set_ylabel("tap A")
    ax.set_title("Light")
    ax.legend(fontsize=6, loc="lower right")
    fig.tight_layout()
    images["light"] = png_data_uri(fig)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=size)
    s = p["settling"]
    if s:
        n = s["unsettled"]
        ax.bar(range(1, n + 1), [1] * n, color="#e67e22", label="moved by 0.5 or more")
        if s["settled"]:
            ax.bar([n + 1], [1], color="#27ae60", label="settled (moved < 0.5)")
        if s["start"] is not None:
            ax.text(0.3, 1.3, "from tap A %.2f (last light reading)" % s["start"], fontsize=7)
        ax.set_xlim(0, SETTLING_MOST + 1)
        ax.set_ylim(0, 1.6)
        ax.set_yticks([])
        ax.set_title("Settling: %d unsettled%s" % (n, "" if s["done"] else " (cut)"))
        ax.legend(fontsize=6, loc="upper right")
    else:
        ax.set_title("Settling: not reached")
    ax.set_xlabel("settling measurement")
    fig.tight_layout()
    images["settling"] = png_data_uri(fig)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=size)
    if plot["balancingA"]:
        ax.plot([s[0] for s in plot["balancingA"]], [s[1] for s in plot["balancingA"]], "o-", ms=3,
                color="#1f5fa8", label="tap A")
        ax.plot([s[0] for s in plot["balancingB"]], [s[1] for s in plot["balancingB"]], "s-", ms=3,
                color="#e67e22", label="tap B")
        ax2 = ax.twinx()
        ax2.step([s[0] for s in plot["gainCode"]], [s[1] for s in plot["gainCode"]], where="post",
                 color="#7f8c8d", lw=1)
        b = p["balancing"]
        if b["finalCode"] is not None:
            ax2.plot([plot["gainCode"][-1][0]], [b["finalCode"]], "X" if b["undone"] else "D",
                     color="#c0392b", ms=6)
        ax2.set_ylabel("tap %s gain code" % (b["raised"] or "?"), fontsize=8)
        ax2.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
        ax2.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: "%03X" % int(round(v))))
        ax.legend(fontsize=6, loc="lower right")
    ax.set_xlabel("iteration")
    ax.set_ylabel("intensity")
    ax.set_title("Balancing")
    fig.tight_layout()
    images["balancing"] = png_data_uri(fig)
    plt.close(fig)
    return images


STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fff; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; border-bottom: 1px solid #ccc; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.6em 0; } td, th { border: 1px solid #bbb; padding: 2px 8px; }
th { background: #eee; } .plots img { margin: 4px; border: 1px solid #ddd; }
.fail { color: #b00; font-weight: bold; } .ok { color: #070; } .mono { font-family: monospace; }
.shot { height: 208px; border: 1px solid #999; } .note { color: #a60; }
"""


def esc(text):
    return html.escape(str(text))


def render_html(data, shots=None, when=None):
    out = ['<!DOCTYPE html><html><head><meta charset="utf-8">',
           '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src data:; '
           'style-src \'unsafe-inline\'">',
           "<title>tapcal calibration report: %s</title><style>%s</style></head><body>" % (
               esc(data["transcript"]), STYLE)]
    out.append("<h1>Calibration report</h1>")
    out.append("<p>Transcript <span class=mono>%s</span>, %d lines%s.</p>" % (
        esc(data["transcript"]), data["lines"], ", " + esc(when) if when else ""))
    out.append("<p><b>%s</b> (line %d).</p>" % (esc(data["end"]["how"]), data["end"]["line"]))
    out.append("<table><tr><th>mode</th><th>camera file</th><th>depth</th><th>outcome</th></tr>")
    for m in data["modes"]:
        cls = "ok" if m["outcome"].startswith("page") else "fail" if m["outcome"].startswith("failed") else ""
        out.append("<tr><td>%d</td><td class=mono>%s</td><td>%d-bit</td><td class='%s'>%s</td></tr>" % (
            m["mode"], esc(m["cameraFile"]), m["depth"], cls, esc(m["outcome"])))
    out.append("</table>")
    for e in data["runEvents"]:
        out.append("<p class=mono>line %d: %s</p>" % (e["line"], esc(e["text"])))

    for p, plot in zip(data["passes"], data["plots"]):
        out.append("<h2>Pass %d</h2>" % p["mode"])
        g = p["geometry"]
        out.append("<p>Camera file <span class=mono>%s</span>; %s. %s</p>" % (
            esc(p["cameraFile"] or "(not loaded)"),
            "%d x %d, %d-bit" % (g["width"], g["height"], g["depth"]) if g else "no geometry printed",
            "The operator set the light first." if p["operatorPrompt"] else ""))
        facts = []
        if p["vrefA"] is not None:
            facts.append("tap A reference voltage code %03X (%d)" % (p["vrefA"], p["vrefA"]))
        lit = [s for s in p["light"] if s["kind"] in ("probe", "step")]
        if lit:
            facts.append("light %d after %d probes and %d descent steps (step %s)" % (
                lit[-1]["level"], sum(1 for s in lit if s["kind"] == "probe"),
                sum(1 for s in lit if s["kind"] == "step"), p["fineStep"]))
        low = [s for s in p["light"] if s["kind"] == "lowering"]
        if low:
            facts.append("a clipped tap: light lowered %d times to %d" % (len(low), low[-1]["level"]))
        b = p["balancing"]
        if b["finalCode"] is not None:
            facts.append("tap %s gain %03X after %d iterations%s" % (
                b["raised"], b["finalCode"], len(b["iterations"]), ", last step undone" if b["undone"] else ""))
        if facts:
            out.append("<p>%s.</p>" % esc("; ".join(facts)))
        cls = "fail" if p["failure"] else "ok" if p["page"] else ""
        out.append("<p class='%s'>%s</p>" % (cls, esc(p["outcome"])))
        if p["failure"] and p["failure"]["box"]:
            out.append("<p>Message box: <b>%s</b></p>" % esc(p["failure"]["box"]))
        images = draw_plots(p, plot)
        out.append("<div class=plots>")
        for key in ("sweep", "light", "settling", "balancing"):
            out.append('<img alt="%s of pass %d" src="%s">' % (key, p["mode"], images[key]))
        shot = os.path.join(shots, "pass-%d.png" % p["mode"]) if shots else None
        if shot and os.path.exists(shot):
            with open(shot, "rb") as f:
                uri = "data:image/png;base64," + base64.b64encode(f.read()).decode("ascii")
            out.append('<img class=shot alt="live view of pass %d" title="live view" src="%s">' % (p["mode"], uri))
        out.append("</div>")
        for n in p["notes"]:
            out.append("<p class=note>%s</p>" % esc(n))
        if p["events"]:
            out.append("<ul>")
            for e in p["events"]:
                out.append("<li class=mono>line %d: %s%s</li>" % (e["line"], esc(e["text"]),
                                                                 " (" + esc(e["what"]) + ")" if e["what"] else ""))
            out.append("</ul>")

    if data["unknown"]:
        out.append("<h2>Lines not recognised</h2><table><tr><th>line</th><th>text</th><th>where</th></tr>")
        for u in data["unknown"]:
            out.append("<tr><td>%d</td><td class=mono>%s</td><td>%s</td></tr>" % (u["line"], esc(u["text"]),
                                                                                 esc(u["where"])))
        out.append("</table>")

    out.append("<h2>Pages written</h2>")
    with_state = "state" in data
    out.append("<table><tr><th>page</th><th>raised tap</th><th>final code</th><th>tap A vref</th>"
               "<th>last tap A</th><th>last tap B</th><th>B&minus;A %</th>")
    if with_state:
        out.append("<th>instrument gain A / B</th><th>instrument vref A</th><th>instrument tap A / B</th>"
                   "<th>agrees</th>")
    out.append("</tr>")
    for r in data["pages"]:
        out.append("<tr><td>%d%s</td><td>%s</td><td>%s</td><td>%s</td><td>%.3f</td><td>%.3f</td><td>%s</td>" % (
            r["page"], "" if r["written"] == "yes" else " (not seen)", r["raised"], hex3(r["code"]),
            hex3(r["vrefA"]), r["tapA"], r["tapB"],
            "%+.2f" % r["differencePercent"] if r["differencePercent"] is not None else "-"))
        if with_state:
            inst = r.get("instrument") or {}
            taps = ("%.3f / %.3f" % (inst["tapA"], inst["tapB"])) if inst.get("tapA") is not None else "-"
            out.append("<td>%s / %s</td><td>%s</td><td>%s</td><td class='%s'>%s</td>" % (
                hex3(inst.get("gainA")), hex3(inst.get("gainB")), hex3(inst.get("vrefA")), taps,
                "ok" if r["agrees"] else "fail", "yes" if r["agrees"] else "no"))
        out.append("</tr>")
    out.append("</table>")
    if not data["pages"]:
        out.append("<p>No page written.</p>")
    out.append("</body></html>\n")
    return "\n".join(out)


def report(path, state_path=None, shots=None):
    with open(path, "rb") as f:
        raw = f.read()
    data = rebuild(raw, os.path.basename(path))
    if state_path:
        with open(state_path) as f:
            add_state(data, json.load(f))
    when = datetime.datetime.fromtimestamp(os.path.getmtime(path)).strftime("%Y-%m-%d %H:%M:%S")
    data["time"] = when
    return data, when
