"""Judging a rebuilt transcript: the verdict of each pass, the table of the
pages written and, with the virtual instrument's state file, its pages
beside them; the entries of a report and the rows of a history. The run's
own verdict is judgement.py's. Values only; the page puts them into words."""

import enum
from dataclasses import dataclass, field
from typing import Optional

from . import state
from .balance import (  # noqa: F401 (the report's users take them from here)
    Balance,
    balance_at,
    gains,
)
from .judgement import (  # noqa: F401 (as above)
    NO_MEASUREMENT,
    Cause,
    Check,
    Criterion,
    Evidence,
    Judgement,
    PageCheck,
    Plausibility,
    Record,
    judge,
    record,
    resolved,
)
from .limits import MODES, SETTLING_MOST
from .model import FailureKind, PageState, Stage
from .plain import plain, plain_key  # noqa: F401 (as above)
from .state import StateError, read_state  # noqa: F401 (as above)

VERSION = "3.0"  # of the report: its page, its text table and its --json


class Outcome(enum.Enum):
    PAGE_WRITTEN = "page written"
    PAGE_NOT_SEEN = "page not seen"
    PAGE_NOT_KNOWN = "cut: page not known"  # cut by the next run: stored or not, nothing shows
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
    FailureKind.CLIPPED_AT_KEPT: "Calibration failed: taps not balanced",
    FailureKind.OUTSIDE_RANGE_AT_KEPT: "Calibration failed: taps not balanced",
    FailureKind.TOO_NOISY: "Calibration failed: taps not balanced",
    FailureKind.NOT_PROVEN_AT_KEPT: "Calibration failed: taps not balanced",
    FailureKind.PAGE_ANSWERED_TWICE: "Calibration failed: page write not acknowledged",
}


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
    # The instrument's pages that no run of the file wrote: (page, its entry).
    unexplained: list = field(default_factory=list)


def verdict(pass_):
    if pass_.failure is not None:
        outcome = Outcome.FAILED
    elif pass_.page is PageState.WRITTEN:
        outcome = Outcome.PAGE_WRITTEN
    elif pass_.page is PageState.NOT_SEEN:
        outcome = Outcome.PAGE_NOT_SEEN
    elif pass_.page is PageState.UNKNOWN:
        outcome = Outcome.PAGE_NOT_KNOWN
    else:
        outcome = Outcome.CUT
    s = pass_.settling
    if s is None:
        settled, unsettled = Settled.NOT_REACHED, 0
    elif not s.done:
        settled, unsettled = Settled.CUT, s.unsettled
    elif s.unsettled >= SETTLING_MOST:
        settled, unsettled = Settled.NEVER, s.unsettled
    else:
        settled, unsettled = Settled.SETTLED, s.unsettled
    return Verdict(
        outcome,
        settled,
        unsettled,
        balance_at(pass_),
        pass_.failure,
        BOXES.get(pass_.failure.kind) if pass_.failure else None,
        pass_.uncertain_from,
        len(pass_.notes),
    )


def summarise(transcript):
    out = Summary()
    for run in transcript.runs:
        for pass_ in run.passes:
            out.verdicts[(run.number, pass_.index)] = verdict(pass_)
            if (
                pass_.page is PageState.NONE
                or pass_.failure is not None
                or not pass_.balancing.kept
            ):
                continue
            ga, gb = gains(pass_)
            out.pages.append(
                PageRow(
                    run.number,
                    pass_.mode + 1,
                    pass_.page,
                    pass_.balancing.raised,
                    pass_.balancing.kept,
                    ga,
                    gb,
                    pass_.vref,
                    balance_at(pass_),
                    pass_.uncertain_from,
                    pass_index=pass_.index,
                )
            )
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
    summary.unexplained = [
        (number, pages[number]) for number in state.unexplained(pages, transcript)
    ]
    for row in summary.pages:
        if row.run != last:
            continue
        inst = pages.get(row.page)
        row.instrument = inst
        row.agrees = state.agrees(inst, row.gain_a, row.gain_b, row.vref_a, row.balance)


def stages_reached(pass_):
    return [
        s
        for s in pass_.reached
        if s is not Stage.LOWERING or any(pt.stage is Stage.LOWERING for pt in pass_.light)
    ]


# -- A history: the runs of several transcripts, in the order of their files' times --

SCHEMA = "tapcal-report/3"


@dataclass
class Entry:
    """One transcript of a report: the file's facts, its runs rebuilt and
    judged."""

    facts: dict  # name, size, sha256, modified, mtime
    transcript: object
    summary: Summary
    judgements: list  # of Judgement, one per run


@dataclass
class HistoryRow:
    """One page of one run."""

    file: int  # the entry's place in the history
    run: int
    calibrated: bool
    page: int
    raised: tuple
    gain_a: tuple
    gain_b: tuple
    vref: Optional[int]
    as_found: Optional[float]
    as_left: tuple
    level: Optional[int]
    kept: tuple
    written: bool


def entry(facts, transcript, state_pages=None):
    s = summarise(transcript)
    if state_pages is not None:
        add_state(s, state_pages, transcript)
    last = transcript.runs[-1].number if transcript.runs else None
    check = facts.get("check")
    judgements = [
        judge(run, state_pages if run.number == last else None, check) for run in transcript.runs
    ]
    return Entry(facts, transcript, s, judgements)


def in_time_order(entries):
    """Oldest run first: by the start its run record gives, else by the
    file's time; files of one time in the order given."""
    return [
        e
        for _, e in sorted(
            enumerate(entries),
            key=lambda x: (x[1].facts.get("start") or x[1].facts.get("mtime") or 0, x[0]),
        )
    ]


def history(entries):
    """Per page (1 to 4), one row per run that balanced it, in the entries'
    order."""
    out = {page: [] for page in range(1, MODES + 1)}
    for i, e in enumerate(entries):
        for run, j in zip(e.transcript.runs, e.judgements):
            by_index = {r.index: r for r in j.records}
            for pass_ in run.passes:
                rec = by_index.get(pass_.index)
                if rec is None:
                    continue
                ga, gb = gains(pass_)
                out[rec.page].append(
                    HistoryRow(
                        i,
                        run.number,
                        j.calibrated,
                        rec.page,
                        rec.raised,
                        ga,
                        gb,
                        rec.vref,
                        rec.as_found,
                        rec.as_left,
                        rec.level,
                        rec.kept,
                        rec.written,
                    )
                )
    return out


def finite(v):
    return (
        v
        if isinstance(v, (int, float)) and v == v and v not in (float("inf"), float("-inf"))
        else None
    )
