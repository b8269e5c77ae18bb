"""The start of a pass, as the rebuild reads it: the set-up, the lines
before the procedure and the reference-voltage sweep, whose every line is
one code."""

import sys

from .limits import DARK_THRESHOLD, SWEEP_CODES
from .model import Decision, FailureKind, NoteKind, Stage, SweepPoint
from .read import HALF4, Kind, to_float


class SweepStage:
    """The set-up and the sweep of PassRebuild."""

    def resolve_sweep(self, item, following):
        if following is None:
            return
        if following.kind is Kind.VREF:
            item.decision = Decision.KEPT
            if item.value is not None and item.value < DARK_THRESHOLD - HALF4:
                self.note(following.number, NoteKind.KEPT_AT_OR_BELOW_3)
        else:
            item.decision = Decision.NEXT_CODE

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
