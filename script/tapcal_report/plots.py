"""The plots of a pass: the sweep, the light search and descent (whole, and
zoomed on the 235 to 240 window) and the balancing, each a PNG of about
600 x 400 px. Only what the transcript printed is drawn; a stage the pass
never reached has no plot."""

import base64
import io

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, MaxNLocator  # noqa: E402

from .model import Stage  # noqa: E402
from .rebuild import DARK_THRESHOLD, SWEEP_CODES, WINDOW_HIGH, WINDOW_LOW  # noqa: E402

SIZE = (6.0, 4.0)  # inches, at DPI: 600 x 400 px
DPI = 100
plt.rcParams.update({
    "font.size": 9, "axes.titlesize": 10, "axes.labelsize": 9, "legend.fontsize": 9,
    "xtick.labelsize": 9, "ytick.labelsize": 9, "axes.grid": True, "grid.alpha": 0.3,
    "figure.dpi": DPI, "savefig.dpi": DPI,
})
BLUE, ORANGE, PURPLE, RED, GREEN, GREY = "#1f5fa8", "#e67e22", "#8e44ad", "#c0392b", "#27ae60", "#7f8c8d"
INTENSITY = "tap A intensity (8-bit counts)"


def image(draw, *args):
    """One plot drawn by `draw(ax, *args)`, as a data: URI."""
    fig, ax = plt.subplots(figsize=SIZE)
    try:
        draw(ax, *args)
        fig.tight_layout()
        buf = io.BytesIO()
        fig.savefig(buf, format="png")
    finally:
        plt.close(fig)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def draw_sweep(ax, p):
    pts = [s for s in p.sweep if s.value is not None]
    ax.plot([s.code for s in pts], [s.value for s in pts], "o-", color=BLUE, ms=5, label="tap A dark level")
    for s in p.sweep:
        if s.value is None:
            ax.plot([s.code], [0], "x", color=RED, ms=8, clip_on=False, label="line damaged")
    ax.axhline(DARK_THRESHOLD, color=RED, ls="--", lw=1, label="threshold 3.0")
    if p.vref is not None:
        ax.axvline(p.vref, color=GREEN, lw=1.5, label="kept: %03X (%d)" % (p.vref, p.vref))
    ax.set_xlim(-0.5, SWEEP_CODES - 0.5)
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("tap A reference-voltage code")
    ax.set_ylabel("tap A dark level (8-bit counts)")
    ax.set_title("Reference-voltage sweep")
    ax.legend(loc="upper left")


def light_points(p):
    return [pt for pt in p.light if pt.level is not None]


def draw_light(ax, p, zoom):
    pts = light_points(p)
    ax.axhspan(WINDOW_LOW, WINDOW_HIGH, color="#f1c40f", alpha=0.35, label="window 235 to 240")
    styles = ((Stage.SEARCH, "o", BLUE, "search"), (Stage.DESCENT, "s", PURPLE, "descent"))
    for stage, marker, colour, label in styles:
        read = [pt for pt in pts if pt.stage is stage and pt.value is not None]
        if read:
            ax.plot([pt.level for pt in read], [pt.value for pt in read], marker, color=colour, ms=5,
                    label=label, ls="none")
    if not zoom:
        search = [pt for pt in pts if pt.stage is Stage.SEARCH and pt.value is not None]
        for i, pt in enumerate(search):
            ax.annotate(str(i + 1), (pt.level, pt.value), fontsize=9, xytext=(4, 4), textcoords="offset points")
    # Levels written without a reading printed (the lowering, a write the
    # light refused) are marked on the light axis.
    bare = [pt for pt in pts if pt.value is None]
    if bare:
        ax.plot([pt.level for pt in bare], [0.0] * len(bare), "|", color=RED, ms=14, mew=1.5,
                transform=ax.get_xaxis_transform(), clip_on=False,
                label="level without a reading (%d)" % len(bare))
    ax.set_xlabel("light level (0 to 65535)")
    ax.set_ylabel(INTENSITY)
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    if zoom:
        near = [pt for pt in pts if pt.value is not None and 228.0 <= pt.value <= 247.0] or \
            [pt for pt in pts if pt.value is not None]
        levels = [pt.level for pt in near] + [pt.level for pt in bare]
        if levels:
            lo, hi = min(levels), max(levels)
            pad = max((hi - lo) * 0.15, 0.01 * hi, 100)
            ax.set_xlim(lo - pad, hi + pad)
        ax.set_ylim(228.0, 247.0)
        ax.set_title("Light near the window (zoomed)")
        ax.legend(loc="lower left")
    else:
        ax.set_xlim(-2000, 67535)
        ax.set_ylim(bottom=0, top=max([260.0] + [pt.value for pt in pts if pt.value is not None
                                                  and pt.value == pt.value]))
        ax.set_title("Light search and descent")
        ax.legend(loc="upper left")


def draw_balancing(ax, p, kept):
    its = p.balancing.iterations
    xs = [it.number for it in its]
    ax.plot(xs, [it.a for it in its], "o-", color=BLUE, ms=5, label="tap A")
    ax.plot(xs, [it.b for it in its], "s-", color=ORANGE, ms=5, label="tap B")
    ax.set_xlabel("balancing iteration (raised tap's gain code above)")
    ax.set_ylabel("intensity (8-bit counts)")
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax2 = ax.twinx()
    ax2.grid(False)
    pct = [100.0 * (it.b - it.a) / ((it.a + it.b) / 2) if it.a + it.b else 0.0 for it in its]
    ax2.plot(xs, pct, "^--", color=GREY, ms=4, lw=1, label="B-A (%)")
    ax2.axhline(0.0, color=GREY, lw=0.6)
    ax2.set_ylabel("B-A (% of their mean)")
    for k in kept:
        ax.axvline(k.iteration, color=GREEN, lw=2, alpha=0.6)
        last = k.iteration == xs[-1]
        ax.annotate("kept %03X" % k.code, (k.iteration, 1.0), xycoords=("data", "axes fraction"),
                    xytext=(-4 if last else 4, -12), textcoords="offset points", color=GREEN, fontsize=9,
                    ha="right" if last else "left")
    codes = {it.number: it.code for it in its if it.code is not None}
    if codes:
        top = ax.secondary_xaxis("top")
        top.xaxis.set_major_locator(MaxNLocator(integer=True))
        top.xaxis.set_major_formatter(FuncFormatter(
            lambda v, _: "%03X" % codes[int(round(v))] if int(round(v)) in codes and abs(v - round(v)) < 1e-6
            else ""))
    raised = " or ".join(p.balancing.raised) or "?"
    ax.set_title("Gain balancing (tap %s raised)" % raised, pad=18 if codes else 6)
    lines1, labels1 = ax.get_legend_handles_labels()
    lines2, labels2 = ax2.get_legend_handles_labels()
    ax.legend(lines1 + lines2, labels1 + labels2, loc="best", framealpha=0.9)


def pass_plots(p, kept):
    """(name, data URI) of each plot the pass has."""
    out = []
    if p.sweep:
        out.append(("sweep", image(draw_sweep, p)))
    if light_points(p):
        out.append(("light", image(draw_light, p, False)))
        out.append(("light near the window", image(draw_light, p, True)))
    if p.balancing.iterations:
        out.append(("balancing", image(draw_balancing, p, kept)))
    return out
