"""The balancing of a pass, as the rebuild reads it: the lowering of a
light that left a tap at the top of its range, the gain steps and the undo,
the kept code measured again and what the program printed after it."""

import sys

from .limits import CLIPPED, PRESET_GAIN
from .model import Decision, FailureKind, Iteration, LightPoint, NoteKind, Stage
from .read import Kind, thousandths, to_float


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


class BalancingStage:
    """The lowering, the balancing and the page of PassRebuild."""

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
