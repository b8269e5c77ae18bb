"""The plots of a pass: the sweep, the light search and descent (whole, and
zoomed on the 235 to 240 window) and the balancing, each a PNG of about
600 x 400 px. Only what the transcript printed is drawn; a stage the pass
never reached has no plot."""

import base64
import io

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FixedLocator, FuncFormatter, MaxNLocator  # noqa: E402

from .model import Stage  # noqa: E402
from .limits import (  # noqa: E402
    BALANCE_LIMIT,
    DARK_THRESHOLD,
    PRESET_GAIN,
    SWEEP_CODES,
    WINDOW_HIGH,  # noqa: E402
    WINDOW_LOW,
    WINDOW_TEXT,
)

SIZE = (6.0, 4.0)  # inches, at DPI: 600 x 400 px
DPI = 100
plt.rcParams.update(
    {
        "font.size": 9,
        "axes.titlesize": 10,
        "axes.labelsize": 9,
        "legend.fontsize": 9,
        "xtick.labelsize": 9,
        "ytick.labelsize": 9,
        "axes.grid": True,
        "grid.alpha": 0.3,
        "figure.dpi": DPI,
        "savefig.dpi": DPI,
    }
)
BLUE, ORANGE, PURPLE, RED, GREEN, GREY = (
    "#1f5fa8",
    "#e67e22",
    "#8e44ad",
    "#c0392b",
    "#27ae60",
    "#7f8c8d",
)
INTENSITY = "tap A intensity (8-bit counts)"


def image(draw, *args, panels=1):
    """One plot drawn by `draw(ax, *args)` (a list of axes for two panels),
    as a data: URI."""
    if panels == 1:
        fig, ax = plt.subplots(figsize=SIZE, layout="constrained")
    else:
        fig, ax = plt.subplots(
            2,
            1,
            figsize=SIZE,
            sharex=True,
            layout="constrained",
            gridspec_kw={"height_ratios": (3, 2)},
        )
    try:
        draw(ax, *args)
        buf = io.BytesIO()
        fig.savefig(buf, format="png")
    finally:
        plt.close(fig)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def legend_below(ax, ncol=4):
    """The legend under the axes, where it hides no point."""
    handles, labels = ax.get_legend_handles_labels()
    if handles:
        ax.legend(
            handles,
            labels,
            loc="upper center",
            bbox_to_anchor=(0.5, -0.2),
            ncol=min(ncol, len(handles)),
            frameon=False,
            borderaxespad=0,
            handletextpad=0.4,
            columnspacing=1.2,
        )


def integer_ticks(axis, values):
    """Ticks at whole numbers only: each value where there are few, else a
    whole-number spacing."""
    if values and len(set(values)) <= 12:
        axis.set_major_locator(FixedLocator(sorted(set(values))))
    else:
        axis.set_major_locator(MaxNLocator(integer=True))


def draw_sweep(ax, pass_):
    pts = [s for s in pass_.sweep if s.value is not None]
    ax.plot(
        [s.code for s in pts],
        [s.value for s in pts],
        "o-",
        color=BLUE,
        ms=5,
        label="tap A dark level",
    )
    damaged = [s for s in pass_.sweep if s.value is None]
    if damaged:
        ax.plot(
            [s.code for s in damaged],
            [0.0] * len(damaged),
            "x",
            color=RED,
            ms=8,
            clip_on=False,
            transform=ax.get_xaxis_transform(),
            label="line damaged",
        )
    ax.axhline(DARK_THRESHOLD, color=RED, ls="--", lw=1, label="threshold 3.0")
    if pass_.vref is not None:
        ax.axvline(
            pass_.vref, color=GREEN, lw=1.5, label="kept: %03X (%d)" % (pass_.vref, pass_.vref)
        )
    ax.set_xlim(-0.5, SWEEP_CODES - 0.5)
    ax.xaxis.set_major_locator(FixedLocator(range(SWEEP_CODES)))
    # The camera command writes the code in hex, the transcript prints it in
    # decimal: both, one above the other.
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: "%03X\n%d" % (int(v), int(v))))
    ax.tick_params(axis="x", labelsize=7)
    ax.set_xlabel("tap A reference-voltage code (hex above, decimal below)")
    ax.set_ylabel("tap A dark level (8-bit counts)")
    ax.set_title("Reference-voltage sweep")
    legend_below(ax)


def light_points(pass_):
    return [pt for pt in pass_.light if pt.level is not None]


def near_window(pass_):
    """The readings of the search and descent close to the window: the zoomed
    plot is drawn only when there are some."""
    return [
        pt for pt in light_points(pass_) if pt.value is not None and ZOOM[0] <= pt.value <= ZOOM[1]
    ]


ZOOM = (228.0, 247.0)


def draw_light(ax, pass_, zoom):
    pts = light_points(pass_)
    ax.axhspan(WINDOW_LOW, WINDOW_HIGH, color="#f1c40f", alpha=0.35, label="window " + WINDOW_TEXT)
    styles = ((Stage.SEARCH, "o", BLUE, "search"), (Stage.DESCENT, "s", PURPLE, "descent"))
    for stage, marker, colour, label in styles:
        read = [pt for pt in pts if pt.stage is stage and pt.value is not None]
        if read:
            ax.plot(
                [pt.level for pt in read],
                [pt.value for pt in read],
                marker,
                color=colour,
                ms=5,
                label=label,
                ls="none",
            )
    if not zoom:
        # Only the first and the last probe are numbered: the ones between
        # crowd at the top of the range and their order is in the table.
        search = [pt for pt in pts if pt.stage is Stage.SEARCH and pt.value is not None]
        for i in sorted({0, len(search) - 1}) if search else ():
            pt = search[i]
            ax.annotate(
                "probe %d" % (i + 1),
                (pt.level, pt.value),
                fontsize=8,
                xytext=(6, -12 if i else 6),
                textcoords="offset points",
                color=BLUE,
            )
    # Levels written without a reading printed (the lowering, a write the
    # light refused) are marked on the light axis.
    bare = [pt for pt in pts if pt.value is None]
    if bare:
        ax.plot(
            [pt.level for pt in bare],
            [0.0] * len(bare),
            "|",
            color=RED,
            ms=14,
            mew=1.5,
            transform=ax.get_xaxis_transform(),
            clip_on=False,
            label="level without a reading (%d)" % len(bare),
        )
    ax.set_xlabel("light level (0 to 65535)")
    ax.set_ylabel(INTENSITY)
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    if zoom:
        levels = [pt.level for pt in near_window(pass_)] + [pt.level for pt in bare]
        lo, hi = min(levels), max(levels)
        pad = max((hi - lo) * 0.15, 0.01 * hi, 100)
        ax.set_xlim(lo - pad, hi + pad)
        ax.set_ylim(*ZOOM)
        ax.set_title("Light near the window (zoomed)")
    else:
        ax.set_xlim(-2000, 67535)
        ax.set_ylim(
            bottom=0,
            top=max(
                [260.0]
                + [
                    pt.value
                    for pt in pts
                    if pt.value is not None and pt.value == pt.value and pt.value < 1e6
                ]
            ),
        )
        ax.set_title("Light search and descent")
    legend_below(ax)


def draw_balancing(axes, pass_, kept):
    """Taps A and B above, their difference in its own panel below with the
    1 % band the balance must end in."""
    ax, low = axes
    its = pass_.balancing.iterations
    xs = [it.number for it in its]
    ax.plot(xs, [it.a for it in its], "o-", color=BLUE, ms=5, label="tap A")
    ax.plot(xs, [it.b for it in its], "s-", color=ORANGE, ms=5, label="tap B")
    ax.set_ylabel("counts (8-bit)")
    pct = [100.0 * (it.b - it.a) / ((it.a + it.b) / 2) if it.a + it.b else 0.0 for it in its]
    low.axhspan(
        -100.0 * BALANCE_LIMIT, 100.0 * BALANCE_LIMIT, color=GREEN, alpha=0.15, label="within ±1 %"
    )
    low.plot(xs, pct, "^-", color=GREY, ms=5, lw=1, label="B-A (% of mean)")
    low.axhline(0.0, color=GREY, lw=0.6)
    top = max([1.5] + [abs(v) for v in pct if v == v and abs(v) < 1e6])
    low.set_ylim(-top * 1.15, top * 1.15)
    low.set_ylabel("B-A (%)")
    low.set_xlabel("balancing iteration")
    # The kept code is named in the legend, beside the axes, where its words
    # cover no reading.
    for balance in kept:
        ax.axvline(
            balance.iteration,
            color=GREEN,
            lw=2,
            alpha=0.6,
            label="kept %03X (iteration %d)" % (balance.code, balance.iteration),
        )
        low.axvline(balance.iteration, color=GREEN, lw=2, alpha=0.6)
    integer_ticks(low.xaxis, xs)
    low.set_xlim(min(xs) - 0.5, max(xs) + 0.5)
    codes = {it.number: it.code for it in its if it.code is not None}
    if codes:
        sec = ax.secondary_xaxis("top")
        integer_ticks(sec.xaxis, xs)
        sec.xaxis.set_major_formatter(
            FuncFormatter(
                lambda v, _: (
                    "%03X" % codes[int(round(v))]
                    if int(round(v)) in codes and abs(v - round(v)) < 1e-6
                    else ""
                )
            )
        )
        sec.set_xlabel("raised tap's gain code", fontsize=8)
    raised = " or ".join(pass_.balancing.raised) or "?"
    ax.set_title("Gain balancing (tap %s raised)" % raised)
    handles = ax.get_legend_handles_labels()
    handles2 = low.get_legend_handles_labels()
    ax.legend(
        handles[0],
        handles[1],
        loc="upper left",
        bbox_to_anchor=(1.01, 1.0),
        frameon=False,
        fontsize=8,
    )
    low.legend(
        handles2[0],
        handles2[1],
        loc="upper left",
        bbox_to_anchor=(1.01, 1.0),
        frameon=False,
        fontsize=8,
    )


def pass_plots(pass_, kept):
    """(name, data URI) of each plot the pass has."""
    out = []
    if pass_.sweep:
        out.append(("sweep", image(draw_sweep, pass_)))
    if light_points(pass_):
        out.append(("light", image(draw_light, pass_, False)))
        if near_window(pass_):
            out.append(("light near the window", image(draw_light, pass_, True)))
    if pass_.balancing.iterations:
        out.append(("balancing", image(draw_balancing, pass_, kept, panels=2)))
    return out


def history_plot(page, rows, runs):
    """A page over the runs of a history: B-A as found and as left with the
    1 % band above, the raised tap's gain code below. `runs` are the (file,
    run) of every run in order, so that a run that did not balance the page
    leaves its place empty."""
    return image(draw_history, page, rows, runs, panels=2)


def draw_history(axes, page, rows, runs):
    ax, low = axes
    place = {key: i + 1 for i, key in enumerate(runs)}
    xs = [place[(r.file, r.run)] for r in rows]
    found = [r.as_found for r in rows]
    left = [r.as_left[0] if r.as_left else None for r in rows]
    limit = 100.0 * BALANCE_LIMIT
    ax.axhspan(-limit, limit, color=GREEN, alpha=0.15, label="within ±1 %")
    ax.plot(
        [x for x, v in zip(xs, found) if v is not None],
        [v for v in found if v is not None],
        "o-",
        color=ORANGE,
        ms=6,
        label="as found (preset gains)",
    )
    ax.plot(
        [x for x, v in zip(xs, left) if v is not None],
        [v for v in left if v is not None],
        "s-",
        color=BLUE,
        ms=6,
        label="as left (kept code)",
    )
    ax.axhline(0.0, color=GREY, lw=0.6)
    shown = [abs(v) for v in found + left if v is not None and v == v and abs(v) < 1e6]
    top = max([1.5] + shown)
    ax.set_ylim(-top * 1.15, top * 1.15)
    ax.set_ylabel("B-A (% of mean)")
    ax.set_title("Page %d over the runs" % page)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False, fontsize=8)
    raised = [(x, r.kept[0], r.raised[0] if r.raised else "?") for x, r in zip(xs, rows) if r.kept]
    for tap, colour, marker in (("A", BLUE, "o"), ("B", ORANGE, "s")):
        pts = [(x, c) for x, c, t in raised if t == tap]
        if pts:
            low.plot(
                [x for x, _ in pts],
                [c for _, c in pts],
                marker,
                color=colour,
                ms=6,
                ls="-",
                label="tap %s raised" % tap,
            )
    used = {c for _, c, _ in raised} | {PRESET_GAIN}
    codes = list(range(min(used), max(used) + 1))
    low.yaxis.set_major_locator(
        FixedLocator(codes) if len(codes) <= 8 else MaxNLocator(integer=True)
    )
    low.yaxis.set_major_formatter(FuncFormatter(lambda v, _: "%03X" % int(round(v))))
    low.set_ylim(min(codes) - 0.5, max(codes) + 0.5)
    low.set_ylabel("gain code")
    low.set_xlabel("run, in the order of their start")
    low.set_xlim(0.5, len(runs) + 0.5)
    integer_ticks(low.xaxis, list(range(1, len(runs) + 1)))
    low.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False, fontsize=8)
