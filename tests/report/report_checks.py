"""Checks of a calibration report shared by the report tests and the
end-to-end run: the rebuild against the virtual instrument's registers and
against the transcript's own measurement lines, and the page as a browser
renders it. Each check returns a list of failures (empty: passed)."""

import json
import os
import re
import shutil
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPORT = os.path.join(ROOT, "script", "report")
PYTHON = "/usr/bin/python3"  # Debian's, with Debian's matplotlib

AVERAGE = re.compile(r"^Average = (-?\d+\.\d+)$")
ITERATION = re.compile(
    r"^Iteration (\d+): A tap avg intensity = *(-?\d+\.\d+) B tap avg intensity = *(-?\d+\.\d+)$"
)


def run_report(*args):
    return subprocess.run(
        [PYTHON, REPORT] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=300,
    )


def rebuilt(transcript, state=None):
    args = [transcript, "--json"] + (["--state", state] if state else [])
    r = run_report(*args)
    if r.returncode != 0:
        raise AssertionError("report exit %d: %s" % (r.returncode, r.stderr))
    return json.loads(r.stdout)


def transcript_lines(transcript):
    with open(transcript, "rb") as f:
        return f.read().decode("latin-1").replace("\r\n", "\n").split("\n")


def passes(data):
    return [p for run in data["transcript"]["runs"] for p in run["passes"]]


def measurement_lines_plotted(transcript, data):
    """Every "Average" and "Iteration" line of the transcript is a reading of
    a pass, with the value that the line prints."""
    failures = []
    points = {}
    for p in passes(data):
        for s in p["sweep"]:
            points.setdefault(s["line"], []).append(("average", s["value"]))
        for s in p["light"]:
            if s["value"] is not None:
                points.setdefault(s["line"], []).append(("average", s["value"]))
        for it in p["balancing"]["iterations"]:
            points.setdefault(it["line"], []).append(
                ("iteration", (it["number"], it["a"], it["b"]))
            )
    for number, text in enumerate(transcript_lines(transcript), 1):
        m = AVERAGE.match(text)
        if m:
            if ("average", float(m.group(1))) not in points.get(number, []):
                failures.append("line %d %r is in no plot" % (number, text))
            continue
        m = ITERATION.match(text)
        if m:
            want = ("iteration", (int(m.group(1)), float(m.group(2)), float(m.group(3))))
            if want not in points.get(number, []):
                failures.append("line %d %r is in no plot" % (number, text))
    return failures


def replay_log(state):
    """The gain and reference-voltage registers at each page command,
    replayed from the instrument's command log on its own."""
    regs = {"MGA": 0x42, "MGB": 0x42, "VRA": 0}
    at_page = {}
    for entry in state["log"]:
        m = re.match(r"^:(MGA|MGB|VRA)=([0-9A-F]{3})$", entry)
        if m:
            regs[m.group(1)] = int(m.group(2), 16)
        m = re.match(r"^:WRPG(\d)$", entry)
        if m:
            at_page[int(m.group(1))] = dict(regs)
    return at_page


# The reading at the kept code and the instrument's own taps at the page
# write differ by the camera's noise; one gain code moves a tap by about
# 1.2 counts near 240, so a reading from the wrong code is well outside.
BALANCE_TOLERANCE = 0.5


def pages_match_instrument(data, state_path, pages=(1, 2, 3, 4)):
    """The rebuilt gain and reference-voltage codes of every page of the
    file's last run are the registers that the virtual instrument had when it
    received that page's command, and the page table's balance (tap A and tap
    B at the kept code) is the instrument's stored page within the noise."""
    failures = []
    with open(state_path) as f:
        state = json.load(f)
    at_page = replay_log(state)
    runs = data["transcript"]["runs"]
    last = runs[-1]["number"] if runs else None
    rows = {r["page"]: r for r in data["pages"] if r["run"] == last}
    if sorted(rows) != list(pages):
        failures.append("pages rebuilt %s, not %s" % (sorted(rows), list(pages)))
    for page in pages:
        row, inst = rows.get(page), at_page.get(page)
        if not row or not inst:
            failures.append("page %d: rebuilt %s, instrument %s" % (page, row, inst))
            continue
        got = (row["gain_a"], row["gain_b"], row["vref_a"])
        want = ([inst["MGA"]], [inst["MGB"]], inst["VRA"])
        if got != want:
            failures.append(
                "page %d: rebuilt gainA/gainB/vrefA %s, instrument %s" % (page, got, want)
            )
        stored = state["pages"][str(page)]
        if stored["gainA"] != inst["MGA"] or stored["vrefA"] != inst["VRA"]:
            failures.append("page %d: the log replay disagrees with the stored page" % page)
        balance = row["balance"]
        if len(balance) != 1:
            failures.append("page %d: %d readings at the kept code" % (page, len(balance)))
        else:
            a, b = balance[0]["a"], balance[0]["b"]
            if (
                abs(a - stored["tapA"]) > BALANCE_TOLERANCE
                or abs(b - stored["tapB"]) > BALANCE_TOLERANCE
            ):
                failures.append(
                    "page %d: the table's balance A %.3f B %.3f, the instrument's page A %.3f B"
                    " %.3f" % (page, a, b, stored["tapA"], stored["tapB"])
                )
        if data["stateRun"] == last and not row.get("agrees"):
            failures.append(
                "page %d: the report does not show it as agreeing with the instrument" % page
            )
    return failures


LEVEL = re.compile(r"^sdo 61 2001/0 = (\d+)$")
UNCHANGED = "sdo write (value unchanged)"
PROCEDURE_COMMAND = re.compile(r"^:(VRA=|MGA=|MGB=|WRPG)")


def log_segments(log):
    """The instrument's log cut at each pass's preset (":SMDA")."""
    segments = []
    for entry in log:
        if entry == ":SMDA":
            segments.append([])
        if segments:
            segments[-1].append(entry)
    return segments


def commands_agree(rebuilt, received, refused=False):
    """The rebuilt commands are the ones received: ":MG?=" stands for either
    tap's gain, and a command marked "?" may or may not have been sent.
    refused: the pass ended on its last command not acknowledged, which goes
    out again after each 'e' the camera answers (four sendings at most); the
    transcript shows it once."""

    def same(r, g):
        return r == g or (r.startswith(":MG?=") and g[:3] == ":MG" and g[4:] == r[4:])

    j = 0
    for r in rebuilt:
        maybe = r.startswith("?")
        r = r.lstrip("?")
        if j < len(received) and same(r, received[j]):
            j += 1
        elif not maybe:
            return False
    if refused and rebuilt and j < len(received):
        again = received[j:]
        return len(again) <= 3 and all(same(rebuilt[-1].lstrip("?"), g) for g in again)
    return j == len(received)


def light_entries(levels):
    """The log entries that writes of these levels leave, from level 0 (the
    procedure's preset): a write that changes nothing is logged without its
    value."""
    out, previous = [], 0
    for level in levels:
        out.append(UNCHANGED if level == previous else "sdo 61 2001/0 = %d" % level)
        previous = level
    return out


def rebuild_agrees_with_log(data, state):
    """Each pass of the file's last run: the camera commands of the
    procedure (reference-voltage codes, gain steps and undo, page) and the
    light levels of the search, descent and lowering, rebuilt from the
    transcript, are the ones the instrument logged, in order."""
    failures = []
    runs = data["transcript"]["runs"]
    if not runs:
        return failures
    calibrated = [p for p in runs[-1]["passes"] if p["geometry"]]
    for p, segment in zip(calibrated, log_segments(state.get("log", []))):
        tag = "pass %d" % p["mode"]
        preset_end = next((i for i, e in enumerate(segment) if e.startswith(":VRB=")), None)
        if preset_end is None:
            failures.append("%s: no preset in the instrument's log" % tag)
            continue
        received = [e for e in segment[preset_end + 1:] if PROCEDURE_COMMAND.match(e)]
        failure = (p["failure"] or {}).get("kind")
        refused = failure in ("page not acknowledged", "camera not answering")
        if not commands_agree(p["commands"], received, refused):
            failures.append(
                "%s: rebuilt commands %s, the instrument received %s"
                % (tag, p["commands"], received)
            )
        # A camera too noisy to lower out of the clip: the lowering's levels
        # are not printed, and the rebuild leaves them unknown.
        too_noisy = failure == "too noisy"
        levels = [
            pt["level"]
            for pt in p["light"]
            if pt["taken"] and not (too_noisy and pt["stage"] == "lowering" and pt["level"] is None)
        ]
        if not levels:
            continue
        if None in levels:
            failures.append("%s: light levels not rebuilt: %s" % (tag, levels))
            continue
        on = [i for i, e in enumerate(segment) if e == "sdo 61 2000/0 = 1"]
        if not on:
            failures.append(
                "%s: the light was never switched on, and the rebuild has levels %s" % (tag, levels)
            )
            continue
        logged = []
        for e in segment[on[-1] + 1:]:
            if e.startswith((":MG", ":WRPG")):
                break
            if LEVEL.match(e) or e == UNCHANGED:
                logged.append(e)
        if too_noisy:
            # The lowering went on in the descent's steps below the last
            # level rebuilt.
            step = p["fine_step"] or 1
            lowered = [levels[-1] - step * n for n in range(1, len(logged) - len(levels) + 1)]
            if light_entries(levels + lowered) != logged or not lowered:
                failures.append(
                    "%s: rebuilt light levels %s then a lowering in steps of %d, the instrument "
                    "logged %s" % (tag, levels, step, logged)
                )
        elif light_entries(levels) != logged:
            failures.append(
                "%s: rebuilt light levels %s, the instrument logged %s" % (tag, levels, logged)
            )
    return failures


# The program's own lines that end a pass, and the failure each names;
# read here on their own, beside the report's rebuild.
FAILURE_LINES = [
    ("No new frame from the camera for 1 s", "no frames"),
    ("Camera did not acknowledge :WRPG", "page not acknowledged"),
    ("Image of ", "image too small"),
    ("Taps not balanced at the kept code", "not balanced at the kept code"),
    ("Gain balancing stopped: tap ", "gain bound"),
    ("Gain balancing stopped after ", "iteration bound"),
    ("Gain balancing stopped: light at 0", "lowering ran out"),
    ("Gain balancing stopped: taps below ", "too noisy"),
    ("Taps clipped at the kept code", "clipped at the kept code"),
    ("Taps outside the working range at the kept code", "outside the range at the kept code"),
    ("Taps not proven balanced at the kept code", "not proven balanced at the kept code"),
    ("Camera answered :WRPG", "page answered more than once"),
    ("Cannot open communications port", "set-up"),
    ("CorXferStart(", "acquisition start"),
]


def failure_in_lines(text):
    """The failure that the transcript's own lines name, or None: the last
    such line, or 20 sweep readings without a code kept."""
    in_pass, found, sweep, kept = False, None, 0, False
    for line in text.split("\n"):
        line = line.rstrip()
        if line.startswith("Loading "):
            in_pass, sweep, kept = False, 0, False
        if line.startswith("Calibrating "):
            in_pass = True
        if in_pass and line.startswith("Average = ") and not kept:
            sweep += 1
            if sweep == 20:
                found = "excess vref"
        if line.startswith("Setting Vref A to "):
            kept = True
        if line.startswith("Camera did not acknowledge ") and not line.startswith(
            "Camera did not acknowledge :WRPG"
        ):
            found = "camera not answering" if in_pass else "preset not acknowledged"
            continue
        for start, kind in FAILURE_LINES:
            if line.startswith(start):
                found = kind
        # The light source's, or the second node's, write.
        if " did not take " in line or line.startswith("Light source did not switch "):
            found = "light not answering"
    return found


def transcript_agrees(folder, expect="from the lines"):
    """The report's rebuild of an end-to-end run (its transcript out.txt and
    the instrument's state.json in `folder`) against what the instrument
    logged, and the failure the report names against the one expected:
    `expect` is a failure's name, None for a run without one, or "from the
    lines" for the failure the program's own lines name. A run that printed
    nothing is not a transcript and has nothing to check."""
    transcript = os.path.join(folder, "out.txt")
    state_path = os.path.join(folder, "state.json")
    if not os.path.exists(transcript) or not os.path.exists(state_path):
        return []
    with open(transcript, "rb") as f:
        text = f.read().decode("latin-1").replace("\r\n", "\n")
    if not text.strip():
        return []
    try:
        data = rebuilt(transcript)
    except AssertionError as e:
        return ["report: " + str(e)]
    with open(state_path) as f:
        state = json.load(f)
    failures = rebuild_agrees_with_log(data, state)
    if expect == "from the lines":
        expect = failure_in_lines(text)
    named = [v["failure"]["kind"] for v in data["verdicts"].values() if v["failure"]]
    if named != ([expect] if expect else []):
        failures.append(
            "the report names the failures %s, not %s" % (named, [expect] if expect else [])
        )
    runs = data["transcript"]["runs"]
    if runs and runs[-1]["unknown"]:
        failures.append("lines not recognised: %s" % runs[-1]["unknown"])
    return ["report: " + f for f in failures]


def chromium_binary():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def isolated():
    """A network namespace of its own for the browser when we may make one
    (root): then it has no network at all, not even a loopback that is up."""
    unshare = shutil.which("unshare")
    if os.geteuid() == 0 and unshare and subprocess.run([unshare, "--net", "true"]).returncode == 0:
        return [unshare, "--net"]
    return []


PROBE = """<script>
window.addEventListener("load", function () {
  var imgs = Array.prototype.slice.call(document.images);
  var loaded = imgs.filter(function (i) { return i.complete && i.naturalWidth > 0; }).length;
  var widths = imgs.filter(function (i) { return i.className != "shot"; })
                   .map(function (i) { return i.naturalWidth; });
  var fetched = performance.getEntriesByType("resource").map(function (e) { return e.name; });
  var p = document.createElement("pre");
  p.id = "probe";
  p.textContent = JSON.stringify({images: imgs.length, loaded: loaded, fetched: fetched,
                                  widths: widths});
  document.body.appendChild(p);
});
</script>"""


def printed_sheets(html_path, work):
    """The number of sheets headless Chromium prints the page on (its PDF's
    pages, on the browser's default paper), or None without a browser. The
    browser's files go into `work`."""
    chromium = chromium_binary()
    if not chromium:
        return None
    pdf = os.path.join(work, "page.pdf")
    profile = os.path.join(work, "profile-pdf")
    args = isolated() + [
        chromium,
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--user-data-dir=" + profile,
        "--proxy-server=127.0.0.1:9",
        "--no-pdf-header-footer",
        "--print-to-pdf=" + pdf,
    ]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    subprocess.run(
        args + ["file://" + os.path.abspath(html_path)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=120,
        cwd=work,
    )
    with open(pdf, "rb") as f:
        return len(re.findall(rb"/Type\s*/Page[^s]", f.read()))


def render_in_chromium(html_path, expect_images, min_plot_width=None, work=None):
    """Opens the page in headless Chromium: once for a screenshot, once for
    the document after its load event (a copy of the page with a probe that
    counts the images decoded, their widths and the resources fetched), each time with a
    network log of every request the browser made. The browser's files go
    into `work`, which the caller then owns, or into a folder of their own
    that is removed unless the page failed."""
    failures = []
    chromium = chromium_binary()
    if not chromium:
        return ["no chromium on this machine (script/setup installs it)"]
    owned = work is None
    if owned:
        work = tempfile.mkdtemp(prefix="tapcal-report-chromium.")
    try:
        with open(html_path, encoding="utf-8") as f:
            page = f.read()
        probed = os.path.join(work, "probed.html")
        with open(probed, "w", encoding="utf-8") as f:
            # The page's own policy forbids scripts; the probe's copy lets
            # inline ones run and nothing else.
            f.write(
                page.replace(
                    "default-src 'none';", "default-src 'none'; script-src 'unsafe-inline';"
                ).replace("</body>", PROBE + "</body>")
            )

        def chromium_run(extra, url, tag):
            profile = os.path.join(work, "profile-" + tag)
            os.makedirs(profile)
            netlog = os.path.join(work, "net-%s.json" % tag)
            args = isolated() + [
                chromium,
                "--headless",
                "--disable-gpu",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--user-data-dir=" + profile,
                "--log-net-log=" + netlog,
                "--window-size=1280,2400",
                "--hide-scrollbars",
                "--disable-extensions",
                "--disable-default-apps",
                "--no-default-browser-check",
                "--disable-domain-reliability",
                "--no-pings",
                # Whatever the browser asks for itself goes to a dead
                # loopback port and resolves nothing.
                "--proxy-server=127.0.0.1:9",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            ]
            if os.geteuid() == 0:
                args.append("--no-sandbox")
            r = subprocess.run(
                args + extra + [url],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                timeout=120,
                cwd=work,
            )
            return r, netlog

        shot = os.path.join(work, "page.png")
        r, netlog1 = chromium_run(
            ["--screenshot=" + shot], "file://" + os.path.abspath(html_path), "shot"
        )
        if not os.path.exists(shot):
            failures.append("chromium made no screenshot: %s" % r.stderr[-500:])
        else:
            failures += screenshot_not_blank(shot)
        r, netlog2 = chromium_run(
            ["--dump-dom", "--virtual-time-budget=5000"], "file://" + probed, "dom"
        )
        m = re.search(r'<pre id="probe">(.*?)</pre>', r.stdout, re.S)
        if not m:
            failures.append("the page's load event did not run in chromium: %s" % r.stderr[-500:])
        else:
            probe = json.loads(m.group(1).replace("&quot;", '"').replace("&amp;", "&"))
            if probe["images"] < expect_images or probe["loaded"] != probe["images"]:
                failures.append(
                    "images: %d in the page, %d loaded, %d expected at least"
                    % (probe["images"], probe["loaded"], expect_images)
                )
            narrow = [w for w in probe["widths"] if min_plot_width and w < min_plot_width]
            if narrow:
                failures.append("plots narrower than %d px: %s" % (min_plot_width, narrow))
            if probe["fetched"]:
                failures.append("the page fetched %s" % probe["fetched"])
        for netlog in (netlog1, netlog2):
            failures += network_requests(netlog)
    finally:
        # The browser's files (its profiles, screenshot and network logs)
        # stay for a page that failed.
        if owned and failures:
            failures.append("the browser's files are kept in %s" % work)
        elif owned:
            shutil.rmtree(work, ignore_errors=True)
    return failures


def network_requests(netlog):
    """Requests that the page made, from Chromium's network log: any URL
    request with a page as its initiator that is not the page itself (file:)
    or one of its inline images (data:). The browser's own background
    requests have no initiator ("not an origin"); they go nowhere here (no
    network in the namespace, a dead loopback proxy otherwise)."""
    if not os.path.exists(netlog):
        return ["chromium wrote no network log"]
    with open(netlog, encoding="utf-8", errors="replace") as f:
        text = f.read()
    try:
        log = json.loads(text)
    except ValueError:
        # A log still open when the browser ended lacks its closing brackets.
        log = json.loads(text.rstrip().rstrip(",") + "]}")
    names = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    fetched = []
    for event in log["events"]:
        params = event.get("params") or {}
        if names.get(event["type"]) != "URL_REQUEST_START_JOB" or "url" not in params:
            continue
        url = params["url"]
        if url.startswith(("file:", "data:")) or params.get("initiator") == "not an origin":
            continue
        fetched.append(url)
    return ["the page requested %s" % fetched] if fetched else []


BLANK_CHECK = """
import sys
from PIL import Image
img = Image.open(sys.argv[1]).convert("RGB")
small = img.resize((img.size[0] // 4, img.size[1] // 4))
pixels = list(small.getdata())
print(len(pixels), sum(1 for p in pixels if sum(p) < 600), len(set(pixels)))
"""


def screenshot_not_blank(path):
    """Some of the page is drawn: dark pixels (text, axes) and many colours
    (the plots). Pillow belongs to Debian's Python, as matplotlib does."""
    r = subprocess.run(
        [PYTHON, "-c", BLANK_CHECK, path],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=60,
    )
    if r.returncode != 0:
        return ["cannot read the screenshot: %s" % r.stderr[-300:]]
    total, ink, colours = (int(v) for v in r.stdout.split())
    if ink < total // 100 or colours < 50:
        return [
            "the screenshot looks blank: %d of %d pixels drawn, %d colours" % (ink, total, colours)
        ]
    return []


def complete_run(transcript, state_path):
    """The report of a complete run: rebuild, plots and the page in a browser.
    TAPCAL_KEEP_RUN=DIR keeps the run's transcript and state file there (the
    fixtures complete-run.txt and complete-run-state.json were kept so)."""
    keep = os.environ.get("TAPCAL_KEEP_RUN")
    if keep:
        os.makedirs(keep, exist_ok=True)
        shutil.copy(transcript, os.path.join(keep, "transcript.txt"))
        shutil.copy(state_path, os.path.join(keep, "state.json"))
    try:
        data = rebuilt(transcript, state_path)
    except AssertionError as e:
        return [str(e)]
    failures = pages_match_instrument(data, state_path)
    failures += measurement_lines_plotted(transcript, data)
    with open(state_path) as f:
        failures += rebuild_agrees_with_log(data, json.load(f))
    unknown = [u for run in data["transcript"]["runs"] for u in run["unknown"]]
    if unknown:
        failures.append("lines not recognised: %s" % unknown)
    out = tempfile.mkdtemp(prefix="tapcal-report.")
    try:
        html_path = os.path.join(out, "report.html")
        r = run_report(transcript, "--state", state_path, "-o", html_path)
        if r.returncode != 0:
            return failures + ["report exit %d: %s" % (r.returncode, r.stderr)]
        failures += render_in_chromium(html_path, expect_images=16, min_plot_width=500)
    finally:
        if failures:
            failures.append("the report's page is kept in %s" % out)
        else:
            shutil.rmtree(out, ignore_errors=True)
    return failures
