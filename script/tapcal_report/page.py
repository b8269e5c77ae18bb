"""The words: the HTML page (a Jinja2 template, autoescaped) and the text
table. Everything a person reads is said here, from the values that the
rebuild and the summary produce."""

import base64
import os

import jinja2

from .model import Decision, FailureKind, NoteKind, PageState, RunEnd, Stage
from . import history, limits, summary
from .summary import Criterion, Evidence, Outcome, Plausibility, Settled, pages_by_run

MODES = [
    (0, r".\x64tm6740Nd_8_x.CCA", 8),
    (1, r".\x64tm6740b2d_8_x.CCA", 8),
    (2, r".\x64tm6740Nd_10_x.CCA", 10),
    (3, r".\x64tm6740b2d_10_x.CCA", 10),
]
# Plots take about a third of a second each, and the table of a pass's
# readings some kB: a file of many runs gets every verdict and table of pages
# written, and plots and readings for its first passes only (a page of
# thousands of runs stays one a browser opens).
MAX_PLOTTED_PASSES = 16

STAGES = {
    Stage.SETUP: "the set-up of the pass",
    Stage.START: "the start of the calibration",
    Stage.SWEEP: "the reference-voltage sweep",
    Stage.SEARCH: "the coarse light search",
    Stage.DESCENT: "the fine light descent",
    Stage.SETTLING: "the settling",
    Stage.LOWERING: "the lowering of the light",
    Stage.BALANCING: "the gain balancing",
    Stage.PAGE: "the page write",
    Stage.DONE: "the end of the pass",
}
FAILURES = {
    FailureKind.EXCESS_VREF: "no reference-voltage code lifted tap A's dark level above 3.0",
    FailureKind.NO_FRAMES: "the camera's frames stopped for 1 s",
    FailureKind.PAGE_NOT_ACKNOWLEDGED: "the camera did not acknowledge the page command",
    FailureKind.CAMERA_NOT_ANSWERING: "the camera did not acknowledge a command of the procedure",
    FailureKind.LIGHT_NOT_ANSWERING: "the instrument did not take a write",
    FailureKind.IMAGE_TOO_SMALL: "the image is too small for the tap regions",
    FailureKind.NOT_BALANCED_AT_KEPT: "the reading at the kept code is not balanced within 1 %",
    FailureKind.GAIN_BOUND: "the raised gain reached its highest code",
    FailureKind.ITERATION_BOUND: "the taps did not meet within the iteration bound",
    FailureKind.LOWERING_RAN_OUT: "the light reached 0 with a tap still at the top of its range",
    FailureKind.CLIPPED_AT_KEPT: "a tap was clipped at the kept code",
    FailureKind.OUTSIDE_RANGE_AT_KEPT: "the reading at the kept code is outside the working range",
    FailureKind.TOO_NOISY: "the camera is too noisy: a tap still clipped",
    FailureKind.NOT_PROVEN_AT_KEPT: (
        "the kept reading's balance is not proven within 1 % by the margin of its uncertainty"
    ),
    FailureKind.PAGE_ANSWERED_TWICE: (
        "the camera answered the page command more than once (an ambiguous answer counts as none)"
    ),
    FailureKind.PRESET_NOT_ACKNOWLEDGED: "the camera did not acknowledge its preset",
    FailureKind.SETUP: "the set-up of the pass failed",
    FailureKind.ACQUISITION_START: "the acquisition did not start",
}
RUN_ENDS = {
    RunEnd.COMPLETED: "completed: four passes, then the closing prompt",
    RunEnd.PASS_FAILED: "ended with the closing prompt after pass {mode} failed",
    RunEnd.CLOSED_AFTER_PASS: "ended with the closing prompt after pass {mode}",
    RunEnd.NO_FRAME_GRABBER: (
        "ended with the closing prompt before any pass (the frame grabber did not open)"
    ),
    RunEnd.STARTUP_FAILED: "ended at start-up",
    RunEnd.SETUP_FAILED: "ended in the set-up of pass {mode}",
    RunEnd.CUT: "is cut off: the transcript ends in pass {mode}, in {stage}",
}
NOTES = {
    NoteKind.VREF_DISAGREES: "the sweep's line names code {0} where the lines counted give {1}",
    NoteKind.KEPT_AT_OR_BELOW_3: "a code was kept on a reading of 3.0 or below",
    NoteKind.SEARCH_STOPPED_OUTSIDE: (
        "the search stopped on a reading outside " + limits.WINDOW_TEXT
    ),
    NoteKind.WINDOW_WITHOUT_MESSAGE: (
        "a reading inside " + limits.WINDOW_TEXT + " without the line that ends the search"
    ),
    NoteKind.DESCENT_MET_AT_240: "the descent ended on a reading of 240.0 or above",
    NoteKind.DESCENT_NOT_MET_BELOW: "the descent went on after a reading below 240.0",
    NoteKind.LOWERED_OFF_STEPS: (
        "the light was lowered to {0}, which steps of {1} from {2} do not reach"
    ),
    NoteKind.CLIPPED_START: "the balancing started on a tap at or above 250.0",
    NoteKind.BALANCING_WENT_ON: "the balancing went on where its rule ends it",
    NoteKind.BALANCING_ENDED_DARKER: "the balancing ended while the raised tap was still darker",
    NoteKind.ITERATION_NUMBER: "iteration {0} where {1} comes next",
    NoteKind.BOUND_DISAGREES: "the bound names tap {0} code {1}, not the rebuilt code",
    NoteKind.LEVEL_NOT_TAKEN_DISAGREES: "the light refused level {0} where the rebuild has {1}",
    NoteKind.FIGURES_DISAGREE: (
        "the failure line prints A {0:.3f} B {1:.3f}, where the kept reading is A {2:.3f} B {3:.3f}"
    ),
    NoteKind.DAMAGED: (
        "a measurement line is damaged: from here the pass's levels and codes are uncertain"
    ),
}
DECISIONS = {
    Decision.KEPT: "above 3.0: code kept",
    Decision.NEXT_CODE: "3.0 or below: next code",
    Decision.BELOW: "below 235.0: light up",
    Decision.ABOVE: "above 240.0: light down",
    Decision.IN_WINDOW: "in " + limits.WINDOW_TEXT,
    Decision.NOT_BELOW_240: "not below 240.0: one step down",
    Decision.BELOW_240: "below 240.0",
    Decision.STEP: "raise one code",
    Decision.KEEP: "met: code kept",
    Decision.UNDO: "difference grew: back one code",
    Decision.UNDO_OR_KEEP: "back one code or kept: the printed digits cannot tell",
    Decision.BOUND: "bound",
    Decision.UNDECIDED: "not shown",
}


def hex3(v):
    return "%03X" % v if isinstance(v, int) else "-"


def codes(cands):
    """Candidate codes as the camera commands write them: "044", or "043 or
    044" where the printed digits cannot decide."""
    return " or ".join(hex3(c) for c in cands) if cands else "-"


def vref(v):
    return "%03X (%d)" % (v, v) if isinstance(v, int) else "-"


def stage_words(pass_):
    """Where a pass stopped. Between the settling and the first balancing
    reading the rebuild waits for either a balancing or a lowering line: with
    no light lowered that is the balancing, before its first reading."""
    if pass_.stage is Stage.LOWERING and not any(pt.stage is Stage.LOWERING for pt in pass_.light):
        return "the gain balancing, before its first reading"
    return STAGES[pass_.stage]


def run_end(run):
    last = run.passes[-1] if run.passes else None
    stage = stage_words(last) if last else "outside any pass"
    words = RUN_ENDS[run.end].format(mode=last.mode if last else "-", stage=stage)
    if run.end is RunEnd.CUT and run.next_run_line:
        words = (
            "is cut off in pass %s, in %s: the next run begins at line %d (a run stopped and"
            " another added to the same file)"
            % (last.mode if last else "-", stage, run.next_run_line)
        )
    if run.starts_mid_pass:
        words += (
            "; the transcript begins inside a pass, lines %d to %d, whose start it does not hold"
            % run.mid_pass_lines
        )
    return words


def balance_words(balances):
    return " or ".join(
        "%s: A %.3f B %.3f, B-A %+.2f %%"
        % (hex3(balance.code), balance.a, balance.b, balance.percent)
        for balance in balances
    )


def verdict_line(pass_, v):
    """The one line that says how a pass went."""
    parts = []
    if v.outcome is Outcome.PAGE_WRITTEN:
        parts.append("page %d written" % (pass_.mode + 1))
    elif v.outcome is Outcome.PAGE_NOT_SEEN:
        parts.append(
            "balancing ended; the transcript ends before page %d is seen written" % (pass_.mode + 1)
        )
    elif v.outcome is Outcome.PAGE_NOT_KNOWN:
        parts.append(
            "cut: whether page %d was stored is not known (the next run begins at line %s)"
            % (pass_.mode + 1, pass_.cut_by)
        )
    elif v.outcome is Outcome.FAILED:
        ended = ' (line %d: "%s")' % (v.failure.line, v.failure.text) if v.failure.text else ""
        parts.append(
            "failed in %s: %s%s" % (STAGES[v.failure.stage], failure_words(v.failure), ended)
        )
    elif pass_.cut_by:
        parts.append(
            "cut in %s where the next run begins (line %d)" % (stage_words(pass_), pass_.cut_by)
        )
    else:
        parts.append("cut in %s" % stage_words(pass_))
    if v.settled is Settled.SETTLED and v.unsettled == 0:
        parts.append("settled at once")
    elif v.settled is Settled.SETTLED:
        parts.append(
            "settled after %d unsettled reading%s" % (v.unsettled, "" if v.unsettled == 1 else "s")
        )
    elif v.settled is Settled.NEVER:
        parts.append("never settled (%d unsettled readings)" % v.unsettled)
    elif v.settled is Settled.CUT:
        parts.append("settling cut after %d unsettled readings" % v.unsettled)
    if v.balance:
        where = "at the kept code" if v.outcome is Outcome.PAGE_WRITTEN else "at the last code"
        parts.append("balance %s %s" % (where, balance_words(v.balance)))
        parts += balance_faults(v.balance)
    if v.uncertain_from:
        parts.append("uncertain from line %d (a damaged measurement)" % v.uncertain_from)
    return "; ".join(parts)


def balance_faults(balances):
    """Which of the balancing's two conditions a reading failed, and where
    the printed digits cannot show what the program decided."""
    out = []
    for balance in balances:
        if not balance.in_limit:
            out.append(
                "%s: B-A %+.2f %% is beyond the 1 %% limit" % (hex3(balance.code), balance.percent)
            )
        elif balance.boundary:
            out.append(
                "%s: B-A %+.2f %% is within the 1 %% limit as the program decided it (its unrounded"
                " comparison; the printed digits cannot show it beyond)"
                % (hex3(balance.code), balance.percent)
            )
        for tap, value in (("A", balance.a), ("B", balance.b)):
            if value >= limits.TOP:
                out.append("%s: tap %s at %.3f, at or above 250" % (hex3(balance.code), tap, value))
    return out


def failure_words(failure):
    """What ended a pass. A write the instrument refused names the node that
    refused it: the light source, or instrument node 127. A reading that is
    no measurement is said with the figures its line printed."""
    if failure.kind is FailureKind.LIGHT_NOT_ANSWERING and failure.text:
        if failure.text.startswith("Instrument node 127"):
            return "instrument node 127" + failure.text[len("Instrument node 127"):]
        return "the light source did not take a write"
    if failure.kind in (FailureKind.SETUP, FailureKind.ACQUISITION_START) and failure.text:
        # The program's own line, and the frame grabber's reason for it.
        if failure.values:
            return "%s failed: %s" % (failure.text, failure.values[0])
        return failure.text
    if failure.kind is FailureKind.NOT_PROVEN_AT_KEPT and failure.values:
        return "%s (A %.3f B %.3f, B-A %+.3f %% ± %.3f %% of their mean over %d frames)" % (
            (FAILURES[failure.kind],) + tuple(failure.values)
        )
    if failure.kind in summary.NO_MEASUREMENT and failure.values:
        return "%s (%s)" % (
            FAILURES[failure.kind],
            no_measurement_words(failure.kind, failure.values),
        )
    return FAILURES[failure.kind]


def no_measurement_words(kind, values):
    """The figures of a line that says a reading is no measurement."""
    if kind is FailureKind.CLIPPED_AT_KEPT:
        return "A %.1f %%, B %.1f %% of samples at full scale; limit %.1f %%" % (
            values + (limits.CLIPPED_SHARE,)
        )
    if kind is FailureKind.OUTSIDE_RANGE_AT_KEPT:
        return "A %.3f, B %.3f; range %.1f to %.1f" % values
    return "A %.1f %%, B %.1f %% of samples at full scale with both taps below %.1f" % (
        values[1],
        values[2],
        values[0],
    )


def verdict_class(v):
    if v.outcome is Outcome.FAILED:
        return "fail"
    if (
        v.uncertain_from
        or v.settled is Settled.NEVER
        or v.notes
        or any(not balance.within for balance in v.balance)
        or len(v.balance) > 1
        or v.outcome is not Outcome.PAGE_WRITTEN
    ):
        return "warn"
    return "ok"


def readings(pass_):
    """Every printed measurement of a pass with what it led to, for the
    pass's table of lines."""
    rows = []
    for s in pass_.sweep:
        code = vref(s.code) if s.code == pass_.vref else hex3(s.code)
        rows.append(
            (s.line, "sweep", "code %s" % code, fmt(s.value), DECISIONS.get(s.decision, ""))
        )
    for pt in pass_.light:
        label = {Stage.SEARCH: "search", Stage.DESCENT: "descent", Stage.LOWERING: "lowering"}[
            pt.stage
        ]
        level = "level %s" % (pt.level if pt.level is not None else "?")
        if not pt.taken:
            rows.append((pt.line, label, level, "-", "the light did not take it"))
        elif pt.stage is Stage.LOWERING and pt.level is None and pt.line is not None:
            # A lowering that ran until the taps read below the range.
            rows.append(
                (
                    pt.line,
                    label,
                    "levels not printed",
                    "no reading printed",
                    "taps below the range, a tap still clipped",
                )
            )
        else:
            rows.append(
                (
                    pt.line,
                    label,
                    level,
                    fmt(pt.value) if pt.value is not None else "no reading printed",
                    DECISIONS.get(pt.decision, ""),
                )
            )
    for it in pass_.balancing.iterations:
        rows.append(
            (
                it.line,
                "balancing %d" % it.number,
                "gain %s" % hex3(it.code),
                "A %.3f B %.3f" % (it.a, it.b),
                DECISIONS.get(it.decision, ""),
            )
        )
    return rows


def fmt(v):
    return "%.4f" % v if isinstance(v, float) else "damaged line" if v is None else str(v)


def environment():
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(os.path.join(os.path.dirname(__file__), "templates")),
        autoescape=True,
        trim_blocks=True,
        lstrip_blocks=True,
        undefined=jinja2.StrictUndefined,
    )
    env.filters.update(hex3=hex3, codes=codes, vref=vref)
    return env


CRITERIA = {
    Evidence.UNCHANGED: (
        "The transcript unchanged since the run (its run record's SHA-256 and size)"
    ),
    Evidence.STORED: (
        "The instrument holds the pages the run wrote: the same codes, each stored tap within "
        "1 % of the kept reading"
    ),
    Criterion.PASSES: (
        "All four passes, each from its first line, in order, with its mode's camera files, "
        "then the closing prompt"
    ),
    Criterion.BALANCED: "Each page's balance at the kept code within 1 % of the taps' mean",
    Criterion.READINGS: (
        "The kept readings of both taps in " + limits.RANGE_TEXT + ", clear of the clip"
    ),
    Criterion.SETTLED: "The sensor settled before the balancing (fewer than 10 unsettled readings)",
    Criterion.CERTAIN: (
        "Nothing uncertain: no damaged line, no tie the digits cannot decide, no line against the"
        " rules"
    ),
}


def pct(v):
    return "%+.2f %%" % v if v is not None else "-"


def balance_detail(values, balances):
    """Each kept reading's balance with the limit, its uncertainty where the
    transcript prints it, and how the program decided a boundary."""
    out = []
    for i, value in enumerate(values):
        words = "%s (limit ±1.00 %%)" % pct(value)
        x = balances[i] if balances and i < len(balances) else None
        if x is not None and x.margin is not None:
            words += " ± %.3f %% over %d frames" % (x.margin, x.frames)
        elif x is not None and x.frames is not None:
            words += ", measured again over %d frames" % x.frames
        if x is not None and x.boundary and x.in_limit:
            words += ", within as the program decided (digits cannot show it beyond)"
        out.append(words)
    return " or ".join(out)


def check_detail(criterion, row, balances=None):
    """The value a pass showed under a criterion."""
    v = row.values
    if not row.reached:
        return "not reached"
    if criterion is Evidence.STORED:
        return stored_words(v)
    if criterion is Criterion.BALANCED:
        return balance_detail(v, balances) if v else "no reading at a kept code"
    if criterion is Criterion.READINGS:
        if v and isinstance(v[0], FailureKind):
            return {
                FailureKind.CLIPPED_AT_KEPT: "clipped: ",
                FailureKind.OUTSIDE_RANGE_AT_KEPT: "outside: ",
                FailureKind.TOO_NOISY: "too noisy: ",
            }[v[0]] + no_measurement_words(v[0], v[1:])
        return (
            " or ".join("A %.3f B %.3f" % (v[i], v[i + 1]) for i in range(0, len(v), 2))
            if v
            else "no reading at a kept code"
        )
    if criterion is Criterion.SETTLED:
        if v == ("not reached",):
            return "not reached"
        unsettled, done = v
        if not done:
            return "cut after %d unsettled" % unsettled
        return (
            "at once"
            if unsettled == 0
            else "%d unsettled reading%s" % (unsettled, "" if unsettled == 1 else "s")
        )
    if criterion is Criterion.CERTAIN:
        line, tie, notes = v
        said = []
        if line:
            said.append("damaged line %d" % line)
        if tie:
            said.append("kept code %s: the printed digits cannot decide" % codes(tie))
        if notes:
            said.append("%d line%s against the rules" % (notes, "" if notes == 1 else "s"))
        return ", ".join(said) or "certain"
    return ""


def stored_words(values):
    """What the instrument holds of a page the run wrote."""
    what = values[0] if values else None
    if what == "held":
        return "held"
    if what == "not held":
        return "not held"
    if what == "other codes":
        return "held with other codes (%s)" % ", ".join(values[1:])
    if what == "taps far":
        return "held with taps A %.3f B %.3f, far from the kept reading A %.3f B %.3f" % values[1:]
    return "-"


def cause_words(cause, run):
    c = cause
    if c.criterion is Evidence.UNCHANGED:
        return "the transcript changed after the run: %s" % c.values[1]
    if c.criterion is Evidence.STORED:
        return "the instrument does not hold page %d as the run wrote it: %s" % (
            c.mode + 1,
            stored_words(c.values),
        )
    if c.criterion is Criterion.PASSES:
        if c.failure is not None:
            return "pass %d failed in %s: %s" % (
                c.mode,
                STAGES[c.failure.stage],
                failure_words(c.failure),
            )
        what = c.values[0] if c.values else None
        if what == "head":
            return "pass %d is in the transcript without its first lines" % c.mode
        if what == "mid-pass":
            return (
                "the transcript begins inside a pass (lines %d to %d) whose start it does not hold"
                % c.values[1:]
            )
        if what == "missing":
            gone = c.values[1:]
            return "pass%s %s %s not in the transcript" % (
                "" if len(gone) == 1 else "es",
                ", ".join(str(m) for m in gone),
                "is" if len(gone) == 1 else "are",
            )
        if what == "files":
            return (
                "pass %d's camera files do not match the mode: it printed %d x %d @ %d-bits where"
                " mode %d reads %d bits"
                % ((c.mode,) + tuple(c.values[1:4]) + (c.mode, limits.MODE_DEPTHS[c.mode]))
            )
        if what == "order":
            return "the passes are not in order (%s)" % ", ".join(str(m) for m in c.values[1:])
        if what == "cut" and run.next_run_line:
            return "the run stops in pass %d, in %s, where the next run begins (line %d)" % (
                c.mode,
                stage_words(run.passes[-1]),
                run.next_run_line,
            )
        if what == "cut":
            return "the transcript ends in pass %d, in %s" % (c.mode, stage_words(run.passes[-1]))
        if not run.passes:
            return "no pass was run: the run %s" % run_end(run)
        return "the run %s" % run_end(run)
    if c.criterion is Criterion.BALANCED:
        if not c.values:
            return "page %d has no reading at a kept code" % (c.mode + 1)
        return "page %d's balance at the kept code is %s, beyond the 1 %% limit" % (
            c.mode + 1,
            " or ".join(pct(x) for x in c.values),
        )
    if c.criterion is Criterion.READINGS and c.values and isinstance(c.values[0], FailureKind):
        return "page %d's %s (%s)" % (
            c.mode + 1,
            FAILURES[c.values[0]],
            no_measurement_words(c.values[0], c.values[1:]),
        )
    if c.criterion is Criterion.READINGS:
        return ("page %d's kept readings (%s) are not in " + limits.RANGE_TEXT) % (
            c.mode + 1,
            check_detail(c.criterion, summary.PageCheck(c.mode, False, c.values)),
        )
    if c.criterion is Criterion.SETTLED:
        return "page %d did not settle (%s)" % (
            c.mode + 1,
            check_detail(c.criterion, summary.PageCheck(c.mode, False, c.values)),
        )
    return "page %d is uncertain (%s)" % (
        c.mode + 1,
        check_detail(c.criterion, summary.PageCheck(c.mode, False, c.values)),
    )


def warning_words(w):
    v = w.values
    where = "pass %d (page %d): " % (w.mode, w.mode + 1) if w.mode is not None else ""
    if w.kind is Plausibility.SEARCH_NEVER_IN_WINDOW:
        return where + "the light search never reached " + limits.WINDOW_TEXT
    if w.kind is Plausibility.TAP_A_FALLS:
        return (
            where
            + "tap A read %.4f at light level %d but %.4f at the higher level %d: it falls as the "
            "light rises" % (v[1], v[0], v[3], v[2])
        )
    if w.kind is Plausibility.VREF_AT_ZERO:
        return (
            where
            + "the reference voltage was kept at code 0: the dark level was already %.4f there, "
            "above 3.0 (a noisy or offset camera)" % v
        )
    if w.kind is Plausibility.DARK_NOT_RISING:
        return (
            where
            + "the dark level does not rise with the code (%.4f at the first code read, %.4f at"
            " the "
            "last, %d codes)" % v
        )
    if w.kind is Plausibility.LEVELS_APART:
        return (
            "pages %d and %d: the light search set tap A at %.3f and %.3f, more than 5 counts apart"
            % (v[0] + 1, v[2] + 1, v[1], v[3])
        )
    if w.kind is Plausibility.LIGHT_OUTSIDE_WINDOW:
        return where + ("the light search set tap A at %.3f, outside " + limits.WINDOW_TEXT) % v
    return (
        where
        + "tap %s, not raised, moved %+.1f %% (%.3f to %.3f) during the balancing: the light or"
        " the "
        "sensor drifted" % (v[0], v[3], v[1], v[2])
    )


def judgement_view(run, j, rows=()):
    """The run's verdict, criteria, warnings and as found / as left, in
    words."""
    if j.calibrated:
        headline = "Calibrated: %d of 4 pages" % j.written
    else:
        headline = "Not calibrated: %d of 4 pages written; %s" % (
            j.written,
            cause_words(j.cause, run),
        )
    criteria = []
    for check in j.checks:
        if check.criterion is Criterion.PASSES:
            seen = ", ".join(str(m) for m in check.values) or "none"
            detail = ["passes seen: %s; the run %s" % (seen, run_end(run))]
        elif check.criterion is Evidence.UNCHANGED:
            detail = ["%s: %s" % check.values]
        else:
            shown = {r.mode: r for r in check.passes}
            detail = []
            for mode in range(limits.MODES):
                r = shown.get(mode)
                pass_ = next((x for x in run.passes if x.mode == mode), None)
                balances = summary.resolved(pass_, None) if pass_ is not None else None
                text = (
                    check_detail(check.criterion, r, balances)
                    if r
                    else absent_words(run, mode).split(":")[0]
                )
                if (
                    check.criterion in (Criterion.BALANCED, Criterion.READINGS)
                    and r
                    and r.reached
                    and not (r.values and isinstance(r.values[0], FailureKind))
                ):
                    # On the page each value stays on one line with its limit.
                    text = " or ".join(chunk.replace(" ", "\u00a0") for chunk in text.split(" or "))
                detail.append((mode + 1, r.met if r else False, text))
        criteria.append(
            {
                "text": CRITERIA[check.criterion],
                "met": check.met,
                "detail": detail,
                "per_page": check.criterion not in (Criterion.PASSES, Evidence.UNCHANGED),
            }
        )
    records = []
    by_pass = {r.pass_index: r for r in rows}
    for rec in j.records:
        left = " or ".join(tolerance_words(x, short=True) for x in rec.as_left) or "-"
        kept = codes(rec.kept)
        if rec.state_code is not None:
            kept += " (instrument: %s)" % hex3(rec.state_code)
        records.append(
            {
                "rec": rec,
                "found": tolerance_words(rec.as_found, found=True, short=True),
                "left": left,
                "kept": kept,
                "steps": " or ".join(str(x) for x in rec.steps) or "-",
                "row": by_pass.get(rec.index),
            }
        )
    return {
        "headline": headline,
        "cls": "ok" if j.calibrated else "fail",
        "criteria": criteria,
        "warnings": warnings_words(j.warnings),
        "records": records,
    }


def warnings_words(warnings):
    return [warning_words(w) for w in warnings]


def shot_uri(shots, mode):
    path = os.path.join(shots, "pass-%d.png" % mode) if shots else None
    if not path or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return "data:image/png;base64," + base64.b64encode(f.read()).decode("ascii")


def shot_flag(shots, mode):
    """Why a live-view picture is not what the operator saw, or None: one
    that is nearly all a single colour shows no image (a black window, or
    the console over it)."""
    path = os.path.join(shots, "pass-%d.png" % mode) if shots else None
    if not path or not os.path.isfile(path):
        return None
    flag_file = os.path.join(shots, "pass-%d.flag" % mode)
    if os.path.isfile(flag_file):
        with open(flag_file, encoding="utf-8", errors="replace") as f:
            return f.read().strip() or "flagged by the demo"
    try:
        from PIL import Image

        with Image.open(path) as img:
            small = img.convert("RGB").resize((64, 48))
    except Exception:  # noqa: BLE001 (a picture Pillow cannot read is flagged as such)
        return "the picture cannot be read"
    pixels = list(small.getdata())
    common, count = max(((c, pixels.count(c)) for c in set(pixels)), key=lambda x: x[1])
    near = sum(
        1 for px in pixels if max(abs(px[channel] - common[channel]) for channel in range(3)) <= 8
    )
    if near >= 0.95 * len(pixels):
        colour = "black" if sum(common) < 60 else "#%02x%02x%02x" % common
        return "the picture is nearly all one colour (%s): no live image is in it" % colour
    return None


def file_facts(path, name=None):
    """What the header says of a transcript file: its name, size, SHA-256 and
    the time it was last modified."""
    import datetime
    import hashlib

    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    st = os.stat(path)
    return {
        "name": name or os.path.basename(path),
        "size": st.st_size,
        "sha256": digest.hexdigest(),
        "modified": datetime.datetime.fromtimestamp(st.st_mtime).strftime("%Y-%m-%d %H:%M:%S"),
        "mtime": st.st_mtime,
    }


def render_html(transcript, summary_, *args, **kwargs):
    """The page, as html_pieces makes it, in one text."""
    return "".join(html_pieces(transcript, summary_, *args, **kwargs))


def html_pieces(
    transcript,
    summary_,
    modified=None,
    shots=None,
    plot=None,
    facts=None,
    state_pages=None,
    judgements=None,
):
    """The page in pieces, to be written as they come: the page of a file of
    thousands of runs is tens of MB, and its pieces as one text several
    times that. `plot(pass, kept)` gives the pass's plots (plots.pass_plots)."""
    if plot is None:
        from .plots import pass_plots as plot
    plotted = 0
    runs = []
    rows_of = pages_by_run(summary_)
    # The latest run first, in full: it is the one signed; the older ones
    # after it, newest first, folded.
    for index in reversed(range(len(transcript.runs))):
        run = transcript.runs[index]
        j = (
            judgements[index]
            if judgements
            else summary.judge(run, state_pages if summary_.state_run == run.number else None)
        )
        last = run is transcript.runs[-1]
        passes, plotted = pass_views(run, summary_, plot, shots if last else None, plotted)
        runs.append(run_view(run, summary_, j, rows_of.get(run.number, []), passes, last))
    if facts is None:
        facts = {"name": transcript.name, "size": None, "sha256": None, "modified": modified}
    latest = runs[0] if runs else None
    # Printed, the head of the page is one sheet and each pass of the latest
    # run in full starts one of its own.
    sheets = 1 + (sum(1 for x in latest["passes"] if not x["unplotted"]) if latest else 0)
    return (
        environment()
        .get_template("report.html")
        .generate(
            t=transcript,
            runs=runs,
            facts=facts,
            state_run=summary_.state_run,
            version=summary.VERSION,
            unexplained=unexplained_words(summary_.unexplained),
            camera=camera_after(transcript, summary_, runs),
            sheets=sheets,
            in_order=sorted(runs, key=lambda r: r["run"].number),
            signoff_of=(
                "the run above"
                if len(runs) == 1
                else "run %d, the last in the file" % runs[0]["run"].number
            ),
            PageState=PageState,
            RunEnd=RunEnd,
            plotted_max=MAX_PLOTTED_PASSES,
        )
    )


def pass_views(run, summary_, plot, shots, plotted):
    """The run's passes in words, the first MAX_PLOTTED_PASSES of the page
    (plotted of them already drawn) with their plots; and the new count."""
    passes = []
    for pass_ in run.passes:
        v = summary_.verdicts[(run.number, pass_.index)]
        in_full = plotted < MAX_PLOTTED_PASSES
        plotted += in_full
        passes.append(pass_view(run, pass_, v, plot(pass_, v.balance) if in_full else None, shots))
    return passes, plotted


def run_view(run, summary_, j, rows, passes, latest):
    """One run in words: its end, passes, modes, judgement and pages."""
    return {
        "run": run,
        "end": run_end(run),
        "passes": passes,
        "modes": mode_rows(run, summary_),
        "latest": latest,
        "j": judgement_view(run, j, rows),
        "pages": rows,
        "judgement": j,
        "unknown": [
            (u.line, u.text, u.count, STAGES[u.stage] if u.stage else "outside any pass")
            for u in run.unknown
        ],
    }


def pass_view(run, pass_, v, images, shots):
    """One pass in words; `images` None: drawn without plots or readings
    (beyond the passes a page draws in full)."""
    shot = shot_uri(shots, pass_.mode)
    return {
        "pass_": pass_,
        "v": v,
        "verdict": verdict_line(pass_, v),
        "cls": verdict_class(v),
        "failure": failure_words(v.failure) if v.failure else None,
        "stage": STAGES[v.failure.stage] if v.failure else None,
        "kept_words": kept_words(pass_, v),
        "notes": [(n.line, NOTES[n.kind].format(*n.values)) for n in pass_.notes],
        "readings": readings(pass_) if images is not None else [],
        "lines": pass_lines(run, pass_),
        "images": images or [],
        "unplotted": images is None,
        "shot": shot,
        "shot_flag": shot_flag(shots, pass_.mode) if shot else None,
    }


def mode_rows(run, summary_):
    """One row per pass as the run had them (a mode seen twice is two
    rows), then the modes it has no pass of, in the modes' order."""
    modes = []
    for mode, file, depth in MODES:
        seen = [x for x in run.passes if x.mode == mode]
        for pass_ in seen:
            v = summary_.verdicts[(run.number, pass_.index)]
            modes.append(
                {
                    "order": (pass_.index, 0),
                    "mode": mode,
                    "file": file,
                    "depth": depth,
                    "verdict": verdict_line(pass_, v),
                    "cls": verdict_class(v),
                }
            )
        if not seen:
            modes.append(
                {
                    "order": (len(run.passes), mode),
                    "mode": mode,
                    "file": file,
                    "depth": depth,
                    "verdict": absent_words(run, mode),
                    "cls": "",
                }
            )
    modes.sort(key=lambda row: row["order"])
    return modes


def camera_after(transcript, summary_, runs):
    """Per page what the camera holds after the file, as far as it shows:
    the run that wrote the page last, its codes, as left, and that run's
    verdict."""
    views = {r["run"].number: r for r in runs}
    out = []
    for number in range(1, limits.MODES + 1):
        row = next(
            (
                r
                for r in reversed(summary_.pages)
                if r.page == number
                and r.state is PageState.WRITTEN
                and summary_.verdicts[(r.run, r.pass_index)].outcome is Outcome.PAGE_WRITTEN
            ),
            None,
        )
        if row is None:
            out.append({"page": number, "row": None})
            continue
        view = views[row.run]
        rec = next((x for x in view["judgement"].records if x.index == row.pass_index), None)
        out.append(
            {
                "page": number,
                "row": row,
                "run": row.run,
                "gain_a": codes(row.gain_a),
                "gain_b": codes(row.gain_b),
                "vref": vref(row.vref_a),
                "left": " or ".join(tolerance_words(x) for x in rec.as_left) if rec else "-",
                "verdict": view["j"]["headline"],
                "cls": view["j"]["cls"],
            }
        )
    return out


def pass_lines(run, pass_):
    """The first and last line of the transcript a pass holds."""
    later = [x.first_line for x in run.passes[pass_.index + 1: pass_.index + 2]]
    return pass_.first_line, (later[0] - 1 if later else run.last_line)


def kept_words(pass_, v):
    """The raised tap's code: kept where the page was written, else only
    where the balancing stopped."""
    balancing = pass_.balancing
    if not balancing.kept:
        return None
    if v.outcome is Outcome.PAGE_WRITTEN:
        return "Tap %s gain kept at %s." % (" or ".join(balancing.raised), codes(balancing.kept))
    return "The balancing stopped with tap %s's gain at %s; no page was stored." % (
        " or ".join(balancing.raised),
        codes(balancing.kept),
    )


def absent_words(run, mode):
    """A mode the run has no pass of."""
    later = [pass_ for pass_ in run.passes if pass_.mode > mode]
    if later:
        return "not in the transcript (it holds a later pass)"
    if run.end is RunEnd.CUT:
        return "not in the transcript: it ends before this pass"
    return "not reached: the run ended before this pass"


def page_table_text(transcript, summary, judgements=None):
    out = []
    rows_of = pages_by_run(summary)
    for index, run in enumerate(transcript.runs):
        rows = rows_of.get(run.number, [])
        with_state = summary.state_run == run.number
        out.append(
            "run %d (lines %d to %d): %s (line %d)"
            % (run.number, run.first_line, run.last_line, run_end(run), run.end_line)
        )
        head = "page  raised  gain A     gain B     vref A     tap A    tap B   B-A %"
        if with_state:
            head += "  instrument: gain A gain B vref A  tap A    tap B    agrees"
        out.append(head)
        for r in rows:
            if r.balance:
                bal = r.balance[-1] if len(r.balance) == 1 else None
            else:
                bal = None
            taps = (
                "%7.3f  %7.3f  %+6.2f" % (bal.a, bal.b, bal.percent)
                if bal
                else " or ".join("%.3f/%.3f" % (balance.a, balance.b) for balance in r.balance)
                or "-"
            )
            line = "%4d  %6s  %-9s  %-9s  %-9s  %s" % (
                r.page,
                " or ".join(r.raised),
                codes(r.gain_a),
                codes(r.gain_b),
                vref(r.vref_a),
                taps,
            )
            if r.state is PageState.UNKNOWN:
                line += "  (cut by the next run: whether it was stored is not known)"
            if r.state is PageState.NOT_SEEN:
                line += "  (page command not seen: the transcript ends here)"
            if r.uncertain_from:
                line += "  (uncertain from line %d)" % r.uncertain_from
            if with_state:
                inst = r.instrument or {}
                itaps = "  ".join(
                    "%7.3f" % inst[tap] if inst.get(tap) is not None else "      -"
                    for tap in ("tapA", "tapB")
                )
                line += "              %6s %6s %6s  %s  %s" % (
                    hex3(inst.get("gainA")),
                    hex3(inst.get("gainB")),
                    hex3(inst.get("vrefA")),
                    itaps,
                    "yes" if r.agrees else "NO",
                )
            out.append(line)
        if not rows:
            out.append("(no page written)")
        elif with_state:
            out.append(
                "(instrument: the pages of the virtual instrument's state file; its taps are its"
                " own noise-free values)"
            )
        j = judgements[index] if judgements else judge_run(run)
        if with_state:
            out += ["instrument: " + w for w in unexplained_words(summary.unexplained)]
        out.append("verdict: " + headline(run, j))
        out += ["warning: " + w for w in warnings_words(j.warnings)]
    return "\n".join(out) + "\n"


def unexplained_words(unexplained):
    return [
        "holds page %d (gain A %s, gain B %s, vref A %s), which no run in this file wrote"
        % (number, hex3(inst.get("gainA")), hex3(inst.get("gainB")), hex3(inst.get("vrefA")))
        for number, inst in unexplained
    ]


def judge_run(run):
    return summary.judge(run)


def headline(run, j):
    """The run's verdict in one line: what the page puts at the top."""
    if j.calibrated:
        return "Calibrated: %d of 4 pages" % j.written
    return "Not calibrated: %d of 4 pages written; %s" % (j.written, cause_words(j.cause, run))


def history_view(entries):
    """Per page, the rows of a history in words, and the page's drift
    towards the limit where its as-found trend reaches it."""
    hist = summary.history(entries)
    pages = []
    for page_no, rows in hist.items():
        view = []
        for r in rows:
            e = entries[r.file]
            view.append(
                {
                    "r": r,
                    "file": e.facts["name"],
                    "modified": e.facts.get("modified") or "-",
                    "when": history.time_words(e),
                    "start": history.start_column(e),
                    "gain_a": codes(r.gain_a),
                    "gain_b": codes(r.gain_b),
                    "vref": vref(r.vref),
                    "found": tolerance_words(r.as_found, found=True, short=True),
                    "left": " or ".join(tolerance_words(x, short=True) for x in r.as_left) or "-",
                    "verdict": "calibrated" if r.calibrated else "NOT calibrated",
                    "stored": "stored" if r.written else "NOT stored",
                    "level": r.level if r.level is not None else "-",
                }
            )
        drift = history.trend([r.as_found for r in rows])
        words = None
        if drift is not None:
            words = (
                "page %d: the as-found balance nears the 1 %% limit over the last runs (%s); a"
                " straight line through them reaches %+.2f %% within %d run%s"
                % (
                    page_no,
                    ", ".join(pct(r.as_found) for r in rows[-history.TREND_RUNS:]),
                    drift[1],
                    drift[0],
                    "" if drift[0] == 1 else "s",
                )
            )
        pages.append({"page": page_no, "rows": view, "rows_raw": rows, "drift": words})
    return pages


def tolerance_words(value, found=False, short=False):
    """A balance with the ±1 % limit and whether it is in it; an as-found
    out of it was adjusted."""
    if value is None:
        return "-"
    if abs(value) <= 100 * limits.BALANCE_LIMIT:
        return "%s in" % pct(value) if short else "%s (in ±1 %%)" % pct(value)
    if short:
        return "%s OUT%s" % (pct(value), ", adjusted" if found else "")
    return "%s (OUT of ±1 %%%s)" % (pct(value), ", adjusted" if found else "")


def instrument_words(mac):
    return "instrument %s" % mac if mac else "instrument not known (no run record names it)"


def history_text(entries, skipped=()):
    out = []
    for path, why in skipped:
        out.append("skipped: %s" % (why if why.startswith(path) else "%s: %s" % (path, why)))
    for number, (mac, group) in enumerate(history.groups(entries)):
        if number:
            out.append("")
        out.append(
            "%s: %d transcript%s"
            % (instrument_words(mac), len(group), "" if len(group) == 1 else "s")
        )
        for e in group:
            for run, j in zip(e.transcript.runs, e.judgements):
                out.append(
                    "%s (%s) run %d: %s"
                    % (e.facts["name"], history.time_words(e), run.number, headline(run, j))
                )
        for pg in history_view(group):
            out.append("")
            out.append("page %d" % pg["page"])
            out.append(
                "  %-28s %-20s %3s  %-9s %-9s %-9s %-22s %-14s %6s  %s"
                % (
                    "transcript",
                    "started (* file time)",
                    "run",
                    "gain A",
                    "gain B",
                    "vref A",
                    "as found",
                    "as left",
                    "level",
                    "verdict",
                )
            )
            for x in pg["rows"]:
                out.append(
                    "  %-28s %-20s %3d  %-9s %-9s %-9s %-22s %-14s %6s  %s, %s"
                    % (
                        x["file"][:28],
                        x["start"],
                        x["r"].run,
                        x["gain_a"],
                        x["gain_b"],
                        x["vref"],
                        x["found"],
                        x["left"],
                        x["level"],
                        x["verdict"],
                        x["stored"],
                    )
                )
            if not pg["rows"]:
                out.append("  (not balanced in any run)")
            if pg["drift"]:
                out.append("  warning: " + pg["drift"])
    return "\n".join(out) + "\n"


def render_history(entries, plot=None, skipped=()):
    """The history page: per instrument each run's verdict, then per page
    its rows over the runs and a plot of them."""
    if plot is None:
        from .plots import history_plot as plot
    instruments = []
    for mac, group in history.groups(entries):
        runs = []
        for i, e in enumerate(group):
            for run, j in zip(e.transcript.runs, e.judgements):
                view = judgement_view(run, j)
                runs.append(
                    {
                        "file": i + 1,
                        "facts": e.facts,
                        "run": run,
                        "headline": view["headline"],
                        "cls": view["cls"],
                        "warnings": view["warnings"],
                        "when": history.time_words(e),
                    }
                )
        labels = [(i, run.number) for i, e in enumerate(group) for run in e.transcript.runs]
        pages = history_view(group)
        for pg in pages:
            pg["image"] = plot(pg["page"], pg["rows_raw"], labels) if pg["rows_raw"] else None
        instruments.append(
            {"name": instrument_words(mac), "entries": group, "runs": runs, "pages": pages}
        )
    return (
        environment()
        .get_template("history.html")
        .render(
            entries=entries,
            instruments=instruments,
            version=summary.VERSION,
            signoff_of="this history",
            skipped=[
                why if why.startswith(path) else "%s: %s" % (path, why) for path, why in skipped
            ],
        )
    )
