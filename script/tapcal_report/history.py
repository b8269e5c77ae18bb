"""A history: the runs of several transcripts grouped by the instrument
their run records name, each group in the order of the runs' starts, and
per page a warning where the as-found balance is drifting towards the
limit."""

from .limits import BALANCE_LIMIT

UNKNOWN = None  # the instrument of a transcript without a run record (or a record without a MAC)
# The trend is a straight line through the as-found balance of a page's
# last runs (at least TREND_LEAST of them), looked at this many runs ahead.
TREND_RUNS = 5
TREND_LEAST = 3
TREND_AHEAD = 3


def instrument_of(entry):
    kept = entry.facts.get("record")
    return (kept.get("instrument") or {}).get("mac") if kept else UNKNOWN


def groups(entries):
    """[(MAC or None, [entries])]: entries in time order, each instrument's
    in its own group, groups in the order of their first run."""
    out = {}
    for e in entries:
        out.setdefault(instrument_of(e), []).append(e)
    return list(out.items())


def time_words(entry):
    """The run's start as its record gives it, else the file's time, said
    as such."""
    kept = entry.facts.get("record")
    if kept:
        return "started %s" % (kept.get("started_local") or kept["started_utc"])
    return "file time %s, no run record" % (entry.facts.get("modified") or "-")


def start_column(entry):
    """The run's start in UTC for a table's column, or the file's time
    marked with "*"."""
    kept = entry.facts.get("record")
    if kept:
        return kept["started_utc"].replace("T", " ").rstrip("Z")
    return (entry.facts.get("modified") or "- -") + "*"


def trend(values):
    """(runs ahead, the value there) where a straight line through the last
    as-found values (in %) reaches the limit within TREND_AHEAD runs while
    the last is within it; else None."""
    ys = [v for v in values if v is not None][-TREND_RUNS:]
    limit = 100.0 * BALANCE_LIMIT
    if len(ys) < TREND_LEAST or abs(ys[-1]) > limit:
        return None
    n = len(ys)
    mx, my = (n - 1) / 2, sum(ys) / n
    den = sum((x - mx) ** 2 for x in range(n))
    slope = sum((x - mx) * (y - my) for x, y in enumerate(ys)) / den
    for ahead in range(1, TREND_AHEAD + 1):
        value = my + slope * (n - 1 + ahead - mx)
        if abs(value) >= limit:
            return ahead, value
    return None
