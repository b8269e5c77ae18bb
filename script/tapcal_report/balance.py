"""The kept reading of a pass at each candidate kept code, and its balance
as the program decided it."""

from dataclasses import dataclass
from typing import Optional

from .limits import BALANCE_LIMIT, PRESET_GAIN, TOP
from .model import FailureKind, PageState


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
