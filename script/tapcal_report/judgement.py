"""Judging a run: its one verdict, the criteria behind it (the lines, and
with them the run record and the instrument's state as evidence), the
pages' as found and as left, and the plausibility warnings. Values only;
the page puts them into words."""

import enum
import math
from dataclasses import dataclass, field
from typing import Optional

from . import state
from .balance import balance_at, gains
from .limits import (
    MODE_DEPTHS,
    MODES,
    PRESET_GAIN,
    READING_LOW,
    SETTLED_CHANGE,
    SETTLING_MOST,
    TOP,
    WINDOW,
)
from .model import FailureKind, NoteKind, PageState, RunEnd, Stage
from .read import CAMERA_FILES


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
