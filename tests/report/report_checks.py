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
ITERATION = re.compile(r"^Iteration (\d+): A tap avg intensity = *(-?\d+\.\d+) B tap avg intensity = *(-?\d+\.\d+)$")


def run_report(*args):
    return subprocess.run([PYTHON, REPORT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=300)


def rebuilt(transcript, state=None):
    args = [transcript, "--json"] + (["--state", state] if state else [])
    r = run_report(*args)
    if r.returncode != 0:
        raise AssertionError("report exit %d: %s" % (r.returncode, r.stderr))
    return json.loads(r.stdout)


def transcript_lines(transcript):
    with open(transcript, "rb") as f:
        return f.read().decode("latin-1").replace("\r\n", "\n").split("\n")


def measurement_lines_plotted(transcript, data):
    """Every "Average" and "Iteration" line of the transcript is a point of
    one of the plots, with the value that the line prints."""
    failures = []
    points = {}
    for plot in data["plots"]:
        for code, value, line in plot["sweep"]:
            points.setdefault(line, []).append(("average", value))
        for _, value, line, _, _ in plot["light"]:
            if value is not None:
                points.setdefault(line, []).append(("average", value))
        for (it, a, line), (_, b, _) in zip(plot["balancingA"], plot["balancingB"]):
            points.setdefault(line, []).append(("iteration", (int(it), a, b)))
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


def pages_match_instrument(data, state_path, pages=(1, 2, 3, 4)):
    """The rebuilt gain and reference-voltage codes of every page are the
    registers that the virtual instrument had when it received that page's
    command, replayed here from its command log on its own."""
    failures = []
    with open(state_path) as f:
        state = json.load(f)
    regs = {"MGA": 0x42, "MGB": 0x42, "VRA": 0}
    at_page = {}
    for entry in state["log"]:
        m = re.match(r"^:(MGA|MGB|VRA)=([0-9A-F]{3})$", entry)
        if m:
            regs[m.group(1)] = int(m.group(2), 16)
        m = re.match(r"^:WRPG(\d)$", entry)
        if m:
            at_page[int(m.group(1))] = dict(regs)
    rows = {r["page"]: r for r in data["pages"]}
    if sorted(rows) != list(pages):
        failures.append("pages rebuilt %s, not %s" % (sorted(rows), list(pages)))
    for page in pages:
        row, inst = rows.get(page), at_page.get(page)
        if not row or not inst:
            failures.append("page %d: rebuilt %s, instrument %s" % (page, row, inst))
            continue
        got = (row["gainA"], row["gainB"], row["vrefA"])
        want = (inst["MGA"], inst["MGB"], inst["VRA"])
        if got != want:
            failures.append("page %d: rebuilt gainA/gainB/vrefA %s, instrument %s" % (page, got, want))
        if state["pages"][str(page)]["gainA"] != inst["MGA"] or state["pages"][str(page)]["vrefA"] != inst["VRA"]:
            failures.append("page %d: the log replay disagrees with the stored page" % page)
        if not row.get("agrees"):
            failures.append("page %d: the report does not show it as agreeing with the instrument" % page)
    return failures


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
  var fetched = performance.getEntriesByType("resource").map(function (e) { return e.name; });
  var p = document.createElement("pre");
  p.id = "probe";
  p.textContent = JSON.stringify({images: imgs.length, loaded: loaded, fetched: fetched});
  document.body.appendChild(p);
});
</script>"""


def render_in_chromium(html_path, expect_images):
    """Opens the page in headless Chromium: once for a screenshot, once for
    the document after its load event (a copy of the page with a probe that
    counts the images decoded and the resources fetched), each time with a
    network log of every request the browser made."""
    failures = []
    chromium = chromium_binary()
    if not chromium:
        return ["no chromium on this machine (script/setup installs it)"]
    work = tempfile.mkdtemp(prefix="tapcal-report-chromium.")
    try:
        with open(html_path, encoding="utf-8") as f:
            page = f.read()
        probed = os.path.join(work, "probed.html")
        with open(probed, "w", encoding="utf-8") as f:
            # The page's own policy forbids scripts; the probe's copy lets
            # inline ones run and nothing else.
            f.write(page.replace("default-src 'none';", "default-src 'none'; script-src 'unsafe-inline';")
                    .replace("</body>", PROBE + "</body>"))

        def chromium_run(extra, url, tag):
            profile = os.path.join(work, "profile-" + tag)
            os.makedirs(profile)
            netlog = os.path.join(work, "net-%s.json" % tag)
            args = isolated() + [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                    "--log-net-log=" + netlog, "--window-size=1280,2400", "--hide-scrollbars",
                    "--disable-extensions", "--disable-default-apps", "--no-default-browser-check",
                    "--disable-domain-reliability", "--no-pings",
                    # Whatever the browser asks for itself goes to a dead
                    # loopback port and resolves nothing.
                    "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
            if os.geteuid() == 0:
                args.append("--no-sandbox")
            r = subprocess.run(args + extra + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, timeout=120, cwd=work)
            return r, netlog

        shot = os.path.join(work, "page.png")
        r, netlog1 = chromium_run(["--screenshot=" + shot], "file://" + os.path.abspath(html_path), "shot")
        if not os.path.exists(shot):
            failures.append("chromium made no screenshot: %s" % r.stderr[-500:])
        else:
            failures += screenshot_not_blank(shot)
        r, netlog2 = chromium_run(["--dump-dom", "--virtual-time-budget=5000"], "file://" + probed, "dom")
        m = re.search(r'<pre id="probe">(.*?)</pre>', r.stdout, re.S)
        if not m:
            failures.append("the page's load event did not run in chromium: %s" % r.stderr[-500:])
        else:
            probe = json.loads(m.group(1).replace("&quot;", '"').replace("&amp;", "&"))
            if probe["images"] < expect_images or probe["loaded"] != probe["images"]:
                failures.append("images: %d in the page, %d loaded, %d expected at least"
                                % (probe["images"], probe["loaded"], expect_images))
            if probe["fetched"]:
                failures.append("the page fetched %s" % probe["fetched"])
        for netlog in (netlog1, netlog2):
            failures += network_requests(netlog)
    finally:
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
    r = subprocess.run([PYTHON, "-c", BLANK_CHECK, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=60)
    if r.returncode != 0:
        return ["cannot read the screenshot: %s" % r.stderr[-300:]]
    total, ink, colours = (int(v) for v in r.stdout.split())
    if ink < total // 100 or colours < 50:
        return ["the screenshot looks blank: %d of %d pixels drawn, %d colours" % (ink, total, colours)]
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
    if data["unknown"]:
        failures.append("lines not recognised: %s" % data["unknown"])
    out = tempfile.mkdtemp(prefix="tapcal-report.")
    try:
        html_path = os.path.join(out, "report.html")
        r = run_report(transcript, "--state", state_path, "-o", html_path)
        if r.returncode != 0:
            return failures + ["report exit %d: %s" % (r.returncode, r.stderr)]
        failures += render_in_chromium(html_path, expect_images=16)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return failures
