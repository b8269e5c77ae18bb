"""Replaying the calibration's rules over the printed lines.

The console prints readings; the codes and light levels behind them follow
from the procedure's rules: the reference-voltage code is the number of the
sweep line, the light levels come from the bisection and the descent, the
gain code from the balancing's decisions. Each decision is taken the way the
program took it, on the unrounded value: where the program printed a message
for a branch, its presence decides; where only the printed digits are left
and they cannot decide, both answers are kept.
"""

from .model import (Decision, Failure, FailureKind, Iteration, LightPoint, Note, NoteKind, PageState, Pass, Run,
                    RunEnd, Settling, Stage, SweepPoint, Transcript, Unknown)
from .read import CAMERA_FILES, Kind, NotATranscript, to_float, with_next

PRESET_GAIN = 0x042
SWEEP_CODES = 20
DARK_THRESHOLD = 3.0
WINDOW_LOW, WINDOW_HIGH = 235.0, 240.0
SETTLING_MOST = 10
# The highest reading the balancing may start from without the light having
# been lowered first (the program lowers it from 248.0 or from 250.0).
CLIPPED = 250.0
# %.4f and %10.3f round to half a unit of their last digit.
HALF4 = 0.00005
HALF3 = 0.0005
MAX_UNKNOWN = 30


NEUTRAL = (Kind.UNKNOWN, Kind.NOTE, Kind.STATUS_CALL, Kind.STATUS, Kind.STATUS_TEXT, Kind.BLANK)
MEASURING = (Stage.START, Stage.SWEEP, Stage.SEARCH, Stage.DESCENT, Stage.SETTLING, Stage.LOWERING,
             Stage.BALANCING)


def thousandths(value):
    """A reading printed with three decimals, as an integer."""
    return int(round(value * 1000)) if value == value else 0


def damaged_measurement(text):
    """A line where the program prints a measurement, cut or garbled."""
    if text.startswith(("Average", "Iteration")):
        return True
    return len(text) >= 3 and ("Average = ".startswith(text) or "Iteration ".startswith(text))


class PassRebuild:
    """One pass, fed line by line. A reading's decision waits for the next
    line of the procedure, which shows whether the program printed the
    message of that branch."""

    def __init__(self, mode, camera_file, line):
        self.p = Pass(mode, camera_file, line)
        self.pending = None
        self.level = 0
        self.search_step = 65536
        self.fine_level = None
        self.previous = None
        self.codes_lost = False  # a damaged balancing line: the gain codes after it are not known

    # -- helpers --------------------------------------------------------
    def stage(self, stage):
        self.p.stage = stage
        if stage not in self.p.reached and stage in MEASURING[1:]:
            self.p.reached.append(stage)

    def note(self, line, kind, *values):
        self.p.notes.append(Note(line, kind, values))

    def fail(self, line, kind, stage=None):
        if self.p.failure is None:
            stage = stage or self.p.stage
            if stage is Stage.LOWERING and not any(pt.stage is Stage.LOWERING for pt in self.p.light):
                stage = Stage.BALANCING  # the first balancing reading
            self.p.failure = Failure(kind, stage, line.number if line else None,
                                     line.text if line else None)

    @property
    def uncertain(self):
        return self.p.uncertain_from is not None

    def light_left(self):
        taken = [pt.level for pt in self.p.light if pt.taken and pt.stage in (Stage.SEARCH, Stage.DESCENT)]
        return taken[-1] if taken else 0

    # -- decisions ------------------------------------------------------
    def resolve(self, nxt):
        if self.pending is None:
            return
        what, item = self.pending
        self.pending = None
        k = nxt.kind if nxt is not None else None
        if what == "sweep":
            self.resolve_sweep(item, nxt)
        elif what == "probe":
            self.resolve_probe(item, nxt)
        elif what == "step":
            self.resolve_step(item, nxt)
        elif what == "iteration":
            self.resolve_iteration(item, nxt, k)

    def resolve_sweep(self, item, nxt):
        if nxt is None:
            return
        if nxt.kind is Kind.VREF:
            item.decision = Decision.KEPT
            if item.value is not None and item.value < DARK_THRESHOLD - HALF4:
                self.note(nxt.number, NoteKind.KEPT_AT_OR_BELOW_3)
        else:
            item.decision = Decision.NEXT_CODE

    def resolve_probe(self, item, nxt):
        if nxt is None:
            item.decision = Decision.UNDECIDED
            return
        if nxt.kind is Kind.COARSE_DONE:
            item.decision = Decision.IN_WINDOW
            v = item.value
            if v is not None and not (WINDOW_LOW - HALF4 <= v <= WINDOW_HIGH + HALF4):
                self.note(nxt.number, NoteKind.SEARCH_STOPPED_OUTSIDE)
            self.start_descent()
            return
        # No message: the reading was outside 235 to 240. A printed 235.0000
        # was just below 235.0 and 240.0000 just above 240.0.
        v = item.value
        half = self.search_step // 2
        if v is None or self.uncertain:
            item.decision = Decision.UNDECIDED
            return
        if v <= WINDOW_LOW:
            item.decision = Decision.BELOW
            self.level += half
        else:
            if v < WINDOW_HIGH:
                self.note(item.line, NoteKind.WINDOW_WITHOUT_MESSAGE)
            item.decision = Decision.ABOVE
            self.level -= half
        self.search_step //= 2
        if self.search_step == 0:
            self.start_descent()

    def start_descent(self):
        # The descent starts from the level probed last, as the light
        # received it (its low 16 bits).
        probes = [pt for pt in self.p.light if pt.stage is Stage.SEARCH]
        self.fine_level = probes[-1].level if probes else 0
        if self.fine_level is None:
            self.p.fine_step = None
        else:
            self.p.fine_step = max(self.fine_level // 100, 1)
        self.stage(Stage.DESCENT)
        if self.fine_level is not None and self.fine_level <= 0:
            self.p.stage = Stage.SETTLING

    def resolve_step(self, item, nxt):
        if nxt is None:
            item.decision = Decision.UNDECIDED
            return
        if nxt.kind is Kind.FINE_DONE:
            item.decision = Decision.BELOW_240
            if item.value is not None and item.value >= WINDOW_HIGH + HALF4:
                self.note(nxt.number, NoteKind.DESCENT_MET_AT_240)
            self.p.stage = Stage.SETTLING
            return
        item.decision = Decision.NOT_BELOW_240
        if item.value is not None and item.value < WINDOW_HIGH - HALF4:
            self.note(item.line, NoteKind.DESCENT_NOT_MET_BELOW)
        if self.fine_level is not None and not self.uncertain:
            self.fine_level -= self.p.fine_step
            if self.fine_level <= 0:
                self.p.stage = Stage.SETTLING

    def raised_darker(self, item):
        """Whether the raised tap read darker: True, False or None (printed
        equal, or not known which tap is raised)."""
        raised = self.p.balancing.raised
        a, b = thousandths(item.a), thousandths(item.b)
        if len(raised) != 1 or a == b:
            return None
        return a < b if raised == ("A",) else b < a

    def grew(self, item):
        """Whether the difference grew in magnitude (equal does not count):
        True, False or None. Each printed difference may be off by up to a
        thousandth, so magnitudes within a thousandth of each other cannot
        be told apart."""
        now = abs(thousandths(item.a) - thousandths(item.b))
        before = abs(self.previous)
        if now - before >= 2:
            return True
        if before - now >= 2:
            return False
        return None

    def resolve_iteration(self, item, nxt, k):
        b = self.p.balancing
        grew, darker = self.grew(item), self.raised_darker(item)
        code = item.code
        if k is Kind.ITERATION or k is Kind.NO_FRAMES:
            # The next measurement came (or was due): a step was sent.
            if grew is True or darker is False:
                self.note(nxt.number, NoteKind.BALANCING_WENT_ON)
            self.step(item)
            return
        if k in (Kind.GAIN_BOUND, Kind.ITERATION_BOUND):
            item.decision = Decision.BOUND
            b.kept = (code,) if code is not None else ()
            b.kept_readings = (item.number,)
            return
        if k is Kind.NOT_ACKNOWLEDGED and code is not None and nxt.values[0][:5] in (":MGA=", ":MGB="):
            sent = int(nxt.values[0][5:], 16) if all(c in "0123456789ABCDEF" for c in nxt.values[0][5:]) else None
            if sent == code + 1:
                self.step(item)
                return
            if sent == code - 1:
                self.end_balancing(item, Decision.UNDO)
                return
        if k is Kind.NOT_BALANCED_AT_KEPT:
            a, bb = (float(v) for v in nxt.values)
            if (a, bb) == (item.a, item.b) and grew is not True:
                self.end_balancing(item, Decision.KEEP)
                return
            if len(b.iterations) >= 2 and (a, bb) == (b.iterations[-2].a, b.iterations[-2].b) and grew is not False:
                self.end_balancing(item, Decision.UNDO)
                return
        if nxt is None and not (grew is True or darker is False):
            # The transcript ends here, and the rule may still go on.
            item.decision = Decision.UNDECIDED
            return
        # The balancing ended here.
        if grew is True:
            decision = Decision.UNDO
        elif grew is False:
            if darker is True:
                self.note(item.line, NoteKind.BALANCING_ENDED_DARKER)
            decision = Decision.KEEP
        elif darker is True:
            decision = Decision.UNDO  # it ended while still darker: the difference grew
        else:
            decision = Decision.UNDO_OR_KEEP
        self.end_balancing(item, decision)

    def step(self, item):
        item.decision = Decision.STEP
        if item.code is not None:
            self.send_gain(item.code + 1)
        self.previous = thousandths(item.a) - thousandths(item.b)

    def end_balancing(self, item, decision):
        b = self.p.balancing
        item.decision = decision
        code = item.code
        n = item.number
        if code is None:
            b.kept, b.kept_readings = (), ()
        elif decision is Decision.KEEP:
            b.kept, b.kept_readings = (code,), (n,)
        elif decision is Decision.UNDO:
            b.kept, b.kept_readings = (code - 1,), (n - 1,)
            self.send_gain(code - 1)
        else:
            b.kept, b.kept_readings = (code - 1, code), (n - 1, n)
            self.send_gain(code - 1, maybe=True)
        self.p.stage = Stage.PAGE

    def send_gain(self, code, maybe=False):
        """A gain command as the camera received it: ":MG?=" when either tap
        may be the raised one, and a leading "?" when the printed digits
        cannot tell whether it was sent (the undo of a tie)."""
        raised = self.p.balancing.raised
        tap = raised[0] if len(raised) == 1 else "?"
        self.p.commands.append("%s:MG%s=%03X" % ("?" if maybe else "", tap, code))

    # -- the lines ------------------------------------------------------
    def feed(self, line):
        """One line of this pass. Returns False when the line does not belong
        to the pass's procedure."""
        k = line.kind
        p = self.p
        if k not in NEUTRAL:
            self.resolve(line)
            if p.stage is Stage.SWEEP and len(p.sweep) == SWEEP_CODES and k not in (Kind.VREF, Kind.NO_FRAMES) \
                    and p.vref is None:
                # All 20 codes tried and none kept: the message box came next.
                self.fail(None, FailureKind.EXCESS_VREF)
                p.failure.line = p.sweep[-1].line
                p.stage = Stage.DONE
        if k is Kind.NOTE:
            p.events.append((line.number, line.text))
            return True
        if k in (Kind.STATUS_CALL, Kind.STATUS, Kind.STATUS_TEXT):
            p.events.append((line.number, line.text))
            if k is Kind.STATUS_CALL and p.stage is Stage.SETUP:
                if line.text.startswith("CorXferStart"):
                    self.fail(line, FailureKind.ACQUISITION_START)
                else:
                    self.fail(line, FailureKind.SETUP)
                p.stage = Stage.DONE
            return True
        if k is Kind.UNKNOWN and p.stage in MEASURING and p.failure is None and damaged_measurement(line.text):
            self.damaged(line)
            return False
        if p.failure is not None or p.stage is Stage.DONE:
            return False
        if k is Kind.NO_FRAMES and p.stage in MEASURING:
            self.frames_stopped(line)
            self.fail(line, FailureKind.NO_FRAMES)
            return True
        handler = getattr(self, "on_" + p.stage.name.lower())
        return handler(line)

    def frames_stopped(self, line):
        """The change before the measurement that found no frames was made:
        the next code, or the next light level."""
        p = self.p
        if p.stage in (Stage.START, Stage.SWEEP) and p.vref is None and len(p.sweep) < SWEEP_CODES:
            p.commands.append(":VRA=%03X" % len(p.sweep))
        elif p.stage is Stage.SEARCH:
            p.light.append(LightPoint(line.number, Stage.SEARCH, None if self.uncertain else self.level & 0xFFFF,
                                      None))
        elif p.stage is Stage.DESCENT and self.fine_level is not None and self.fine_level > 0:
            p.light.append(LightPoint(line.number, Stage.DESCENT, None if self.uncertain else self.fine_level,
                                      None))

    def damaged(self, line):
        p = self.p
        if p.stage in (Stage.START, Stage.SWEEP):
            # Every sweep line is one code: the count goes on, and the
            # "Setting Vref" line names the code kept.
            self.stage(Stage.SWEEP)
            point = SweepPoint(line.number, len(p.sweep), None)
            p.sweep.append(point)
            p.commands.append(":VRA=%03X" % point.code)
            self.pending = ("sweep", point)
            return
        if p.uncertain_from is None:
            p.uncertain_from = line.number
            self.note(line.number, NoteKind.DAMAGED)
        if p.stage is Stage.BALANCING:
            self.codes_lost = True
        if p.stage in (Stage.SEARCH, Stage.DESCENT):
            p.light.append(LightPoint(line.number, p.stage, None, None))

    def on_setup(self, line):
        k, p = line.kind, self.p
        if k is Kind.NOT_ACKNOWLEDGED:
            self.fail(line, FailureKind.PRESET_NOT_ACKNOWLEDGED)
            p.stage = Stage.DONE
            return True
        if k is Kind.SETUP_FAILURE:
            self.fail(line, FailureKind.SETUP)
            p.stage = Stage.DONE
            return True
        if k is Kind.CALIBRATING:
            p.geometry = tuple(int(v) for v in line.values)
            p.stage = Stage.START
            return True
        return False

    def on_start(self, line):
        k, p = line.kind, self.p
        if k is Kind.PROMPT:
            p.operator_prompt = True
            return True
        if k is Kind.IMAGE_TOO_SMALL:
            self.fail(line, FailureKind.IMAGE_TOO_SMALL)
            return True
        if k is Kind.LIGHT_NOT_TAKEN:
            self.fail(line, FailureKind.LIGHT_NOT_ANSWERING)
            return True
        if k in (Kind.AVERAGE, Kind.NOT_ACKNOWLEDGED):
            self.stage(Stage.SWEEP)
            return self.on_sweep(line)
        return False

    def on_sweep(self, line):
        k, p = line.kind, self.p
        if k is Kind.AVERAGE:
            if len(p.sweep) >= SWEEP_CODES:
                return False
            point = SweepPoint(line.number, len(p.sweep), to_float(line.values[0]))
            p.sweep.append(point)
            p.commands.append(":VRA=%03X" % point.code)
            self.pending = ("sweep", point)
            return True
        if k is Kind.NOT_ACKNOWLEDGED:
            p.commands.append(line.values[0])
            self.fail(line, FailureKind.CAMERA_NOT_ANSWERING)
            return True
        if k is Kind.VREF:
            code = int(line.values[0])
            expected = p.sweep[-1].code if p.sweep else None
            if code != expected:
                self.note(line.number, NoteKind.VREF_DISAGREES, code, expected)
            p.vref = code
            self.stage(Stage.SEARCH)
            return True
        return False

    def on_search(self, line):
        k, p = line.kind, self.p
        if k is Kind.AVERAGE:
            level = None if self.uncertain else self.level & 0xFFFF
            point = LightPoint(line.number, Stage.SEARCH, level, to_float(line.values[0]))
            p.light.append(point)
            self.pending = ("probe", point)
            return True
        if k is Kind.LIGHT_NOT_TAKEN:
            return self.light_not_taken(line, Stage.SEARCH, None if self.uncertain else self.level & 0xFFFF)
        if self.uncertain:
            return self.uncertain_line(line)
        return False

    def on_descent(self, line):
        k, p = line.kind, self.p
        if k is Kind.COARSE_DONE and p.light and p.light[-1].decision is Decision.IN_WINDOW:
            return True
        if k is Kind.AVERAGE:
            point = LightPoint(line.number, Stage.DESCENT, None if self.uncertain else self.fine_level,
                               to_float(line.values[0]))
            p.light.append(point)
            self.pending = ("step", point)
            return True
        if k is Kind.LIGHT_NOT_TAKEN:
            return self.light_not_taken(line, Stage.DESCENT, None if self.uncertain else self.fine_level)
        if self.uncertain:
            return self.uncertain_line(line)
        return False

    def uncertain_line(self, line):
        """After a damaged measurement the counts are lost: only the
        messages say which step the pass is in."""
        k, p = line.kind, self.p
        if k is Kind.COARSE_DONE:
            self.stage(Stage.DESCENT)
            return True
        if k is Kind.FINE_DONE:
            p.stage = Stage.SETTLING
            return True
        if k is Kind.SETTLING:
            p.stage = Stage.SETTLING
            return self.on_settling(line)
        if k in (Kind.ITERATION, Kind.LOWERED, Kind.LOWERING_OUT):
            p.stage = Stage.LOWERING
            return self.on_lowering(line)
        return False

    def light_not_taken(self, line, stage, level):
        p = self.p
        words = line.values[1]
        if words.startswith("level ") and level is not None:
            printed = words[6:]
            if printed != str(level):
                self.note(line.number, NoteKind.LEVEL_NOT_TAKEN_DISAGREES, printed, level)
        p.light.append(LightPoint(line.number, stage, level, None, taken=False))
        self.fail(line, FailureKind.LIGHT_NOT_ANSWERING, stage)
        return True

    def on_settling(self, line):
        k, p = line.kind, self.p
        if k is Kind.FINE_DONE and p.light and p.light[-1].decision is Decision.BELOW_240:
            return True
        if k is Kind.COARSE_DONE and p.light and p.light[-1].decision is Decision.IN_WINDOW:
            return True  # a descent from level 0 writes nothing
        if k is Kind.SETTLING:
            dots, done = line.values
            readings = [pt.value for pt in p.light if pt.value is not None]
            start = readings[-1] if readings else None
            p.settling = Settling(line.number, dots, done, start)
            self.stage(Stage.SETTLING)
            # The next stage (a lowering, or the first balancing reading) is
            # known from its line.
            p.stage = Stage.LOWERING if done else Stage.SETTLING
            return True
        if self.uncertain and k in (Kind.ITERATION, Kind.LOWERED, Kind.LOWERING_OUT):
            p.stage = Stage.LOWERING
            return self.on_lowering(line)
        return False

    def lowering_levels(self, last):
        """The levels the lowering wrote, in the descent's steps, down to
        `last` (or down to the last one above 0)."""
        start, step = self.light_left(), self.p.fine_step or 1
        levels, level = [], start
        while True:
            level -= step
            if level <= 0:
                break
            levels.append(level)
            if last is not None and level <= last:
                break
        return start, step, levels

    def on_lowering(self, line):
        """After the settling: the light goes down first when a tap sat at
        the top of its range (no reading is printed for those levels), then
        iteration 0."""
        k, p = line.kind, self.p
        if k in (Kind.LOWERED, Kind.LOWERING_OUT, Kind.LIGHT_NOT_TAKEN):
            self.stage(Stage.LOWERING)
            if k is Kind.LIGHT_NOT_TAKEN:
                words = line.values[1]
                last = int(words[6:]) if words.startswith("level ") and words[6:].isdigit() else None
            else:
                last = int(line.values[0]) if k is Kind.LOWERED else None
            if self.uncertain:
                levels = [last] if last is not None else []
            else:
                start, step, levels = self.lowering_levels(last)
                if last is not None and (not levels or levels[-1] != last):
                    self.note(line.number, NoteKind.LOWERED_OFF_STEPS, last, step, start)
            for level in levels:
                taken = not (k is Kind.LIGHT_NOT_TAKEN and level == last)
                p.light.append(LightPoint(line.number if level == last or k is Kind.LOWERING_OUT else None,
                                          Stage.LOWERING, level, None, taken=taken))
            if k is Kind.LOWERING_OUT:
                self.fail(line, FailureKind.LOWERING_RAN_OUT)
            elif k is Kind.LIGHT_NOT_TAKEN:
                self.fail(line, FailureKind.LIGHT_NOT_ANSWERING)
            return True
        if k is Kind.ITERATION and int(line.values[0]) == 0:
            a, b = to_float(line.values[1]), to_float(line.values[2])
            bal = p.balancing
            # Equal readings raise tap B; printed equal, the digits cannot
            # tell (239.000 may be 238.9996 beside 239.0004).
            if thousandths(b) > thousandths(a):
                bal.raised = ("A",)
            elif thousandths(a) > thousandths(b):
                bal.raised = ("B",)
            else:
                bal.raised = ("A", "B")
            if max(a, b) >= CLIPPED and not any(pt.stage is Stage.LOWERING for pt in p.light):
                self.note(line.number, NoteKind.CLIPPED_START)
            item = Iteration(line.number, 0, a, b, PRESET_GAIN, Decision.STEP)
            bal.iterations.append(item)
            self.previous = thousandths(a) - thousandths(b)
            self.send_gain(PRESET_GAIN + 1)
            self.stage(Stage.BALANCING)
            return True
        return False

    def on_balancing(self, line):
        k, p = line.kind, self.p
        bal = p.balancing
        if k is Kind.ITERATION:
            n = int(line.values[0])
            if n != len(bal.iterations):
                self.note(line.number, NoteKind.ITERATION_NUMBER, n, len(bal.iterations))
            last = bal.iterations[-1]
            code = last.code + 1 if last.code is not None and not self.codes_lost else None
            item = Iteration(line.number, n, to_float(line.values[1]), to_float(line.values[2]), code)
            bal.iterations.append(item)
            self.pending = ("iteration", item)
            return True
        if k in (Kind.GAIN_BOUND, Kind.ITERATION_BOUND):
            if k is Kind.GAIN_BOUND:
                code = bal.iterations[-1].code
                if (line.values[0],) != bal.raised or code is None or int(line.values[1], 16) != code:
                    self.note(line.number, NoteKind.BOUND_DISAGREES, line.values[0], line.values[1])
                self.fail(line, FailureKind.GAIN_BOUND)
            else:
                self.fail(line, FailureKind.ITERATION_BOUND)
            return True
        if k is Kind.NOT_ACKNOWLEDGED:
            if not p.commands or p.commands[-1] != line.values[0]:
                p.commands.append(line.values[0])
            self.fail(line, FailureKind.CAMERA_NOT_ANSWERING)
            return True
        if k is Kind.NOT_BALANCED_AT_KEPT:
            return self.on_page(line)
        return False

    def on_page(self, line):
        k, p = line.kind, self.p
        if k is Kind.NOT_ACKNOWLEDGED and line.values[0] == ":WRPG%d" % (p.mode + 1):
            p.commands.append(line.values[0])
            self.fail(line, FailureKind.PAGE_NOT_ACKNOWLEDGED)
            return True
        if k is Kind.NOT_ACKNOWLEDGED:
            # The undo of the last step, not acknowledged.
            self.fail(line, FailureKind.CAMERA_NOT_ANSWERING, Stage.BALANCING)
            return True
        if k is Kind.NOT_BALANCED_AT_KEPT:
            self.fail(line, FailureKind.NOT_BALANCED_AT_KEPT, Stage.BALANCING)
            return True
        return False

    def on_done(self, line):
        return False

    def finish(self, nxt):
        """The pass is over: the next pass, the closing prompt or the end of
        the file follows."""
        p = self.p
        self.resolve(nxt)
        if p.stage is Stage.SWEEP and len(p.sweep) == SWEEP_CODES and p.vref is None and p.failure is None \
                and (nxt is None or nxt.kind is not Kind.NO_FRAMES):
            if nxt is not None:
                self.fail(None, FailureKind.EXCESS_VREF)
                p.failure.line = p.sweep[-1].line
        if p.stage is Stage.PAGE and p.failure is None:
            if nxt is not None and nxt.kind in (Kind.LOADING, Kind.CLOSING, Kind.SETUP_FAILURE):
                p.page = PageState.WRITTEN
                p.commands.append(":WRPG%d" % (p.mode + 1))
            else:
                p.page = PageState.NOT_SEEN
        return p


class RunRebuild:
    def __init__(self, number, first_line):
        self.run = Run(number, first_line)
        self.current = None
        self.unknown = {}

    def add_unknown(self, line, stage):
        u = self.unknown.get(line.text)
        if u is not None:
            u.count += 1
            return
        if len(self.unknown) >= MAX_UNKNOWN:
            self.run.unknown_more += 1
            return
        u = Unknown(line.text, line.number, 1, stage)
        self.unknown[line.text] = u
        self.run.unknown.append(u)

    def new_pass(self, mode, camera_file, line):
        self.end_pass(line)
        self.current = PassRebuild(mode, camera_file, line.number)
        self.current.p.index = len(self.run.passes)
        self.run.passes.append(self.current.p)
        return self.current

    def end_pass(self, nxt):
        if self.current is not None:
            self.current.finish(nxt)
            self.current = None

    def next_mode(self):
        return self.run.passes[-1].mode + 1 if self.run.passes else 0

    def feed(self, line):
        run, k = self.run, line.kind
        run.last_line, run.last_text, run.cut_last_line = line.number, line.text, line.cut
        if k is Kind.LOADING:
            mode = CAMERA_FILES.get(line.values[0])
            self.new_pass(mode if mode is not None else self.next_mode(), line.values[0], line)
            return
        if k is Kind.SETUP_FAILURE and line.text == "Cannot open communications port":
            # The port opens before the camera files load: this is the next
            # pass's set-up, and the program ends at once.
            self.new_pass(self.next_mode(), None, line).feed(line)
            self.end(RunEnd.SETUP_FAILED, line)
            return
        if k is Kind.STARTUP_FAILURE:
            run.events.append((line.number, line.text))
            self.end(RunEnd.STARTUP_FAILED, line)
            return
        if k is Kind.CLOSING:
            last = self.current.p if self.current else (run.passes[-1] if run.passes else None)
            self.end_pass(line)
            run.events.append((line.number, line.text))
            if last is None:
                end = RunEnd.NO_FRAME_GRABBER
            elif last.failure is not None:
                end = RunEnd.PASS_FAILED
            elif last.page is PageState.WRITTEN and last.mode == 3:
                end = RunEnd.COMPLETED
            else:
                end = RunEnd.CLOSED_AFTER_PASS
            self.end(end, line)
            run.closed = True
            return
        if self.current is None:
            if k in (Kind.STATUS_CALL, Kind.STATUS, Kind.STATUS_TEXT, Kind.NOTE):
                run.events.append((line.number, line.text))
            elif k is not Kind.BLANK:
                self.add_unknown(line, None)
            return
        p = self.current.p
        if not self.current.feed(line) and k is not Kind.BLANK:
            self.add_unknown(line, p.stage)
        if p.failure is not None and p.failure.kind in (FailureKind.SETUP, FailureKind.PRESET_NOT_ACKNOWLEDGED) \
                and run.end is RunEnd.CUT:
            self.end(RunEnd.SETUP_FAILED, line)

    def end(self, how, line):
        if self.run.end is RunEnd.CUT:
            self.run.end, self.run.end_line, self.run.end_text = how, line.number, line.text

    def finish(self, nxt):
        self.end_pass(nxt)
        if self.run.end is RunEnd.CUT:
            self.run.end_line = self.run.last_line
        return self.run


def starts_new_run(rr, line):
    """A file kept with Tee-Object -Append, or a console copied twice, holds
    several runs: a line that only a new run prints, after this one has
    begun, starts the next."""
    run = rr.run
    k = line.kind
    if k in NEUTRAL:
        return False
    if run.closed or run.end in (RunEnd.STARTUP_FAILED, RunEnd.SETUP_FAILED):
        return True
    if k is Kind.STARTUP_FAILURE and (run.passes or run.events):
        return True
    if k is Kind.LOADING and CAMERA_FILES.get(line.values[0]) == 0 and run.passes:
        return True
    return False


# Pairs of lines that only tapcal prints one after the other.
FOLLOWS = {
    (Kind.AVERAGE, Kind.VREF), (Kind.AVERAGE, Kind.COARSE_DONE), (Kind.AVERAGE, Kind.FINE_DONE),
    (Kind.COARSE_DONE, Kind.AVERAGE), (Kind.FINE_DONE, Kind.SETTLING), (Kind.SETTLING, Kind.ITERATION),
    (Kind.LOADING, Kind.CALIBRATING), (Kind.CALIBRATING, Kind.PROMPT), (Kind.CALIBRATING, Kind.AVERAGE),
    (Kind.ITERATION, Kind.ITERATION), (Kind.PROMPT, Kind.PROMPT), (Kind.STATUS_CALL, Kind.STATUS),
}
# Lines that are a whole run by themselves.
ALONE = (Kind.STARTUP_FAILURE, Kind.SETUP_FAILURE, Kind.CLOSING, Kind.PROMPT)


def rebuild(text, name="transcript"):
    """The runs of a transcript, rebuilt."""
    runs = []
    rr = None
    evidence = 0
    previous = None
    count = 0
    for line, nxt in with_next(text):
        count = line.number
        if line.kind in ALONE or (previous is not None and (previous, line.kind) in FOLLOWS) or \
                (line.kind is Kind.LOADING and line.values[0] in CAMERA_FILES):
            evidence += 1
        if line.kind not in (Kind.BLANK,):
            previous = line.kind
        if rr is None:
            if line.kind in NEUTRAL and line.kind is not Kind.UNKNOWN:
                continue
            rr = RunRebuild(1, line.number)
        elif starts_new_run(rr, line):
            runs.append(rr.finish(line))
            rr = RunRebuild(len(runs) + 1, line.number)
        rr.feed(line)
    if rr is not None:
        runs.append(rr.finish(None))
    if evidence == 0:
        raise NotATranscript("none of its lines read as tapcal's console" if count else "it is empty")
    return Transcript(name, count, runs)
