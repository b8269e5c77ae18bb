"""The words: the HTML page (a Jinja2 template, autoescaped) and the text
table. Everything a person reads is said here, from the values that the
rebuild and the summary produce."""

import base64
import os

import jinja2

from .model import Decision, FailureKind, NoteKind, PageState, RunEnd, Stage
from .summary import Outcome, Settled, pages_by_run

MODES = [
    (0, r".\x64tm6740Nd_8_x.CCA", 8),
    (1, r".\x64tm6740b2d_8_x.CCA", 8),
    (2, r".\x64tm6740Nd_10_x.CCA", 10),
    (3, r".\x64tm6740b2d_10_x.CCA", 10),
]
# Plots take about a third of a second each; a file of many runs gets its
# tables in full and plots for its first passes only.
MAX_PLOTTED_PASSES = 16

STAGES = {
    Stage.SETUP: "the set-up of the pass", Stage.START: "the start of the calibration",
    Stage.SWEEP: "the reference-voltage sweep", Stage.SEARCH: "the coarse light search",
    Stage.DESCENT: "the fine light descent", Stage.SETTLING: "the settling",
    Stage.LOWERING: "the lowering of the light", Stage.BALANCING: "the gain balancing",
    Stage.PAGE: "the page write", Stage.DONE: "the end of the pass",
}
FAILURES = {
    FailureKind.EXCESS_VREF: "no reference-voltage code lifted tap A's dark level above 3.0",
    FailureKind.NO_FRAMES: "the camera's frames stopped for 1 s",
    FailureKind.PAGE_NOT_ACKNOWLEDGED: "the camera did not acknowledge the page command",
    FailureKind.CAMERA_NOT_ANSWERING: "the camera did not acknowledge a command of the procedure",
    FailureKind.LIGHT_NOT_ANSWERING: "the light source did not take a write",
    FailureKind.IMAGE_TOO_SMALL: "the image is too small for the tap regions",
    FailureKind.NOT_BALANCED_AT_KEPT: "the reading at the kept code is not balanced within 1 %",
    FailureKind.GAIN_BOUND: "the raised gain reached its highest code",
    FailureKind.ITERATION_BOUND: "the taps did not meet within the iteration bound",
    FailureKind.LOWERING_RAN_OUT: "the light reached 0 with a tap still at the top of its range",
    FailureKind.PRESET_NOT_ACKNOWLEDGED: "the camera did not acknowledge its preset",
    FailureKind.SETUP: "the set-up of the pass failed",
    FailureKind.ACQUISITION_START: "the acquisition did not start",
}
RUN_ENDS = {
    RunEnd.COMPLETED: "completed: four passes, then the closing prompt",
    RunEnd.PASS_FAILED: "ended with the closing prompt after pass {mode} failed",
    RunEnd.CLOSED_AFTER_PASS: "ended with the closing prompt after pass {mode}",
    RunEnd.NO_FRAME_GRABBER: "ended with the closing prompt before any pass (the frame grabber did not open)",
    RunEnd.STARTUP_FAILED: "ended at start-up",
    RunEnd.SETUP_FAILED: "ended in the set-up of pass {mode}",
    RunEnd.CUT: "the transcript ends mid-run, in pass {mode}, {stage}",
}
NOTES = {
    NoteKind.VREF_DISAGREES: "the sweep's line names code {0} where the lines counted give {1}",
    NoteKind.KEPT_AT_OR_BELOW_3: "a code was kept on a reading of 3.0 or below",
    NoteKind.SEARCH_STOPPED_OUTSIDE: "the search stopped on a reading outside 235 to 240",
    NoteKind.WINDOW_WITHOUT_MESSAGE: "a reading inside 235 to 240 without the line that ends the search",
    NoteKind.DESCENT_MET_AT_240: "the descent ended on a reading of 240.0 or above",
    NoteKind.DESCENT_NOT_MET_BELOW: "the descent went on after a reading below 240.0",
    NoteKind.LOWERED_OFF_STEPS: "the light was lowered to {0}, which steps of {1} from {2} do not reach",
    NoteKind.CLIPPED_START: "the balancing started on a tap at or above 250.0",
    NoteKind.BALANCING_WENT_ON: "the balancing went on where its rule ends it",
    NoteKind.BALANCING_ENDED_DARKER: "the balancing ended while the raised tap was still darker",
    NoteKind.ITERATION_NUMBER: "iteration {0} where {1} comes next",
    NoteKind.BOUND_DISAGREES: "the bound names tap {0} code {1}, not the rebuilt code",
    NoteKind.LEVEL_NOT_TAKEN_DISAGREES: "the light refused level {0} where the rebuild has {1}",
    NoteKind.DAMAGED: "a measurement line is damaged: from here the pass's levels and codes are uncertain",
}
DECISIONS = {
    Decision.KEPT: "above 3.0: code kept", Decision.NEXT_CODE: "3.0 or below: next code",
    Decision.BELOW: "below 235.0: light up", Decision.ABOVE: "above 240.0: light down",
    Decision.IN_WINDOW: "in 235 to 240", Decision.NOT_BELOW_240: "not below 240.0: one step down",
    Decision.BELOW_240: "below 240.0", Decision.STEP: "raise one code", Decision.KEEP: "met: code kept",
    Decision.UNDO: "difference grew: back one code", Decision.UNDO_OR_KEEP: "back one code or kept: "
    "the printed digits cannot tell", Decision.BOUND: "bound", Decision.UNDECIDED: "not shown",
}


def hex3(v):
    return "%03X" % v if isinstance(v, int) else "-"


def codes(cands):
    """Candidate codes as the camera commands write them: "044", or "043 or
    044" where the printed digits cannot decide."""
    return " or ".join(hex3(c) for c in cands) if cands else "-"


def vref(v):
    return "%03X (%d)" % (v, v) if isinstance(v, int) else "-"


def run_end(run):
    last = run.passes[-1] if run.passes else None
    stage = STAGES[last.stage] if last else "outside any pass"
    return RUN_ENDS[run.end].format(mode=last.mode if last else "-", stage=stage)


def balance_words(balances):
    return " or ".join("%s: A %.3f B %.3f, B-A %+.2f %%" % (hex3(b.code), b.a, b.b, b.percent) for b in balances)


def verdict_line(p, v):
    """The one line that says how a pass went."""
    parts = []
    if v.outcome is Outcome.PAGE_WRITTEN:
        parts.append("page %d written" % (p.mode + 1))
    elif v.outcome is Outcome.PAGE_NOT_SEEN:
        parts.append("balancing ended; the transcript ends before page %d is seen written" % (p.mode + 1))
    elif v.outcome is Outcome.FAILED:
        ended = ' (line %d: "%s")' % (v.failure.line, v.failure.text) if v.failure.text else ""
        parts.append("failed in %s: %s%s" % (STAGES[v.failure.stage], FAILURES[v.failure.kind], ended))
    else:
        parts.append("cut in %s" % STAGES[p.stage])
    if v.settled is Settled.SETTLED and v.unsettled == 0:
        parts.append("settled at once")
    elif v.settled is Settled.SETTLED:
        parts.append("settled after %d unsettled reading%s" % (v.unsettled, "" if v.unsettled == 1 else "s"))
    elif v.settled is Settled.NEVER:
        parts.append("never settled (%d unsettled readings)" % v.unsettled)
    elif v.settled is Settled.CUT:
        parts.append("settling cut after %d unsettled readings" % v.unsettled)
    if v.balance:
        parts.append("balance at the kept code " + balance_words(v.balance))
        if any(not b.within for b in v.balance):
            parts.append("not within 1 % of the taps' mean, or a tap at 250 or above")
    if v.uncertain_from:
        parts.append("uncertain from line %d (a damaged measurement)" % v.uncertain_from)
    return "; ".join(parts)


def verdict_class(v):
    if v.outcome is Outcome.FAILED:
        return "fail"
    if v.uncertain_from or v.settled is Settled.NEVER or v.notes or any(not b.within for b in v.balance) \
            or len(v.balance) > 1 or v.outcome is not Outcome.PAGE_WRITTEN:
        return "warn"
    return "ok"


def readings(p):
    """Every printed measurement of a pass with what it led to, for the
    pass's table of lines."""
    rows = []
    for s in p.sweep:
        rows.append((s.line, "sweep", "code %s" % (vref(s.code) if s.code == p.vref else hex3(s.code)), fmt(s.value),
                     DECISIONS.get(s.decision, "")))
    for pt in p.light:
        label = {Stage.SEARCH: "search", Stage.DESCENT: "descent", Stage.LOWERING: "lowering"}[pt.stage]
        level = "level %s" % (pt.level if pt.level is not None else "?")
        if not pt.taken:
            rows.append((pt.line, label, level, "-", "the light did not take it"))
        else:
            rows.append((pt.line, label, level, fmt(pt.value) if pt.value is not None else "no reading printed",
                         DECISIONS.get(pt.decision, "")))
    for it in p.balancing.iterations:
        rows.append((it.line, "balancing %d" % it.number, "gain %s" % hex3(it.code),
                     "A %.3f B %.3f" % (it.a, it.b), DECISIONS.get(it.decision, "")))
    return rows


def fmt(v):
    return "%.4f" % v if isinstance(v, float) else "damaged line" if v is None else str(v)


def environment():
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(os.path.dirname(__file__), "templates")),
                             autoescape=True, trim_blocks=True, lstrip_blocks=True,
                             undefined=jinja2.StrictUndefined)
    env.filters.update(hex3=hex3, codes=codes, vref=vref)
    return env


def shot_uri(shots, mode):
    path = os.path.join(shots, "pass-%d.png" % mode) if shots else None
    if not path or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return "data:image/png;base64," + base64.b64encode(f.read()).decode("ascii")


def render_html(transcript, summary, modified=None, shots=None, plot=None):
    """The page. `plot(pass, kept)` gives the pass's plots (plots.pass_plots)."""
    if plot is None:
        from .plots import pass_plots as plot
    plotted = 0
    runs = []
    rows_of = pages_by_run(summary)
    for run in transcript.runs:
        passes = []
        for p in run.passes:
            v = summary.verdicts[(run.number, p.index)]
            images = []
            if plotted < MAX_PLOTTED_PASSES:
                images = plot(p, v.balance)
                plotted += 1
            passes.append({
                "p": p, "v": v, "verdict": verdict_line(p, v), "cls": verdict_class(v),
                "failure": FAILURES[v.failure.kind] if v.failure else None,
                "stage": STAGES[v.failure.stage] if v.failure else None,
                "notes": [(n.line, NOTES[n.kind].format(*n.values)) for n in p.notes],
                "readings": readings(p), "images": images, "unplotted": plotted >= MAX_PLOTTED_PASSES
                and not images, "shot": shot_uri(shots, p.mode) if run is transcript.runs[-1] else None,
            })
        modes = []
        for mode, file, depth in MODES:
            p = next((x for x in run.passes if x.mode == mode), None)
            v = summary.verdicts.get((run.number, p.index)) if p else None
            modes.append({"mode": mode, "file": file, "depth": depth,
                          "verdict": verdict_line(p, v) if p else "not run",
                          "cls": verdict_class(v) if p else ""})
        runs.append({"run": run, "end": run_end(run), "passes": passes, "modes": modes,
                     "pages": rows_of.get(run.number, []),
                     "unknown": [(u.line, u.text, u.count, STAGES[u.stage] if u.stage else "outside any pass")
                                 for u in run.unknown]})
    return environment().get_template("report.html").render(
        t=transcript, runs=runs, modified=modified, state_run=summary.state_run,
        PageState=PageState, RunEnd=RunEnd, plotted_max=MAX_PLOTTED_PASSES)


def page_table_text(transcript, summary):
    out = []
    rows_of = pages_by_run(summary)
    for run in transcript.runs:
        rows = rows_of.get(run.number, [])
        with_state = summary.state_run == run.number
        out.append("run %d (lines %d to %d): %s (line %d)" % (run.number, run.first_line, run.last_line,
                                                          run_end(run), run.end_line))
        head = "page  raised  gain A     gain B     vref A     tap A    tap B   B-A %"
        if with_state:
            head += "  instrument: gain A gain B vref A  tap A    tap B    agrees"
        out.append(head)
        for r in rows:
            if r.balance:
                bal = r.balance[-1] if len(r.balance) == 1 else None
            else:
                bal = None
            taps = "%7.3f  %7.3f  %+6.2f" % (bal.a, bal.b, bal.percent) if bal else \
                " or ".join("%.3f/%.3f" % (b.a, b.b) for b in r.balance) or "-"
            line = "%4d  %6s  %-9s  %-9s  %-9s  %s" % (r.page, " or ".join(r.raised), codes(r.gain_a),
                                                       codes(r.gain_b), vref(r.vref_a), taps)
            if r.state is PageState.NOT_SEEN:
                line += "  (page command not seen: the transcript ends here)"
            if r.uncertain_from:
                line += "  (uncertain from line %d)" % r.uncertain_from
            if with_state:
                inst = r.instrument or {}
                itaps = "  ".join("%7.3f" % inst[tap] if inst.get(tap) is not None else "      -"
                                  for tap in ("tapA", "tapB"))
                line += "              %6s %6s %6s  %s  %s" % (hex3(inst.get("gainA")), hex3(inst.get("gainB")),
                                                             hex3(inst.get("vrefA")), itaps,
                                                             "yes" if r.agrees else "NO")
            out.append(line)
        if not rows:
            out.append("(no page written)")
    return "\n".join(out) + "\n"
