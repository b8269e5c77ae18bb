"""Judging a rebuilt run: the verdict of each pass, the table of the pages
written and, with the virtual instrument's state file, its pages beside them.
Values only; the page puts them into words."""

import dataclasses
import enum
import json
import math
from dataclasses import dataclass, field
from typing import Optional

from .model import FailureKind, PageState, Stage
from .rebuild import PRESET_GAIN, SETTLING_MOST

BALANCE_LIMIT = 0.01  # |A - B| at most 1 % of their mean
TOP = 250.0


class Outcome(enum.Enum):
    PAGE_WRITTEN = "page written"
    PAGE_NOT_SEEN = "page not seen"
    FAILED = "failed"
    CUT = "cut"


class Settled(enum.Enum):
    SETTLED = "settled"
    NEVER = "never settled"  # ten unsettled readings
    CUT = "cut"
    NOT_REACHED = "not reached"


# The message box each failure raises (the program's own words).
BOXES = {
    FailureKind.EXCESS_VREF: "Calibration failed: excess Vref",
    FailureKind.NO_FRAMES: "Calibration failed: no frames from the camera",
    FailureKind.PAGE_NOT_ACKNOWLEDGED: "Calibration failed: page write not acknowledged",
    FailureKind.CAMERA_NOT_ANSWERING: "Calibration failed: camera not answering",
    FailureKind.LIGHT_NOT_ANSWERING: "Calibration failed: light source not answering",
    FailureKind.IMAGE_TOO_SMALL: "Calibration failed: image too small",
    FailureKind.NOT_BALANCED_AT_KEPT: "Calibration failed: taps not balanced",
    FailureKind.GAIN_BOUND: "Calibration failed: taps not balanced",
    FailureKind.ITERATION_BOUND: "Calibration failed: taps not balanced",
    FailureKind.LOWERING_RAN_OUT: "Calibration failed: taps not balanced",
}


@dataclass
class Balance:
    """The reading at one candidate kept code."""
    code: int
    iteration: int
    a: float
    b: float
    percent: float  # (B - A) in per cent of their mean
    within: bool  # |A - B| at most 1 % of the mean and both below 250


@dataclass
class Verdict:
    outcome: Outcome
    settled: Settled
    unsettled: int
    balance: list  # of Balance: one, or two where the digits cannot decide
    failure: Optional[object]
    box: Optional[str]
    uncertain_from: Optional[int]
    notes: int


@dataclass
class PageRow:
    run: int
    page: int
    state: PageState
    raised: tuple
    kept: tuple
    gain_a: tuple  # candidate codes
    gain_b: tuple
    vref_a: Optional[int]
    balance: list
    uncertain_from: Optional[int]
    instrument: Optional[dict] = None
    agrees: Optional[bool] = None
    pass_index: Optional[int] = None  # the pass of the run that wrote it


@dataclass
class Summary:
    verdicts: dict = field(default_factory=dict)  # (run, pass index) -> Verdict
    pages: list = field(default_factory=list)  # of PageRow
    state_run: Optional[int] = None  # the run the state file is compared with


def balance_at(p):
    b = p.balancing
    out = []
    by_number = {it.number: it for it in b.iterations}
    for code, n in zip(b.kept, b.kept_readings):
        it = by_number.get(n)
        if it is None:
            continue
        mean = (it.a + it.b) / 2
        percent = 100.0 * (it.b - it.a) / mean if mean else 0.0
        within = abs(it.a - it.b) <= BALANCE_LIMIT * mean and max(it.a, it.b) < TOP
        out.append(Balance(code, n, it.a, it.b, percent, within))
    return out


def verdict(p):
    if p.failure is not None:
        outcome = Outcome.FAILED
    elif p.page is PageState.WRITTEN:
        outcome = Outcome.PAGE_WRITTEN
    elif p.page is PageState.NOT_SEEN:
        outcome = Outcome.PAGE_NOT_SEEN
    else:
        outcome = Outcome.CUT
    s = p.settling
    if s is None:
        settled, unsettled = Settled.NOT_REACHED, 0
    elif not s.done:
        settled, unsettled = Settled.CUT, s.unsettled
    elif s.unsettled >= SETTLING_MOST:
        settled, unsettled = Settled.NEVER, s.unsettled
    else:
        settled, unsettled = Settled.SETTLED, s.unsettled
    return Verdict(outcome, settled, unsettled, balance_at(p), p.failure,
                   BOXES.get(p.failure.kind) if p.failure else None, p.uncertain_from, len(p.notes))


def gains(p):
    """The candidate gain codes of taps A and B at the page write."""
    b = p.balancing
    kept = b.kept
    if b.raised == ("A",):
        return kept, (PRESET_GAIN,)
    if b.raised == ("B",):
        return (PRESET_GAIN,), kept
    both = tuple(sorted(set(kept) | {PRESET_GAIN}))
    return both, both


def summarise(transcript):
    out = Summary()
    for run in transcript.runs:
        for p in run.passes:
            out.verdicts[(run.number, p.index)] = verdict(p)
            if p.page is PageState.NONE or p.failure is not None or not p.balancing.kept:
                continue
            ga, gb = gains(p)
            out.pages.append(PageRow(run.number, p.mode + 1, p.page, p.balancing.raised, p.balancing.kept,
                                     ga, gb, p.vref, balance_at(p), p.uncertain_from, pass_index=p.index))
    return out


class StateError(Exception):
    pass


# A page's fields the report reads: the codes, always a code, and the taps'
# readings, a number or null (the instrument writes a reading that is not a
# number as null).
STATE_FIELDS = (("gainA", True), ("gainB", True), ("vrefA", True), ("vrefB", True), ("tapA", False), ("tapB", False))


def read_state(path):
    """The pages the virtual instrument stored, from its state file's own
    `pages` record."""
    try:
        with open(path, "rb") as f:
            state = json.loads(f.read().decode("utf-8"))
    except OSError as e:
        raise StateError("cannot read it (%s)" % (e.strerror or e))
    except (UnicodeDecodeError, ValueError) as e:
        raise StateError("it is not JSON (%s)" % str(e).splitlines()[0])
    if not isinstance(state, dict):
        raise StateError("it is not the instrument's state (a JSON %s, not an object)" % type(state).__name__)
    pages = state.get("pages")
    if not isinstance(pages, dict):
        raise StateError("it is not the instrument's state (no \"pages\" record)")
    out = {}
    for key, page in pages.items():
        if not (isinstance(key, str) and key in ("1", "2", "3", "4")) or not isinstance(page, dict):
            raise StateError("it is not the instrument's state (page %r)" % (key,))
        entry = {}
        for name, codes in STATE_FIELDS:
            if name not in page:
                raise StateError("it is not the instrument's state (page %s has no %s)" % (key, name))
            value = page[name]
            if codes:
                fits = isinstance(value, int) and 0 <= value <= 0xFFF
            else:
                fits = value is None or isinstance(value, (int, float)) and math.isfinite(value)
            if isinstance(value, bool) or not fits:
                raise StateError("it is not the instrument's state (page %s: %s is %s)"
                                 % (key, name, json.dumps(value)[:40]))
            entry[name] = value
        out[int(key)] = entry
    log = state.get("log", [])
    if not isinstance(log, list) or not all(isinstance(e, str) for e in log):
        raise StateError("it is not the instrument's state (its log is not a list of texts)")
    return out


def pages_by_run(summary):
    """The page rows of each run, by run number, gathered in one pass over
    them (a file of thousands of runs has thousands of rows)."""
    out = {}
    for row in summary.pages:
        out.setdefault(row.run, []).append(row)
    return out


def add_state(summary, pages, transcript):
    """Sets the instrument's pages beside the rebuilt ones of the file's last
    run (a state file is what the instrument was left with)."""
    if not transcript.runs:
        return
    last = transcript.runs[-1].number
    summary.state_run = last
    for row in summary.pages:
        if row.run != last:
            continue
        inst = pages.get(row.page)
        row.instrument = inst
        row.agrees = bool(inst) and inst.get("gainA") in row.gain_a and inst.get("gainB") in row.gain_b \
            and inst.get("vrefA") == row.vref_a


def plain(value):
    """Data for --json: enums by their values, dataclasses as objects."""
    if dataclasses.is_dataclass(value):
        return {f.name: plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, dict):
        return {(k if isinstance(k, str) else "%s" % "/".join(str(x) for x in (k if isinstance(k, tuple) else (k,)))):
                plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def stages_reached(p):
    return [s for s in p.reached if s is not Stage.LOWERING or any(pt.stage is Stage.LOWERING for pt in p.light)]
