"""Replaying the calibration's rules over the printed lines.

The console prints readings; the codes and light levels behind them follow
from the procedure's rules: the reference-voltage code is the number of the
sweep line, the light levels come from the bisection and the descent, the
gain code from the balancing's decisions. Each decision is taken the way the
program took it, on the unrounded value: where the program printed a message
for a branch, its presence decides; where only the printed digits are left
and they cannot decide, both answers are kept.
"""

import sys

from .model import (
    Decision,
    Failure,
    FailureKind,
    Iteration,
    LightPoint,
    Note,
    NoteKind,
    PageState,
    Pass,
    Run,
    RunEnd,
    Settling,
    Stage,
    SweepPoint,
    Transcript,
    Unknown,
)
from .read import CAMERA_FILES, Kind, NotATranscript, to_float, with_next
from .limits import (  # noqa: F401 (the report's users take the limits from here too)
    CLIPPED,
    DARK_THRESHOLD,
    FIRST_SEARCH_STEP,
    PRESET_GAIN,
    SETTLING_MOST,
    SWEEP_CODES,
    WINDOW_HIGH,
    WINDOW_LOW,
)

# %.4f and %10.3f round to half a unit of their last digit.
HALF4 = 0.00005
HALF3 = 0.0005
MAX_UNKNOWN = 30
# The lines after the balancing that say its kept code's reading is no
# measurement, and no page is written.
KEPT_NO_MEASUREMENT = (Kind.NOT_BALANCED_AT_KEPT, Kind.CLIPPED_AT_KEPT, Kind.OUTSIDE_RANGE_AT_KEPT)
# The lines after the balancing that name the kept reading by its taps.
NAMES_THE_KEPT_READING = (
    Kind.NOT_BALANCED_AT_KEPT,
    Kind.OUTSIDE_RANGE_AT_KEPT,
    Kind.NOT_PROVEN_AT_KEPT,
)
AFTER_THE_BALANCING = KEPT_NO_MEASUREMENT + (
    Kind.MEASURED_AGAIN,
    Kind.NOT_PROVEN_AT_KEPT,
    Kind.ANSWERED_TWICE,
)


NEUTRAL = (
    Kind.UNKNOWN,
    Kind.DAMAGED,
    Kind.NOTE,
    Kind.STATUS_CALL,
    Kind.STATUS,
    Kind.STATUS_TEXT,
    Kind.BLANK,
)
# Lines that the program prints only inside a pass, after its "Loading": a
# file that starts with one of them lost its head.
INSIDE_A_PASS = tuple(
    kind
    for kind in Kind
    if kind not in NEUTRAL + (Kind.LOADING, Kind.STARTUP_FAILURE, Kind.SETUP_FAILURE, Kind.CLOSING)
) + (Kind.DAMAGED,)
MEASURING = (
    Stage.START,
    Stage.SWEEP,
    Stage.SEARCH,
    Stage.DESCENT,
    Stage.SETTLING,
    Stage.LOWERING,
    Stage.BALANCING,
)


def thousandths(value):
    """A reading printed with three decimals, as an integer."""
    return int(round(value * 1000)) if value == value else 0


class PassRebuild:
    """One pass, fed line by line. The camera commands are interned: a file
    of thousands of runs sends the same few hundred texts over and over. A
    reading's decision waits for the next line of the procedure, which shows
    whether the program printed the message of that branch."""

    def __init__(self, mode, camera_file, line):
        self.rebuilt = Pass(mode, camera_file, line)
        self.pending = None
        self.level = 0
        self.search_step = FIRST_SEARCH_STEP
        self.fine_level = None
        self.previous = None
        self.codes_lost = False  # a damaged balancing line: the gain codes after it are not known
        self.iterations_lost = 0  # damaged balancing lines: each was an iteration

    # -- helpers --------------------------------------------------------
    def stage(self, stage):
        self.rebuilt.stage = stage
        if stage not in self.rebuilt.reached and stage in MEASURING[1:]:
            self.rebuilt.reached.append(stage)

    def note(self, line, kind, *values):
        self.rebuilt.notes.append(Note(line, kind, values))

    def fail(self, line, kind, stage=None, values=()):
        if self.rebuilt.failure is None:
            stage = stage or self.rebuilt.stage
            if stage is Stage.LOWERING and not any(
                point.stage is Stage.LOWERING for point in self.rebuilt.light
            ):
                stage = Stage.BALANCING  # the first balancing reading
            self.rebuilt.failure = Failure(
                kind, stage, line.number if line else None, line.text if line else None, values
            )

    @property
    def uncertain(self):
        return self.rebuilt.uncertain_from is not None

    def light_left(self):
        taken = [
            point.level
            for point in self.rebuilt.light
            if point.taken and point.stage in (Stage.SEARCH, Stage.DESCENT)
        ]
        return taken[-1] if taken else 0

    # -- decisions ------------------------------------------------------
    def resolve(self, following):
        if self.pending is None:
            return
        what, item = self.pending
        self.pending = None
        kind = following.kind if following is not None else None
        if what == "sweep":
            self.resolve_sweep(item, following)
        elif what == "probe":
            self.resolve_probe(item, following)
        elif what == "step":
            self.resolve_step(item, following)
        elif what == "iteration":
            self.resolve_iteration(item, following, kind)

    def resolve_sweep(self, item, following):
        if following is None:
            return
        if following.kind is Kind.VREF:
            item.decision = Decision.KEPT
            if item.value is not None and item.value < DARK_THRESHOLD - HALF4:
                self.note(following.number, NoteKind.KEPT_AT_OR_BELOW_3)
        else:
            item.decision = Decision.NEXT_CODE

    def resolve_probe(self, item, following):
        if following is None:
            item.decision = Decision.UNDECIDED
            return
        if following.kind is Kind.COARSE_DONE:
            item.decision = Decision.IN_WINDOW
            value = item.value
            if value is not None and not (WINDOW_LOW - HALF4 <= value <= WINDOW_HIGH + HALF4):
                self.note(following.number, NoteKind.SEARCH_STOPPED_OUTSIDE)
            self.start_descent()
            return
        # No message: the reading was outside 235 to 240. A printed 235.0000
        # was just below 235.0 and 240.0000 just above 240.0.
        value = item.value
        half = self.search_step // 2
        if value is None or self.uncertain:
            item.decision = Decision.UNDECIDED
            return
        if value <= WINDOW_LOW:
            item.decision = Decision.BELOW
            self.level += half
        else:
            if value < WINDOW_HIGH:
                self.note(item.line, NoteKind.WINDOW_WITHOUT_MESSAGE)
            item.decision = Decision.ABOVE
            self.level -= half
        self.search_step //= 2
        if self.search_step == 0:
            self.start_descent()

    def start_descent(self):
        # The descent starts from the level probed last, as the light
        # received it (its low 16 bits).
        probes = [point for point in self.rebuilt.light if point.stage is Stage.SEARCH]
        self.fine_level = probes[-1].level if probes else 0
        if self.fine_level is None:
            self.rebuilt.fine_step = None
        else:
            self.rebuilt.fine_step = max(self.fine_level // 100, 1)
        self.stage(Stage.DESCENT)
        if self.fine_level is not None and self.fine_level <= 0:
            self.rebuilt.stage = Stage.SETTLING

    def resolve_step(self, item, following):
        if following is None:
            item.decision = Decision.UNDECIDED
            return
        if following.kind is Kind.FINE_DONE:
            item.decision = Decision.BELOW_240
            if item.value is not None and item.value >= WINDOW_HIGH + HALF4:
                self.note(following.number, NoteKind.DESCENT_MET_AT_240)
            self.rebuilt.stage = Stage.SETTLING
            return
        item.decision = Decision.NOT_BELOW_240
        if item.value is not None and item.value < WINDOW_HIGH - HALF4:
            self.note(item.line, NoteKind.DESCENT_NOT_MET_BELOW)
        if self.fine_level is not None and not self.uncertain:
            self.fine_level -= self.rebuilt.fine_step
            if self.fine_level <= 0:
                self.rebuilt.stage = Stage.SETTLING

    def raised_darker(self, item):
        """Whether the raised tap read darker: True, False or None (printed
        equal, or not known which tap is raised)."""
        raised = self.rebuilt.balancing.raised
        tap_a, tap_b = thousandths(item.a), thousandths(item.b)
        if len(raised) != 1 or tap_a == tap_b:
            return None
        return tap_a < tap_b if raised == ("A",) else tap_b < tap_a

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

    def resolve_iteration(self, item, following, kind):
        balancing = self.rebuilt.balancing
        grew, darker = self.grew(item), self.raised_darker(item)
        code = item.code
        if kind is Kind.ITERATION or kind is Kind.NO_FRAMES:
            # The next measurement came (or was due): a step was sent.
            if grew is True or darker is False:
                self.note(following.number, NoteKind.BALANCING_WENT_ON)
            self.step(item)
            return
        if kind in (Kind.GAIN_BOUND, Kind.ITERATION_BOUND):
            item.decision = Decision.BOUND
            balancing.kept = (code,) if code is not None else ()
            balancing.kept_readings = (item.number,)
            return
        if (
            kind in (Kind.NOT_ACKNOWLEDGED, Kind.ANSWERED_TWICE)
            and code is not None
            and following.values[0][:5] in (":MGA=", ":MGB=")
        ):
            digits = following.values[0][5:]
            sent = (
                int(digits, 16)
                if digits and all(digit in "0123456789ABCDEF" for digit in digits)
                else None
            )
            if sent == code + 1:
                self.step(item)
                return
            if sent == code - 1:
                self.end_balancing(item, Decision.UNDO)
                return
        if kind in NAMES_THE_KEPT_READING:
            # Each prints the taps of the kept code: they name it.
            tap_a, tap_b = (to_float(value) for value in following.values[:2])
            if (tap_a, tap_b) == (item.a, item.b) and grew is not True:
                self.end_balancing(item, Decision.KEEP)
                return
            before = balancing.iterations[-2] if len(balancing.iterations) >= 2 else None
            if before is not None and (tap_a, tap_b) == (before.a, before.b) and grew is not False:
                self.end_balancing(item, Decision.UNDO)
                return
        if following is None and not (grew is True or darker is False):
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
        balancing = self.rebuilt.balancing
        item.decision = decision
        code = item.code
        number = item.number
        if code is None:
            balancing.kept, balancing.kept_readings = (), ()
        elif decision is Decision.KEEP:
            balancing.kept, balancing.kept_readings = (code,), (number,)
        elif decision is Decision.UNDO:
            balancing.kept, balancing.kept_readings = (code - 1,), (number - 1,)
            self.send_gain(code - 1)
        else:
            balancing.kept, balancing.kept_readings = (code - 1, code), (number - 1, number)
            self.send_gain(code - 1, maybe=True)
        self.rebuilt.stage = Stage.PAGE

    def send_gain(self, code, maybe=False):
        """A gain command as the camera received it: ":MG?=" when either tap
        may be the raised one, and a leading "?" when the printed digits
        cannot tell whether it was sent (the undo of a tie)."""
        raised = self.rebuilt.balancing.raised
        tap = raised[0] if len(raised) == 1 else "?"
        self.rebuilt.commands.append(sys.intern("%s:MG%s=%03X" % ("?" if maybe else "", tap, code)))

    # -- the lines ------------------------------------------------------
    def feed(self, line):
        """One line of this pass. Returns False when the line does not belong
        to the pass's procedure."""
        if line.kind is Kind.ANSWERED_TWICE and self.rebuilt.stage not in (
            Stage.BALANCING,
            Stage.PAGE,
        ):
            # Two answers to one command count as none.
            line = line._replace(kind=Kind.NOT_ACKNOWLEDGED)
        kind = line.kind
        rebuilt = self.rebuilt
        if kind not in NEUTRAL:
            self.resolve(line)
            if (
                rebuilt.stage is Stage.SWEEP
                and len(rebuilt.sweep) == SWEEP_CODES
                and rebuilt.vref is None
                and kind not in (Kind.VREF, Kind.NO_FRAMES)
            ):
                # All 20 codes tried and none kept: the message box came next.
                self.fail(None, FailureKind.EXCESS_VREF)
                rebuilt.failure.line = rebuilt.sweep[-1].line
                rebuilt.stage = Stage.DONE
        if kind is Kind.NOTE:
            rebuilt.events.append((line.number, line.text))
            return True
        if kind in (Kind.STATUS_CALL, Kind.STATUS, Kind.STATUS_TEXT):
            rebuilt.events.append((line.number, line.text))
            if kind is Kind.STATUS_CALL and rebuilt.stage is Stage.SETUP:
                if line.text.startswith("CorXferStart"):
                    self.fail(line, FailureKind.ACQUISITION_START)
                else:
                    self.fail(line, FailureKind.SETUP)
                rebuilt.stage = Stage.DONE
            failure = rebuilt.failure
            if (
                kind is Kind.STATUS_TEXT
                and failure is not None
                and not failure.values
                and failure.kind in (FailureKind.SETUP, FailureKind.ACQUISITION_START)
            ):
                # The frame grabber's own reason, decoded from its status.
                failure.values = (line.values[0],)
            return True
        if kind is Kind.DAMAGED and rebuilt.stage in MEASURING and rebuilt.failure is None:
            self.damaged(line)
            return False
        if rebuilt.failure is not None or rebuilt.stage is Stage.DONE:
            return False
        if kind is Kind.NO_FRAMES and rebuilt.stage in MEASURING:
            self.frames_stopped(line)
            self.fail(line, FailureKind.NO_FRAMES)
            return True
        return STAGE_HANDLERS[rebuilt.stage](self, line)

    def frames_stopped(self, line):
        """The change before the measurement that found no frames was made:
        the next code, or the next light level."""
        rebuilt = self.rebuilt
        if (
            rebuilt.stage in (Stage.START, Stage.SWEEP)
            and rebuilt.vref is None
            and len(rebuilt.sweep) < SWEEP_CODES
        ):
            rebuilt.commands.append(sys.intern(":VRA=%03X" % len(rebuilt.sweep)))
        elif rebuilt.stage is Stage.SEARCH:
            rebuilt.light.append(
                LightPoint(
                    line.number, Stage.SEARCH, None if self.uncertain else self.level & 0xFFFF, None
                )
            )
        elif rebuilt.stage is Stage.DESCENT and self.fine_level is not None and self.fine_level > 0:
            rebuilt.light.append(
                LightPoint(
                    line.number, Stage.DESCENT, None if self.uncertain else self.fine_level, None
                )
            )

    def damaged(self, line):
        rebuilt = self.rebuilt
        if rebuilt.stage in (Stage.START, Stage.SWEEP):
            # Every sweep line is one code: the count goes on, and the
            # "Setting Vref" line names the code kept.
            self.stage(Stage.SWEEP)
            point = SweepPoint(line.number, len(rebuilt.sweep), None)
            rebuilt.sweep.append(point)
            rebuilt.commands.append(sys.intern(":VRA=%03X" % point.code))
            self.pending = ("sweep", point)
            return
        if rebuilt.uncertain_from is None:
            rebuilt.uncertain_from = line.number
            self.note(line.number, NoteKind.DAMAGED)
        if rebuilt.stage is Stage.BALANCING:
            self.codes_lost = True
            self.iterations_lost += 1
        if rebuilt.stage in (Stage.SEARCH, Stage.DESCENT):
            rebuilt.light.append(LightPoint(line.number, rebuilt.stage, None, None))

    def on_setup(self, line):
        kind, rebuilt = line.kind, self.rebuilt
        if kind is Kind.NOT_ACKNOWLEDGED:
            self.fail(line, FailureKind.PRESET_NOT_ACKNOWLEDGED)
            rebuilt.stage = Stage.DONE
            return True
        if kind is Kind.SETUP_FAILURE:
            self.fail(line, FailureKind.SETUP)
            rebuilt.stage = Stage.DONE
            return True
        if kind is Kind.CALIBRATING:
            rebuilt.geometry = tuple(int(value) for value in line.values)
            rebuilt.stage = Stage.START
            return True
        return False

    def on_start(self, line):
        kind, rebuilt = line.kind, self.rebuilt
        if kind is Kind.PROMPT:
            rebuilt.operator_prompt = True
            return True
        if kind is Kind.IMAGE_TOO_SMALL:
            self.fail(line, FailureKind.IMAGE_TOO_SMALL)
            return True
        if kind is Kind.LIGHT_NOT_TAKEN:
            self.fail(line, FailureKind.LIGHT_NOT_ANSWERING)
            return True
        if kind in (Kind.AVERAGE, Kind.NOT_ACKNOWLEDGED):
            self.stage(Stage.SWEEP)
            return self.on_sweep(line)
        return False

    def on_sweep(self, line):
        kind, rebuilt = line.kind, self.rebuilt
        if kind is Kind.AVERAGE:
            if len(rebuilt.sweep) >= SWEEP_CODES:
                return False
            point = SweepPoint(line.number, len(rebuilt.sweep), to_float(line.values[0]))
            rebuilt.sweep.append(point)
            rebuilt.commands.append(sys.intern(":VRA=%03X" % point.code))
            self.pending = ("sweep", point)
            return True
        if kind is Kind.NOT_ACKNOWLEDGED:
            rebuilt.commands.append(sys.intern(line.values[0]))
            self.fail(line, FailureKind.CAMERA_NOT_ANSWERING)
            return True
        if kind is Kind.VREF:
            code = int(line.values[0])
            expected = rebuilt.sweep[-1].code if rebuilt.sweep else None
            if code != expected:
                self.note(line.number, NoteKind.VREF_DISAGREES, code, expected)
            rebuilt.vref = code
            self.stage(Stage.SEARCH)
            return True
        return False

    def on_search(self, line):
        kind, rebuilt = line.kind, self.rebuilt
        if kind is Kind.AVERAGE:
            level = None if self.uncertain else self.level & 0xFFFF
            point = LightPoint(line.number, Stage.SEARCH, level, to_float(line.values[0]))
            rebuilt.light.append(point)
            self.pending = ("probe", point)
            return True
        if kind is Kind.LIGHT_NOT_TAKEN:
            return self.light_not_taken(
                line, Stage.SEARCH, None if self.uncertain else self.level & 0xFFFF
            )
        if self.uncertain:
            return self.uncertain_line(line)
        return False

    def on_descent(self, line):
        kind, rebuilt = line.kind, self.rebuilt
        if (
            kind is Kind.COARSE_DONE
            and rebuilt.light
            and rebuilt.light[-1].decision is Decision.IN_WINDOW
        ):
            return True
        if kind is Kind.AVERAGE:
            point = LightPoint(
                line.number,
                Stage.DESCENT,
                None if self.uncertain else self.fine_level,
                to_float(line.values[0]),
            )
            rebuilt.light.append(point)
            self.pending = ("step", point)
            return True
        if kind is Kind.LIGHT_NOT_TAKEN:
            return self.light_not_taken(
                line, Stage.DESCENT, None if self.uncertain else self.fine_level
            )
        if self.uncertain:
            return self.uncertain_line(line)
        return False

    def uncertain_line(self, line):
        """After a damaged measurement the counts are lost: only the
        messages say which step the pass is in."""
        kind, rebuilt = line.kind, self.rebuilt
        if kind is Kind.COARSE_DONE:
            self.stage(Stage.DESCENT)
            return True
        if kind is Kind.FINE_DONE:
            rebuilt.stage = Stage.SETTLING
            return True
        if kind is Kind.SETTLING:
            rebuilt.stage = Stage.SETTLING
            return self.on_settling(line)
        if kind in (Kind.ITERATION, Kind.LOWERED, Kind.LOWERING_OUT, Kind.TOO_NOISY):
            rebuilt.stage = Stage.LOWERING
            return self.on_lowering(line)
        return False

    def light_not_taken(self, line, stage, level):
        rebuilt = self.rebuilt
        words = line.values[1]
        if words.startswith("level ") and level is not None:
            printed = words[6:]
            if printed != str(level):
                self.note(line.number, NoteKind.LEVEL_NOT_TAKEN_DISAGREES, printed, level)
        rebuilt.light.append(LightPoint(line.number, stage, level, None, taken=False))
        self.fail(line, FailureKind.LIGHT_NOT_ANSWERING, stage)
        return True

    def on_settling(self, line):
        kind, rebuilt = line.kind, self.rebuilt
        if (
            kind is Kind.FINE_DONE
            and rebuilt.light
            and rebuilt.light[-1].decision is Decision.BELOW_240
        ):
            return True
        if (
            kind is Kind.COARSE_DONE
            and rebuilt.light
            and rebuilt.light[-1].decision is Decision.IN_WINDOW
        ):
            return True  # a descent from level 0 writes nothing
        if kind is Kind.SETTLING:
            dots, done = line.values
            readings = [point.value for point in rebuilt.light if point.value is not None]
            start = readings[-1] if readings else None
            rebuilt.settling = Settling(line.number, dots, done, start)
            self.stage(Stage.SETTLING)
            # The next stage (a lowering, or the first balancing reading) is
            # known from its line.
            rebuilt.stage = Stage.LOWERING if done else Stage.SETTLING
            return True
        if self.uncertain and kind in (
            Kind.ITERATION,
            Kind.LOWERED,
            Kind.LOWERING_OUT,
            Kind.TOO_NOISY,
        ):
            rebuilt.stage = Stage.LOWERING
            return self.on_lowering(line)
        return False

    def lowering_levels(self, last):
        """The levels the lowering wrote, in the descent's steps, down to
        `last` (or down to the last one above 0)."""
        start, step = self.light_left(), self.rebuilt.fine_step or 1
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
        kind, rebuilt = line.kind, self.rebuilt
        if kind is Kind.TOO_NOISY:
            # The light went down in the descent's steps until both taps
            # read below the range, and a tap still clipped: how many steps
            # that took is not printed.
            self.stage(Stage.LOWERING)
            rebuilt.light.append(LightPoint(line.number, Stage.LOWERING, None, None))
            low, share_a, share_b = (float(value) for value in line.values)
            self.fail(line, FailureKind.TOO_NOISY, Stage.LOWERING, (low, share_a, share_b))
            return True
        if kind in (Kind.LOWERED, Kind.LOWERING_OUT, Kind.LIGHT_NOT_TAKEN):
            self.stage(Stage.LOWERING)
            if kind is Kind.LIGHT_NOT_TAKEN:
                words = line.values[1]
                last = (
                    int(words[6:]) if words.startswith("level ") and words[6:].isdigit() else None
                )
            else:
                last = int(line.values[0]) if kind is Kind.LOWERED else None
            if self.uncertain:
                levels = [last] if last is not None else []
            else:
                start, step, levels = self.lowering_levels(last)
                if last is not None and (not levels or levels[-1] != last):
                    self.note(line.number, NoteKind.LOWERED_OFF_STEPS, last, step, start)
            for level in levels:
                taken = not (kind is Kind.LIGHT_NOT_TAKEN and level == last)
                rebuilt.light.append(
                    LightPoint(
                        line.number if level == last or kind is Kind.LOWERING_OUT else None,
                        Stage.LOWERING,
                        level,
                        None,
                        taken=taken,
                    )
                )
            if kind is Kind.LOWERING_OUT:
                self.fail(line, FailureKind.LOWERING_RAN_OUT)
            elif kind is Kind.LIGHT_NOT_TAKEN:
                self.fail(line, FailureKind.LIGHT_NOT_ANSWERING)
            return True
        if kind is Kind.ITERATION and int(line.values[0]) == 0:
            tap_a, tap_b = to_float(line.values[1]), to_float(line.values[2])
            balancing = rebuilt.balancing
            # Equal readings raise tap B; printed equal, the digits cannot
            # tell (239.000 may be 238.9996 beside 239.0004).
            if thousandths(tap_b) > thousandths(tap_a):
                balancing.raised = ("A",)
            elif thousandths(tap_a) > thousandths(tap_b):
                balancing.raised = ("B",)
            else:
                balancing.raised = ("A", "B")
            if max(tap_a, tap_b) >= CLIPPED and not any(
                point.stage is Stage.LOWERING for point in rebuilt.light
            ):
                self.note(line.number, NoteKind.CLIPPED_START)
            item = Iteration(line.number, 0, tap_a, tap_b, PRESET_GAIN, Decision.STEP)
            balancing.iterations.append(item)
            self.previous = thousandths(tap_a) - thousandths(tap_b)
            self.send_gain(PRESET_GAIN + 1)
            self.stage(Stage.BALANCING)
            return True
        return False

    def on_balancing(self, line):
        kind, rebuilt = line.kind, self.rebuilt
        balancing = rebuilt.balancing
        if kind is Kind.ITERATION:
            number = int(line.values[0])
            expected = len(balancing.iterations) + self.iterations_lost
            if number != expected:
                self.note(line.number, NoteKind.ITERATION_NUMBER, number, expected)
            last = balancing.iterations[-1]
            code = last.code + 1 if last.code is not None and not self.codes_lost else None
            item = Iteration(
                line.number, number, to_float(line.values[1]), to_float(line.values[2]), code
            )
            balancing.iterations.append(item)
            self.pending = ("iteration", item)
            return True
        if kind in (Kind.GAIN_BOUND, Kind.ITERATION_BOUND):
            if kind is Kind.GAIN_BOUND:
                code = balancing.iterations[-1].code
                if (
                    (line.values[0],) != balancing.raised
                    or code is None
                    or int(line.values[1], 16) != code
                ):
                    self.note(line.number, NoteKind.BOUND_DISAGREES, line.values[0], line.values[1])
                self.fail(line, FailureKind.GAIN_BOUND)
            else:
                self.fail(line, FailureKind.ITERATION_BOUND)
            return True
        if kind is Kind.NOT_ACKNOWLEDGED:
            if not rebuilt.commands or rebuilt.commands[-1] != line.values[0]:
                rebuilt.commands.append(sys.intern(line.values[0]))
            self.fail(line, FailureKind.CAMERA_NOT_ANSWERING)
            return True
        if kind in AFTER_THE_BALANCING:
            return self.on_page(line)
        return False

    def kept_figures_agree(self, line):
        """Whether a line that names the kept reading by its taps prints the
        reading the rebuild kept: the one measured again, else the reading
        at a candidate kept code. A line that names another is noted."""
        balancing = self.rebuilt.balancing
        printed = (to_float(line.values[0]), to_float(line.values[1]))
        if balancing.again is not None:
            readings = [balancing.again[1:3]]
        else:
            by_number = {it.number: (it.a, it.b) for it in balancing.iterations}
            readings = [by_number[n] for n in balancing.kept_readings if n in by_number]
        if readings and printed not in readings:
            self.note(
                line.number,
                NoteKind.FIGURES_DISAGREE,
                printed[0],
                printed[1],
                readings[-1][0],
                readings[-1][1],
            )

    def on_page(self, line):
        kind, rebuilt = line.kind, self.rebuilt
        if kind is Kind.MEASURED_AGAIN:
            # The kept code read again: this reading replaces the one before
            # it as the kept reading.
            rebuilt.balancing.again = (
                line.number,
                to_float(line.values[0]),
                to_float(line.values[1]),
                int(line.values[2]),
            )
            return True
        if kind is Kind.ANSWERED_TWICE and line.values[0] == ":WRPG%d" % (rebuilt.mode + 1):
            rebuilt.commands.append(sys.intern(line.values[0]))
            self.fail(line, FailureKind.PAGE_ANSWERED_TWICE)
            return True
        if kind is Kind.ANSWERED_TWICE:
            self.fail(line, FailureKind.CAMERA_NOT_ANSWERING, Stage.BALANCING)
            return True
        if kind in NAMES_THE_KEPT_READING:
            self.kept_figures_agree(line)
        if kind is Kind.NOT_PROVEN_AT_KEPT:
            tap_a, tap_b, share, margin = (to_float(v) for v in line.values[:4])
            self.fail(
                line,
                FailureKind.NOT_PROVEN_AT_KEPT,
                Stage.BALANCING,
                (tap_a, tap_b, share, margin, int(line.values[4])),
            )
            return True
        if kind is Kind.NOT_ACKNOWLEDGED and line.values[0] == ":WRPG%d" % (rebuilt.mode + 1):
            rebuilt.commands.append(sys.intern(line.values[0]))
            self.fail(line, FailureKind.PAGE_NOT_ACKNOWLEDGED)
            return True
        if kind is Kind.NOT_ACKNOWLEDGED:
            # The undo of the last step, not acknowledged.
            self.fail(line, FailureKind.CAMERA_NOT_ANSWERING, Stage.BALANCING)
            return True
        if kind is Kind.NOT_BALANCED_AT_KEPT:
            self.fail(line, FailureKind.NOT_BALANCED_AT_KEPT, Stage.BALANCING)
            return True
        if kind is Kind.CLIPPED_AT_KEPT:
            self.fail(
                line,
                FailureKind.CLIPPED_AT_KEPT,
                Stage.BALANCING,
                tuple(float(v) for v in line.values),
            )
            return True
        if kind is Kind.OUTSIDE_RANGE_AT_KEPT:
            self.fail(
                line,
                FailureKind.OUTSIDE_RANGE_AT_KEPT,
                Stage.BALANCING,
                tuple(to_float(v) for v in line.values),
            )
            return True
        return False

    def on_done(self, line):
        return False

    def finish(self, following, next_run=False):
        """The pass is over: the next pass, the closing prompt or the end of
        the file follows, or (`next_run`) the first line of another run. A
        run killed and another appended to the same file shows nothing of
        what the program did after the last line it printed: for the
        decisions that line is the end of the transcript, and a page the
        balancing would have written next is not known to be stored."""
        rebuilt = self.rebuilt
        if next_run:
            self.resolve(None)
            if rebuilt.stage is Stage.PAGE and rebuilt.failure is None:
                rebuilt.page = PageState.UNKNOWN
            rebuilt.cut_by = following.number if following is not None else None
            return rebuilt
        self.resolve(following)
        if (
            rebuilt.stage is Stage.SWEEP
            and len(rebuilt.sweep) == SWEEP_CODES
            and rebuilt.vref is None
            and rebuilt.failure is None
            and (following is None or following.kind is not Kind.NO_FRAMES)
        ):
            if following is not None:
                self.fail(None, FailureKind.EXCESS_VREF)
                rebuilt.failure.line = rebuilt.sweep[-1].line
        if rebuilt.stage is Stage.PAGE and rebuilt.failure is None:
            if following is not None and following.kind in (
                Kind.LOADING,
                Kind.CLOSING,
                Kind.SETUP_FAILURE,
            ):
                rebuilt.page = PageState.WRITTEN
                rebuilt.commands.append(sys.intern(":WRPG%d" % (rebuilt.mode + 1)))
            else:
                rebuilt.page = PageState.NOT_SEEN
        return rebuilt


STAGE_HANDLERS = {
    Stage.SETUP: PassRebuild.on_setup,
    Stage.START: PassRebuild.on_start,
    Stage.SWEEP: PassRebuild.on_sweep,
    Stage.SEARCH: PassRebuild.on_search,
    Stage.DESCENT: PassRebuild.on_descent,
    Stage.SETTLING: PassRebuild.on_settling,
    Stage.LOWERING: PassRebuild.on_lowering,
    Stage.BALANCING: PassRebuild.on_balancing,
    Stage.PAGE: PassRebuild.on_page,
    Stage.DONE: PassRebuild.on_done,
}


def completed(run):
    """A run is complete when its four passes were all seen, each from its
    own "Loading" line on, in order, each with its page written."""
    if run.starts_mid_pass or [seen.mode for seen in run.passes] != [0, 1, 2, 3]:
        return False
    return all(
        CAMERA_FILES.get(seen.camera_file) == seen.mode
        and seen.page is PageState.WRITTEN
        and seen.failure is None
        for seen in run.passes
    )


class RunRebuild:
    def __init__(self, number, first_line):
        self.run = Run(number, first_line)
        self.current = None
        self.unknown = {}

    def add_unknown(self, line, stage):
        entry = self.unknown.get(line.text)
        if entry is not None:
            entry.count += 1
            return
        if len(self.unknown) >= MAX_UNKNOWN:
            self.run.unknown_more += 1
            return
        entry = Unknown(line.text, line.number, 1, stage)
        self.unknown[line.text] = entry
        self.run.unknown.append(entry)

    def new_pass(self, mode, camera_file, line):
        self.end_pass(line)
        self.current = PassRebuild(mode, camera_file, line.number)
        self.current.rebuilt.index = len(self.run.passes)
        self.run.passes.append(self.current.rebuilt)
        return self.current

    def end_pass(self, following, next_run=False):
        if self.current is not None:
            self.current.finish(following, next_run)
            self.current = None

    def next_mode(self):
        return self.run.passes[-1].mode + 1 if self.run.passes else 0

    def feed(self, line):
        run, kind = self.run, line.kind
        run.last_line, run.last_text, run.cut_last_line = line.number, line.text, line.cut
        if kind is Kind.LOADING:
            mode = CAMERA_FILES.get(line.values[0])
            self.new_pass(mode if mode is not None else self.next_mode(), line.values[0], line)
            return
        if kind is Kind.SETUP_FAILURE and line.text == "Cannot open communications port":
            # The port opens before the camera files load: this is the next
            # pass's set-up, and the program ends at once.
            self.new_pass(self.next_mode(), None, line).feed(line)
            self.end(RunEnd.SETUP_FAILED, line)
            return
        if kind is Kind.STARTUP_FAILURE:
            run.events.append((line.number, line.text))
            self.end(RunEnd.STARTUP_FAILED, line)
            return
        if kind is Kind.CLOSING:
            last = (
                self.current.rebuilt if self.current else (run.passes[-1] if run.passes else None)
            )
            self.end_pass(line)
            run.events.append((line.number, line.text))
            if last is None:
                end = RunEnd.NO_FRAME_GRABBER
            elif last.failure is not None:
                end = RunEnd.PASS_FAILED
            elif completed(run):
                end = RunEnd.COMPLETED
            else:
                end = RunEnd.CLOSED_AFTER_PASS
            self.end(end, line)
            run.closed = True
            return
        if self.current is None:
            if kind in (Kind.STATUS_CALL, Kind.STATUS, Kind.STATUS_TEXT, Kind.NOTE):
                run.events.append((line.number, line.text))
            elif kind in INSIDE_A_PASS and not run.passes:
                # The transcript begins inside a pass whose start it lost.
                run.starts_mid_pass = True
                run.mid_pass_lines = (run.mid_pass_lines or (line.number,))[:1] + (line.number,)
            elif kind is not Kind.BLANK:
                self.add_unknown(line, None)
            return
        rebuilt = self.current.rebuilt
        if not self.current.feed(line) and kind is not Kind.BLANK:
            self.add_unknown(line, rebuilt.stage)
        failure = rebuilt.failure
        if (
            failure is not None
            and failure.kind in (FailureKind.SETUP, FailureKind.PRESET_NOT_ACKNOWLEDGED)
            and run.end is RunEnd.CUT
        ):
            self.end(RunEnd.SETUP_FAILED, line)

    def end(self, how, line):
        if self.run.end is RunEnd.CUT:
            self.run.end, self.run.end_line, self.run.end_text = how, line.number, line.text

    def finish(self, following, next_run=False):
        self.end_pass(following, next_run)
        if self.run.end is RunEnd.CUT:
            self.run.end_line = self.run.last_line
        return self.run


def starts_new_run(run_rebuild, line):
    """A file kept with Tee-Object -Append, or a console copied twice, holds
    several runs: a line that only a new run prints, after this one has
    begun, starts the next."""
    run = run_rebuild.run
    kind = line.kind
    if kind in NEUTRAL:
        return False
    if run.closed or run.end in (RunEnd.STARTUP_FAILED, RunEnd.SETUP_FAILED):
        return True
    if kind is Kind.STARTUP_FAILURE and (run.passes or run.events):
        return True
    if kind is Kind.LOADING and CAMERA_FILES.get(line.values[0]) == 0 and run.passes:
        return True
    return False


# Pairs of lines that only tapcal prints one after the other.
FOLLOWS = {
    (Kind.AVERAGE, Kind.VREF),
    (Kind.AVERAGE, Kind.COARSE_DONE),
    (Kind.AVERAGE, Kind.FINE_DONE),
    (Kind.COARSE_DONE, Kind.AVERAGE),
    (Kind.FINE_DONE, Kind.SETTLING),
    (Kind.SETTLING, Kind.ITERATION),
    (Kind.LOADING, Kind.CALIBRATING),
    (Kind.CALIBRATING, Kind.PROMPT),
    (Kind.CALIBRATING, Kind.AVERAGE),
    (Kind.ITERATION, Kind.ITERATION),
    (Kind.PROMPT, Kind.PROMPT),
    (Kind.STATUS_CALL, Kind.STATUS),
}
# Lines that are a whole run by themselves.
ALONE = (Kind.STARTUP_FAILURE, Kind.SETUP_FAILURE, Kind.CLOSING, Kind.PROMPT)


def rebuild(text, name="transcript"):
    """The runs of a transcript, rebuilt."""
    runs = []
    run_rebuild = None
    evidence = 0
    previous = None
    count = 0
    for line, following in with_next(text):
        count = line.number
        if (
            line.kind in ALONE
            or (previous is not None and (previous, line.kind) in FOLLOWS)
            or (line.kind is Kind.LOADING and line.values[0] in CAMERA_FILES)
        ):
            evidence += 1
        if line.kind not in (Kind.BLANK,):
            previous = line.kind
        if run_rebuild is None:
            if line.kind in NEUTRAL and line.kind not in (Kind.UNKNOWN, Kind.DAMAGED):
                continue
            run_rebuild = RunRebuild(1, line.number)
        elif starts_new_run(run_rebuild, line):
            finished = run_rebuild.finish(line, next_run=True)
            if finished.end is RunEnd.CUT:
                finished.next_run_line = line.number
            runs.append(finished)
            run_rebuild = RunRebuild(len(runs) + 1, line.number)
        run_rebuild.feed(line)
    if run_rebuild is not None:
        runs.append(run_rebuild.finish(None))
    if evidence == 0:
        raise NotATranscript(
            "none of its lines read as tapcal's console" if count else "it is empty"
        )
    return Transcript(name, count, runs)
