"""The virtual instrument's state file as evidence: the pages the camera
holds against the pages a run wrote, by their codes and by their taps."""

import json
import math

# A stored page's tap beside the run's kept reading of it: farther apart
# than the balance limit (1 % of the reading), the reading did not measure
# what the camera holds (a camera read at the wrong depth reads a quarter or
# four times its taps). The instrument's taps are noise-free; a kept
# reading's noise is a small part of this.
TAP_TOLERANCE = 0.01


class StateError(Exception):
    pass


# A page's fields the report reads: the codes, always a code, and the taps'
# readings, a number or null (the instrument writes a reading that is not a
# number as null).
STATE_FIELDS = (
    ("gainA", True),
    ("gainB", True),
    ("vrefA", True),
    ("vrefB", True),
    ("tapA", False),
    ("tapB", False),
)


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
        raise StateError(
            "it is not the instrument's state (a JSON %s, not an object)" % type(state).__name__
        )
    pages = state.get("pages")
    if not isinstance(pages, dict):
        raise StateError('it is not the instrument\'s state (no "pages" record)')
    out = {}
    for key, page in pages.items():
        if not (isinstance(key, str) and key in ("1", "2", "3", "4")) or not isinstance(page, dict):
            raise StateError("it is not the instrument's state (page %r)" % (key,))
        entry = {}
        for name, codes in STATE_FIELDS:
            if name not in page:
                raise StateError(
                    "it is not the instrument's state (page %s has no %s)" % (key, name)
                )
            value = page[name]
            if codes:
                fits = isinstance(value, int) and 0 <= value <= 0xFFF
            else:
                fits = value is None or isinstance(value, (int, float)) and math.isfinite(value)
            if isinstance(value, bool) or not fits:
                raise StateError(
                    "it is not the instrument's state (page %s: %s is %s)"
                    % (key, name, json.dumps(value)[:40])
                )
            entry[name] = value
        out[int(key)] = entry
    log = state.get("log", [])
    if not isinstance(log, list) or not all(isinstance(e, str) for e in log):
        raise StateError("it is not the instrument's state (its log is not a list of texts)")
    return out


def taps_agree(inst, balances):
    """Whether the instrument's taps lie within TAP_TOLERANCE of every
    candidate kept reading (None: the instrument gives no taps)."""
    if inst is None or inst.get("tapA") is None or inst.get("tapB") is None or not balances:
        return None
    return all(
        abs(inst["tapA"] - b.a) <= TAP_TOLERANCE * b.a
        and abs(inst["tapB"] - b.b) <= TAP_TOLERANCE * b.b
        for b in balances
    )


def agrees(inst, gain_a, gain_b, vref_a, balances):
    """The instrument holds the page with the run's codes and its taps near
    the run's kept reading."""
    return (
        bool(inst)
        and inst.get("gainA") in gain_a
        and inst.get("gainB") in gain_b
        and inst.get("vrefA") == vref_a
        and taps_agree(inst, balances) is not False
    )


def holds(inst, gain_a, gain_b, vref_a, balances):
    """(met, values) of one written page under "the instrument holds the
    pages the run wrote": values name what disagrees."""
    if not inst:
        return False, ("not held",)
    codes = (("gain A", inst.get("gainA"), gain_a), ("gain B", inst.get("gainB"), gain_b))
    wrong = [name for name, stored, ours in codes if stored not in ours]
    if inst.get("vrefA") != vref_a:
        wrong.append("vref A")
    if wrong:
        return False, ("other codes",) + tuple(wrong)
    if taps_agree(inst, balances) is False:
        b = balances[0]
        return False, ("taps far", inst["tapA"], inst["tapB"], b.a, b.b)
    return True, ("held",)


def unexplained(pages, transcript):
    """The instrument's pages that no run of the file wrote."""
    written = {
        p.mode + 1
        for run in transcript.runs
        for p in run.passes
        if p.page.value == "written" and p.failure is None
    }
    return sorted(page for page in pages if page not in written)
