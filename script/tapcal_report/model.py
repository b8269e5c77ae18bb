"""The rebuilt run as values: the stages of a pass, the decisions the
procedure took, the ways a pass and a run end, and the records of each
reading. No words: the page says these in its own. The records of single
readings have slots: a file of thousands of runs holds millions of them."""

import enum
from dataclasses import dataclass, field
from typing import Optional


class Stage(enum.Enum):
    SETUP = "set-up"
    START = "start"
    SWEEP = "sweep"
    SEARCH = "search"
    DESCENT = "descent"
    SETTLING = "settling"
    LOWERING = "lowering"
    BALANCING = "balancing"
    PAGE = "page"
    DONE = "done"


class Decision(enum.Enum):
    KEPT = "kept"  # sweep: above 3.0, the code stays
    NEXT_CODE = "next code"  # sweep: 3.0 or below
    BELOW = "below the window"  # search: light raised
    ABOVE = "above the window"  # search: light lowered
    IN_WINDOW = "in the window"
    NOT_BELOW_240 = "not below 240"  # descent: one step down
    BELOW_240 = "below 240"
    STEP = "step"  # balancing: the raised gain goes up one code
    KEEP = "keep"  # balancing ends, this code kept
    UNDO = "undo"  # balancing ends, back one code
    UNDO_OR_KEEP = "undo or keep"  # the printed digits cannot tell
    BOUND = "bound"
    UNDECIDED = "undecided"  # the transcript ends before it shows


class FailureKind(enum.Enum):
    EXCESS_VREF = "excess vref"
    NO_FRAMES = "no frames"
    PAGE_NOT_ACKNOWLEDGED = "page not acknowledged"
    CAMERA_NOT_ANSWERING = "camera not answering"
    LIGHT_NOT_ANSWERING = "light not answering"
    IMAGE_TOO_SMALL = "image too small"
    NOT_BALANCED_AT_KEPT = "not balanced at the kept code"
    CLIPPED_AT_KEPT = "clipped at the kept code"
    OUTSIDE_RANGE_AT_KEPT = "outside the range at the kept code"
    TOO_NOISY = "too noisy"
    NOT_PROVEN_AT_KEPT = "not proven balanced at the kept code"
    PAGE_ANSWERED_TWICE = "page answered more than once"
    GAIN_BOUND = "gain bound"
    ITERATION_BOUND = "iteration bound"
    LOWERING_RAN_OUT = "lowering ran out"
    PRESET_NOT_ACKNOWLEDGED = "preset not acknowledged"
    SETUP = "set-up"
    ACQUISITION_START = "acquisition start"


class PageState(enum.Enum):
    WRITTEN = "written"
    NOT_SEEN = "not seen"  # the balancing ended, the transcript ends before the next pass
    # The balancing ended and the next line is another run's first: the
    # program was stopped somewhere after its last line.
    UNKNOWN = "cut: not known"
    NONE = "none"


class RunEnd(enum.Enum):
    COMPLETED = "completed"
    PASS_FAILED = "pass failed"
    CLOSED_AFTER_PASS = "closed after pass"
    NO_FRAME_GRABBER = "no frame grabber"
    STARTUP_FAILED = "start-up failed"
    SETUP_FAILED = "set-up failed"
    CUT = "cut"


class NoteKind(enum.Enum):
    VREF_DISAGREES = "vref disagrees"  # values: printed code, rebuilt code
    KEPT_AT_OR_BELOW_3 = "kept at or below 3"
    SEARCH_STOPPED_OUTSIDE = "search stopped outside"
    WINDOW_WITHOUT_MESSAGE = "window without message"
    DESCENT_MET_AT_240 = "descent met at 240 or above"
    DESCENT_NOT_MET_BELOW = "descent not met below 240"
    LOWERED_OFF_STEPS = "lowered to a level off the steps"  # values: level, step, start
    CLIPPED_START = "balancing started clipped"
    BALANCING_WENT_ON = "balancing went on"
    BALANCING_ENDED_DARKER = "balancing ended darker"
    ITERATION_NUMBER = "iteration number"  # values: printed, expected
    BOUND_DISAGREES = "bound disagrees"
    LEVEL_NOT_TAKEN_DISAGREES = "level not taken disagrees"  # values: printed, rebuilt
    DAMAGED = "damaged measurement"
    # A line that names the kept reading prints other taps: values the
    # printed taps, then the kept reading's.
    FIGURES_DISAGREE = "failure figures disagree"


@dataclass(slots=True)
class Note:
    line: int
    kind: NoteKind
    values: tuple = ()


@dataclass(slots=True)
class SweepPoint:
    line: int
    code: int
    value: Optional[float]  # None: the line is damaged
    decision: Optional[Decision] = None


@dataclass(slots=True)
class LightPoint:
    line: Optional[int]
    stage: Stage
    level: Optional[int]  # None: not known (after a damaged line)
    value: Optional[float]  # None: no reading printed (the lowering) or damaged
    decision: Optional[Decision] = None
    taken: bool = True  # False: the light reported the write failed


@dataclass(slots=True)
class Settling:
    line: int
    unsettled: int
    done: bool
    start: Optional[float]


@dataclass(slots=True)
class Iteration:
    line: int
    number: int
    a: float
    b: float
    code: Optional[int]  # the raised tap's gain code at this reading
    decision: Optional[Decision] = None


@dataclass
class Balancing:
    raised: tuple = ()  # ("A",), ("B",) or ("A", "B") when iteration 0 read equal taps
    iterations: list = field(default_factory=list)
    kept: tuple = ()  # candidate kept codes: one, or two where the digits cannot decide
    kept_readings: tuple = ()  # the iteration numbers read at those codes
    # The kept code measured again after the balancing: (line, A, B,
    # distinct frames); from then on the kept reading.
    again: Optional[tuple] = None


@dataclass
class Failure:
    kind: FailureKind
    stage: Stage
    line: Optional[int]
    text: Optional[str]  # the program's own line that ended the pass
    # The figures that line prints: NOT_PROVEN_AT_KEPT the taps, B-A and
    # two standard errors of it (% of the mean) and the frames; CLIPPED_AT_KEPT the taps' shares of
    # samples at full scale (%), OUTSIDE_RANGE_AT_KEPT the taps and the
    # range, TOO_NOISY the range's low end and the shares.
    values: tuple = ()


@dataclass
class Pass:
    mode: int
    camera_file: Optional[str]
    first_line: int
    geometry: Optional[tuple] = None
    operator_prompt: bool = False
    sweep: list = field(default_factory=list)
    vref: Optional[int] = None
    light: list = field(default_factory=list)
    fine_step: Optional[int] = None
    settling: Optional[Settling] = None
    balancing: Balancing = field(default_factory=Balancing)
    page: PageState = PageState.NONE
    failure: Optional[Failure] = None
    stage: Stage = Stage.SETUP
    uncertain_from: Optional[int] = None  # line of a damaged measurement
    notes: list = field(default_factory=list)
    events: list = field(default_factory=list)  # (line, text) of frame-grabber reports and notes
    commands: list = field(default_factory=list)  # camera commands of the procedure, as sent
    reached: list = field(default_factory=list)  # stages the pass printed something in
    # Its place in the run (0 first): two passes of one run may share a mode
    # (a run whose lines were lost between them), never a place.
    index: int = 0
    # The line where another run begins, when that cut this pass short.
    cut_by: Optional[int] = None


@dataclass
class Unknown:
    text: str
    line: int
    count: int
    stage: Optional[Stage]


@dataclass
class Run:
    number: int
    first_line: int
    last_line: int = 0
    passes: list = field(default_factory=list)
    events: list = field(default_factory=list)  # (line, text) outside passes
    end: RunEnd = RunEnd.CUT
    end_line: int = 0
    end_text: Optional[str] = None
    closed: bool = False
    unknown: list = field(default_factory=list)
    unknown_more: int = 0  # distinct unknown texts beyond the cap
    last_text: str = ""
    cut_last_line: bool = False
    # The file begins inside a pass whose "Loading" line it does not hold
    # (its head was lost): the first and last of those lines.
    starts_mid_pass: bool = False
    mid_pass_lines: tuple = ()
    # A run cut short by the start of the next (a run killed, then another
    # appended to the same file): the line where the next begins.
    next_run_line: Optional[int] = None


@dataclass
class Transcript:
    name: str
    lines: int
    runs: list
