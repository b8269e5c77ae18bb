#!/usr/bin/python3
"""The cost of script/report on large transcripts: files of 2, 8 and 16 MB
made of the kept complete run repeated (what Tee-Object -Append keeps over
months), each reported as --text, as --json and as the page, under
/usr/bin/time -v. Prints the wall time, the peak memory and the sizes of the
page and of the JSON; asserts nothing.

  tests/bench/report_bench.py [SIZE_MB ...]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPORT = os.path.join(ROOT, "script", "report")
RUN = os.path.join(ROOT, "tests", "report", "fixtures", "complete-run.txt")
LIMIT = 16 * 1024 * 1024


def timed(args, stdout=subprocess.DEVNULL):
    """(wall seconds, peak resident kB) of one run of the report."""
    r = subprocess.run(
        ["/usr/bin/time", "-v", "/usr/bin/python3", REPORT] + args,
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
    )
    if r.returncode != 0:
        raise SystemExit(
            "report %s: exit %d\n%s" % (" ".join(args), r.returncode, r.stderr[-2000:])
        )
    wall = re.search(
        r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", r.stderr
    )
    hours, minutes, seconds = wall.groups()
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds), int(rss.group(1))


def main(sizes):
    with open(RUN, "rb") as f:
        run = f.read()
    work = tempfile.mkdtemp(prefix="report-bench.")
    try:
        print(
            "%8s %6s  %-18s  %-18s  %-18s  %-9s  %s"
            % (
                "file",
                "runs",
                "--text (s, MB)",
                "--json (s, MB)",
                "page (s, MB)",
                "page size",
                "JSON size",
            )
        )
        for mb in sizes:
            copies = min(mb * 1024 * 1024, LIMIT) // len(run)
            path = os.path.join(work, "%d-MB.txt" % mb)
            with open(path, "wb") as f:
                f.write(run * copies)
            text_s, text_kb = timed([path, "--text"])
            # Not beside the transcript under its name: there it would be
            # read as its run record.
            data = os.path.join(work, "%d-MB-data.json" % mb)
            with open(data, "w") as out:
                json_s, json_kb = timed([path, "--json"], stdout=out)
            page = os.path.join(work, "%d-MB.html" % mb)
            page_s, page_kb = timed([path, "-o", page])
            print(
                "%5.1f MB %6d  %6.1f s %7.0f MB  %6.1f s %7.0f MB  %6.1f s %7.0f MB  %6.1f MB "
                " %.1f MB"
                % (
                    os.path.getsize(path) / 2**20,
                    copies,
                    text_s,
                    text_kb / 1024,
                    json_s,
                    json_kb / 1024,
                    page_s,
                    page_kb / 1024,
                    os.path.getsize(page) / 2**20,
                    os.path.getsize(data) / 2**20,
                )
            )
            for made in (path, data, page):
                os.remove(made)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [2, 8, 16])
