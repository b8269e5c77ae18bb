"""Judging a rebuilt run: the verdict of each pass, the table of the pages
written and, with the virtual instrument's state file, its pages beside them.
Values only; the page puts them into words."""

import enum
import math
from dataclasses import dataclass, field
from typing import Optional

from .model import FailureKind, NoteKind, PageState, RunEnd, Stage
from .read import CAMERA_FILES
from .plain import plain, plain_key  # noqa: F401 (the report's users take them from here)
from . import state
from .state import StateError, read_state  # noqa: F401 (as above)
from .limits import (
    BALANCE_LIMIT,
    MODE_DEPTHS,
    MODES,
    PRESET_GAIN,
    READING_LOW,
    SETTLED_CHANGE,
    SETTLING_MOST,
    TOP,
    WINDOW,
)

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
class Balance:
    """The reading at one candidate kept code."""

    code: int
    iteration: int
    a: float
    b: float
    percent: float  # (B - A) in per cent of their mean
    within: bool  # in_limit, and both below 250
    # |A - B| at most 1 % of the mean, as the program decided it: where the
    # printed digits cannot show it beyond (boundary), a page the program
    # wrote was within by its unrounded comparison.
    in_limit: bool = True
    boundary: bool = False
    frames: Optional[int] = None  # distinct frames behind a reading measured again
    margin: Optional[float] = None  # two standard errors of B - A (% of the mean), where printed
    again_line: Optional[int] = None  # the line of the reading measured again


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


# Each tap printed with %10.3f may be off by half a thousandth: the printed
# difference by up to a thousandth.
PRINTED_DIFFERENCE = 0.001


def balance_at(pass_):
    """The kept reading at each candidate kept code: the balancing's reading
    there, or the reading the kept code was measured again to."""
    balancing = pass_.balancing
    again = balancing.again
    failure = pass_.failure
    proven = (
        failure.values
        if failure is not None and failure.kind is FailureKind.NOT_PROVEN_AT_KEPT
        else None
    )
    written = pass_.page is PageState.WRITTEN and failure is None
    out = []
    by_number = {it.number: it for it in balancing.iterations}
    for code, n in zip(balancing.kept, balancing.kept_readings):
        it = by_number.get(n)
        if it is None and again is None:
            continue
        a, b = (again[1], again[2]) if again is not None else (it.a, it.b)
        mean = (a + b) / 2
        percent = 100.0 * (b - a) / mean if mean else 0.0
        strict = abs(a - b) <= BALANCE_LIMIT * mean
        boundary = not strict and abs(a - b) - PRINTED_DIFFERENCE <= BALANCE_LIMIT * mean
        in_limit = strict or boundary and written
        margin = proven[3] if proven is not None and (proven[0], proven[1]) == (a, b) else None
        frames = proven[4] if margin is not None else again[3] if again is not None else None
        out.append(
            Balance(
                code,
                n,
                a,
                b,
                percent,
                in_limit and max(a, b) < TOP,
                in_limit,
                boundary,
                frames,
                margin,
                again[0] if again is not None else None,
            )
        )
    return out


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


def gains(pass_):
    """The candidate gain codes of taps A and B at the page write."""
    balancing = pass_.balancing
    kept = balancing.kept
    if balancing.raised == ("A",):
        return kept, (PRESET_GAIN,)
    if balancing.raised == ("B",):
        return (PRESET_GAIN,), kept
    both = tuple(sorted(set(kept) | {PRESET_GAIN}))
    return both, both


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


# -- The run's verdict, its criteria, as found / as left and the warnings --

# The failures whose line says the kept code's reading is no measurement.
NO_MEASUREMENT = (
    FailureKind.CLIPPED_AT_KEPT,
    FailureKind.OUTSIDE_RANGE_AT_KEPT,
    FailureKind.TOO_NOISY,
)
# Tap A at iteration 0 is the level the search and the descent set: it lies
# in the window, or by the settling's last change beyond it, unless the
# light or the sensor moved. The kept readings do not: the darker tap is
# raised to meet the brighter.
LEVELS_APART = 5.0  # counts between the pages' levels of tap A at iteration 0, at most
# Raising one tap's gain leaves the other tap where it was: a move of more
# than this (% of its reading at iteration 0) is the light or the sensor
# drifting during the balancing.
UNRAISED_MOVE = 1.0


class Evidence(enum.Enum):
    """Criteria from outside the transcript's lines: its run record and the
    instrument's state."""

    UNCHANGED = "unchanged"  # the transcript as its run record closed it
    STORED = "stored"  # the instrument holds the pages the run wrote, as the run wrote them


class Criterion(enum.Enum):
    PASSES = "passes"  # all four passes, each from its first line, in order, and the closing prompt
    BALANCED = "balanced"  # |B - A| at the kept code at most 1 % of the taps' mean
    READINGS = "readings"  # both taps at the kept code in 225 to 250, below the clip
    SETTLED = "settled"  # the sensor settled before the balancing
    CERTAIN = "certain"  # no damaged line, no tie the digits cannot decide, no disagreeing line


class Plausibility(enum.Enum):
    SEARCH_NEVER_IN_WINDOW = "search never in the window"
    # values: lower level, its reading, higher level, its reading
    TAP_A_FALLS = "tap A falls as the light rises"
    VREF_AT_ZERO = "reference voltage kept at code 0"  # values: the dark level at code 0
    DARK_NOT_RISING = "dark level not rising"  # values: first and last reading, codes read
    # values: lowest pass, its tap A at iteration 0, highest pass, its tap A
    LEVELS_APART = "light set at levels apart"
    LIGHT_OUTSIDE_WINDOW = "light set outside 235 to 240"  # values: tap A at iteration 0
    # values: the tap, its reading at iteration 0, at the kept code, the move in %
    UNRAISED_TAP_MOVED = "unraised tap moved"


@dataclass
class PageCheck:
    """One pass under one criterion: met, not met, or not reached (a pass
    that failed or was cut before what the criterion judges)."""

    mode: int
    met: bool
    values: tuple = ()
    reached: bool = True


@dataclass
class Check:
    criterion: Criterion
    met: bool
    passes: list = field(default_factory=list)  # of PageCheck
    values: tuple = ()  # PASSES: the modes seen, in order


@dataclass
class Cause:
    """The first reason a run is not calibrated: the pass it is in and what."""

    criterion: Criterion
    mode: Optional[int]
    failure: Optional[object] = None  # the pass's Failure, when it failed
    values: tuple = ()


@dataclass
class Record:
    """As found and as left of one page: the taps' balance at the preset
    gains (iteration 0) and at the kept code."""

    page: int
    raised: tuple
    as_found: Optional[float]  # (B - A) in % of their mean at iteration 0
    as_left: tuple  # the same at each candidate kept code
    kept: tuple
    steps: tuple  # gain steps from the preset code to each candidate
    vref: Optional[int]
    level: Optional[int]  # the light level the balancing ran at
    intensity: Optional[float]  # tap A's average the gains were set at
    # the instrument's stored code of the raised tap, where a tie needs it
    state_code: Optional[int] = None
    written: bool = True
    index: Optional[int] = None  # the pass's place in its run


@dataclass
class Warning:
    kind: Plausibility
    mode: Optional[int]  # None: the run as a whole
    values: tuple = ()


@dataclass
class Judgement:
    run: int
    calibrated: bool
    written: int  # pages written
    cause: Optional[Cause]
    checks: list
    records: list
    warnings: list


def percent(tap_a, tap_b):
    mean = (tap_a + tap_b) / 2
    return 100.0 * (tap_b - tap_a) / mean if mean else 0.0


def balanced_level(pass_):
    """The light level the balancing ran at: the last one the light took
    before it (the descent's, or the lowering's)."""
    # After a damaged line the levels are not known (None): nor is this.
    levels = [pt.level for pt in pass_.light if pt.taken]
    return levels[-1] if levels else None


def record(pass_, state_pages=None):
    balancing = pass_.balancing
    its = balancing.iterations
    first = its[0] if its and its[0].number == 0 else None
    bal = balance_at(pass_)
    state_code = None
    if state_pages and len(balancing.kept) > 1 and len(balancing.raised) == 1:
        stored = (state_pages.get(pass_.mode + 1) or {}).get("gain" + balancing.raised[0])
        if stored in balancing.kept:
            state_code = stored
    intensity = None
    descent = [pt.value for pt in pass_.light if pt.stage is Stage.DESCENT and pt.value is not None]
    if descent:
        intensity = descent[-1]
    return Record(
        pass_.mode + 1,
        balancing.raised,
        percent(first.a, first.b) if first else None,
        tuple(x.percent for x in bal),
        balancing.kept,
        tuple(code - PRESET_GAIN for code in balancing.kept),
        pass_.vref,
        balanced_level(pass_),
        intensity,
        state_code,
        pass_.page is PageState.WRITTEN and pass_.failure is None,
        pass_.index,
    )


def resolved(pass_, rec):
    """The balance readings that count: the state's code where it settles a
    tie, else every candidate."""
    bal = balance_at(pass_)
    if rec is not None and rec.state_code is not None:
        bal = [x for x in bal if x.code == rec.state_code]
    return bal


def plausibility(run, records):
    out = []
    for pass_ in run.passes:
        search = [pt for pt in pass_.light if pt.stage is Stage.SEARCH and pt.value is not None]
        never = (
            search
            and pass_.stage not in (Stage.SEARCH,)
            and not any(WINDOW[0] <= pt.value <= WINDOW[1] for pt in search)
        )
        if never:
            out.append(Warning(Plausibility.SEARCH_NEVER_IN_WINDOW, pass_.mode))
        # One reading per level (their mean where the search and the descent
        # both read it), from the darkest level up.
        at = {}
        for pt in pass_.light:
            if (
                pt.stage in (Stage.SEARCH, Stage.DESCENT)
                and pt.value is not None
                and pt.level is not None
                and pt.value < TOP
            ):
                at.setdefault(pt.level, []).append(pt.value)
        read = sorted((level, sum(vs) / len(vs)) for level, vs in at.items())
        for (l1, v1), (l2, v2) in zip(read, read[1:]):
            if l2 > l1 and v2 < v1 - FALL_TOLERANCE:
                out.append(Warning(Plausibility.TAP_A_FALLS, pass_.mode, (l1, v1, l2, v2)))
                break
        sweep = [s for s in pass_.sweep if s.value is not None]
        if pass_.vref == 0 and sweep:
            out.append(Warning(Plausibility.VREF_AT_ZERO, pass_.mode, (sweep[0].value,)))
        if (
            len(sweep) >= 3
            and slope([s.code for s in sweep], [s.value for s in sweep]) <= DARK_RISE_LEAST
        ):
            out.append(
                Warning(
                    Plausibility.DARK_NOT_RISING,
                    pass_.mode,
                    (sweep[0].value, sweep[-1].value, len(sweep)),
                )
            )
        # A search that never reached the window has said so already.
        first = light_set(pass_)
        if (
            first is not None
            and not never
            and not WINDOW[0] - SETTLED_CHANGE <= first <= WINDOW[1] + SETTLED_CHANGE
        ):
            out.append(Warning(Plausibility.LIGHT_OUTSIDE_WINDOW, pass_.mode, (first,)))
        moved = unraised_move(pass_, records.get(id(pass_)))
        if moved is not None and abs(moved[3]) > UNRAISED_MOVE:
            out.append(Warning(Plausibility.UNRAISED_TAP_MOVED, pass_.mode, moved))
    levels = [
        (light_set(pass_), pass_.mode) for pass_ in run.passes if light_set(pass_) is not None
    ]
    if len(levels) > 1:
        lo, hi = min(levels), max(levels)
        if hi[0] - lo[0] > LEVELS_APART:
            out.append(Warning(Plausibility.LEVELS_APART, None, (lo[1], lo[0], hi[1], hi[0])))
    return out


def light_set(pass_):
    """Tap A at iteration 0: the level the light search and the descent set,
    or None where the lowering moved the light after them (or there is no
    such reading)."""
    its = pass_.balancing.iterations
    if not its or its[0].number != 0 or any(pt.stage is Stage.LOWERING for pt in pass_.light):
        return None
    value = its[0].a
    return value if math.isfinite(value) else None


def unraised_move(pass_, rec):
    """(tap, reading at iteration 0, reading at the kept code, move in % of
    the first) of the tap whose gain stayed at the preset, or None."""
    raised = pass_.balancing.raised
    its = pass_.balancing.iterations
    kept = resolved(pass_, rec)
    if len(raised) != 1 or not its or its[0].number != 0 or not kept:
        return None
    tap = "B" if raised == ("A",) else "A"
    before = its[0].b if tap == "B" else its[0].a
    after = kept[0].b if tap == "B" else kept[0].a
    if not (math.isfinite(before) and math.isfinite(after)) or before <= 0:
        return None
    return tap, before, after, 100.0 * (after - before) / before


# Readings of one level scatter by a few hundredths; a fall beyond this is
# the light or the camera, not noise.
FALL_TOLERANCE = 1.0
# Counts per code below which the sweep's dark level is taken as flat.
DARK_RISE_LEAST = 0.01


def slope(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


def files_match(pass_):
    """Whether a pass loaded its mode's camera files and the acquisition
    reads at the mode's depth ("Calibrating W x H @ D-bits")."""
    if pass_.camera_file is not None and CAMERA_FILES.get(pass_.camera_file) != pass_.mode:
        return False
    return pass_.geometry is None or pass_.geometry[2] == MODE_DEPTHS[pass_.mode]


def passes_cause(run, files):
    """Why the passes criterion is not met: the first of the camera files
    against their mode, a failed pass, the transcript's shape, the run's
    end."""
    passes = run.passes
    modes = [pass_.mode for pass_ in passes]
    if files and run.end is RunEnd.COMPLETED:
        wrong = files[0]
        return Cause(Criterion.PASSES, wrong.mode, None, ("files",) + tuple(wrong.geometry or ()))
    failed = next((pass_ for pass_ in passes if pass_.failure is not None), None)
    if failed is not None:
        return Cause(Criterion.PASSES, failed.mode, failed.failure)
    if run.starts_mid_pass:
        return Cause(Criterion.PASSES, None, None, ("mid-pass",) + tuple(run.mid_pass_lines))
    headless = [pass_.mode for pass_ in passes if pass_.camera_file is None]
    if headless:
        return Cause(Criterion.PASSES, headless[0], None, ("head",))
    if modes != sorted(set(modes)):
        return Cause(Criterion.PASSES, None, None, ("order",) + tuple(modes))
    if modes != list(range(len(modes))):
        missing = [m for m in range(max(modes)) if m not in modes]
        return Cause(Criterion.PASSES, missing[0], None, ("missing",) + tuple(missing))
    if passes and run.end is RunEnd.CUT:
        return Cause(Criterion.PASSES, passes[-1].mode, None, ("cut", passes[-1].stage))
    return Cause(Criterion.PASSES, passes[-1].mode if passes else None, None, ("end", run.end))


def per_pass(criterion, passes, test):
    """The criterion judged pass by pass: `test(pass_)` gives (met or None
    where the pass never reached it, values)."""
    rows = []
    for pass_ in passes:
        met, values = test(pass_)
        reached = met is not None
        if pass_.failure is not None and criterion is not Criterion.SETTLED:
            # A pass that failed meets nothing that a page stands on.
            met = False
        rows.append(PageCheck(pass_.mode, bool(met), values, reached))
    met = bool(rows) and all(r.met for r in rows) and len(rows) == MODES
    return Check(criterion, met, rows)


def balanced_test(pass_, rec):
    bal = resolved(pass_, rec)
    if not bal:
        return (None if not pass_.balancing.iterations else False), ()
    return all(x.in_limit for x in bal), tuple(x.percent for x in bal)


def readings_test(pass_, rec):
    failure = pass_.failure
    if failure is not None and failure.kind in NO_MEASUREMENT:
        # The program's own line says why, with its figures.
        return False, (failure.kind,) + tuple(failure.values)
    bal = resolved(pass_, rec)
    if not bal:
        return (None if not pass_.balancing.iterations else False), ()
    taps = tuple(v for x in bal for v in (x.a, x.b))
    return all(READING_LOW <= v < TOP for v in taps), taps


def settled_test(pass_, rec):
    s = pass_.settling
    if s is None:
        return None, ("not reached",)
    return s.done and s.unsettled < SETTLING_MOST, (s.unsettled, s.done)


def certain_test(pass_, rec):
    tie = len(pass_.balancing.kept) > 1 and (rec is None or rec.state_code is None)
    # The damaged line has a note of its own; it is counted as damaged,
    # not again as a line against the rules.
    against = [note for note in pass_.notes if note.kind is not NoteKind.DAMAGED]
    ok = pass_.uncertain_from is None and not tie and not against
    if ok and (pass_.page is not PageState.WRITTEN or pass_.failure is not None):
        # Nothing is certain of a page the transcript does not show stored.
        return None, (None, (), 0)
    return ok, (pass_.uncertain_from, tuple(pass_.balancing.kept) if tie else (), len(against))


PASS_TESTS = (
    (Criterion.BALANCED, balanced_test),
    (Criterion.READINGS, readings_test),
    (Criterion.SETTLED, settled_test),
    (Criterion.CERTAIN, certain_test),
)


def stored_check(passes, state_pages, records):
    """The instrument holds every page the run wrote, as it wrote it."""
    rows = []
    for pass_ in passes:
        if pass_.page is not PageState.WRITTEN or pass_.failure is not None:
            rows.append(PageCheck(pass_.mode, False, (), reached=False))
            continue
        ga, gb = gains(pass_)
        balances = resolved(pass_, records.get(id(pass_)))
        met, values = state.holds(state_pages.get(pass_.mode + 1), ga, gb, pass_.vref, balances)
        rows.append(PageCheck(pass_.mode, met, values))
    return Check(Evidence.STORED, all(r.met for r in rows if r.reached), rows)


def first_unmet(checks, cause):
    """The cause: the first criterion not met, in the checks' order; where
    the pass it names has damaged lines, the damage."""
    sure = {r.mode: r for r in checks[-1].passes}
    for check in checks[1:]:
        if cause is None and not check.met:
            bad = next((r for r in check.passes if not r.met), None)
            if bad is not None and not sure[bad.mode].met:
                # What a pass's figures fail is not known when its lines are
                # damaged: the damage is the cause.
                check, bad = checks[-1], sure[bad.mode]
            cause = Cause(
                check.criterion, bad.mode if bad else None, None, bad.values if bad else ()
            )
    return cause


def judge(run, state_pages=None, transcript_check=None):
    """The run's one verdict: calibrated when every criterion is met.
    `transcript_check` is what the run record says of the transcript
    (record.transcript_check), `state_pages` the instrument's pages when
    this is the run that left them."""
    passes = run.passes
    records = {id(p): record(p, state_pages) for p in passes if p.balancing.iterations}
    modes = [pass_.mode for pass_ in passes]
    from_start = all(pass_.camera_file is not None for pass_ in passes)
    files = [pass_ for pass_ in passes if not files_match(pass_)]
    in_order = modes == list(range(MODES)) and from_start and run.end is RunEnd.COMPLETED
    in_order = in_order and not files
    checks = [Check(Criterion.PASSES, in_order, [], tuple(modes))]
    cause = None if in_order else passes_cause(run, files)
    for criterion, test in PASS_TESTS:
        checks.append(per_pass(criterion, passes, lambda p: test(p, records.get(id(p)))))
    cause = first_unmet(checks, cause)
    written = sum(1 for p in passes if p.page is PageState.WRITTEN and p.failure is None)
    if state_pages is not None:
        held = stored_check(passes, state_pages, records)
        checks.append(held)
        if cause is None and not held.met:
            bad = next(r for r in held.passes if r.reached and not r.met)
            cause = Cause(Evidence.STORED, bad.mode, None, bad.values)
    if transcript_check is not None:
        unchanged = transcript_check[0] != "changed after the run"
        checks.insert(0, Check(Evidence.UNCHANGED, unchanged, [], transcript_check))
        if not unchanged:
            # Nothing a changed transcript says stands.
            cause = Cause(Evidence.UNCHANGED, None, None, transcript_check)
    kept = [records[id(p)] for p in passes if id(p) in records]
    return Judgement(
        run.number, cause is None, written, cause, checks, kept, plausibility(run, records)
    )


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
