"""The light of a pass, as the rebuild reads it: the coarse search's
bisection, the fine descent's steps and the settling that follows."""

from .limits import WINDOW_HIGH, WINDOW_LOW
from .model import Decision, FailureKind, LightPoint, NoteKind, Settling, Stage
from .read import HALF4, Kind, to_float


class LightStage:
    """The search, the descent and the settling of PassRebuild."""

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
