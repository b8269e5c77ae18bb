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
    Failure,
    FailureKind,
    LightPoint,
    Note,
    NoteKind,
    PageState,
    Pass,
    Run,
    RunEnd,
    Stage,
    SweepPoint,
    Transcript,
    Unknown,
)
from .read import CAMERA_FILES, Kind, NotATranscript, with_next
from .sweep import SweepStage
from .light import LightStage
from .balancing import BalancingStage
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

MAX_UNKNOWN = 30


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


class PassRebuild(SweepStage, LightStage, BalancingStage):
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
