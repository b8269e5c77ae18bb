"""The command line of the report (script/report, python3 -m tapcal_report):
turns a transcript of tapcal's console into one page of plots.

  report TRANSCRIPT [--state FILE] [--shots DIR] [-o report.html] [--text] [--json]
  report TRANSCRIPT TRANSCRIPT... | FOLDER [-o history.html] [--text] [--json]

TRANSCRIPT is the program's output kept in a file (tapcal.exe > run.txt, a
PowerShell Tee-Object, or a console copied into Notepad): plain text, UTF-8
or UTF-16 with or without a byte-order mark, lines wrapped at the console's
width or padded with blanks, several runs one after another (a run stopped
mid-line and the next appended), or a file that lost its head. The page rebuilds
every run in the file and every pass of it from the printed lines: the
reference-voltage sweep, the light search and descent, the settling, the
gain balancing and the page written, and says how each pass went. It is one
HTML file with its images inside it.

  --state FILE  the virtual instrument's state file: its pages stand beside
                the rebuilt ones of the file's last run
  --shots DIR   live-view screenshots pass-0.png .. pass-3.png to show
  -o FILE       where the page goes (default report.html); never a file it reads
  --text        print the table of the pages written instead of the page
  --json        print the report's data instead of the page (docs/report-json.md)

Several transcripts, or a folder of them (its .txt files), make a history:
per page, one row per run in the order of the files' times, and a plot of
the balance as found and as left and of the raised gain code over the runs.

Exit value 0; 2, with one line, for a file that is not a transcript or an
option it cannot use.
"""

import argparse
import os
import sys

from . import document, page, read, rebuild, record, summary


class Unusable(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Unusable(message)


def load(path):
    try:
        size = os.path.getsize(path)
        if size > read.MAX_BYTES:
            raise read.NotATranscript(
                "it is larger than %d MB (%d bytes); a transcript of a run is a few kB"
                % (read.MAX_BYTES // (1024 * 1024), size)
            )
        with open(path, "rb") as f:
            raw = f.read(read.MAX_BYTES + 1)
    except IsADirectoryError:
        raise Unusable("%s is a folder, not a transcript" % path)
    except OSError as e:
        raise Unusable("cannot read %s: %s" % (path, e.strerror or e))
    return raw


def same_file(one, other):
    if os.path.exists(one) and os.path.exists(other):
        return os.path.samefile(one, other)
    return os.path.realpath(one) == os.path.realpath(other)


def refuse_overwriting_inputs(output, inputs):
    """The page never takes the place of a file it was made from: a
    transcript is often the only record of a run."""
    for what, path in inputs:
        if path is not None and same_file(output, path):
            raise Unusable(
                "-o %s: is the %s it reads; the page would overwrite it" % (output, what)
            )


def inputs(paths):
    """The transcripts named: files as given, a folder as the .txt files in
    it."""
    out = []
    for path in paths:
        if os.path.isdir(path):
            found = sorted(
                os.path.join(path, n)
                for n in os.listdir(path)
                if n.lower().endswith(".txt") and os.path.isfile(os.path.join(path, n))
            )
            if not found:
                raise Unusable("%s is a folder without a transcript (.txt file) in it" % path)
            out += found
        else:
            out.append(path)
    return out


def read_entry(path, state_pages=None):
    try:
        # The bytes and the text go as soon as they are read: a file of 16 MB
        # is both again.
        transcript = rebuild.rebuild(read.decode(load(path)), os.path.basename(path))
    except read.NotATranscript as e:
        raise Unusable("%s is not a transcript of tapcal: %s" % (path, e))
    facts = page.file_facts(path)
    facts["path"] = path
    beside = record.path_beside(path)
    if beside != path and os.path.isfile(beside):
        try:
            kept = record.read_record(beside)
        except record.NotARecord as e:
            facts["record_note"] = "%s beside it is not a run record: %s" % (
                os.path.basename(beside),
                e,
            )
            return summary.entry(facts, transcript, state_pages)
        except record.RecordError as e:
            raise Unusable("%s is not a run record of tapcal-run: %s" % (beside, e))
        facts["record"] = kept
        facts["check"] = record.transcript_check(kept, facts)
        facts["start"] = record.started(kept).timestamp()
    return summary.entry(facts, transcript, state_pages)


def read_entries(paths, many):
    """The transcripts' entries, and the files left out with why: in a
    history an unusable file, or the same file again (its SHA-256), is
    listed and skipped; only a history with nothing left fails."""
    entries, skipped, seen = [], [], {}
    for path in paths:
        try:
            e = read_entry(path)
        except Unusable as error:
            if not many:
                raise
            skipped.append((path, str(error)))
            continue
        first = seen.get(e.facts["sha256"])
        if first is not None:
            skipped.append((path, "the same file as %s (the same SHA-256): counted once" % first))
            continue
        seen[e.facts["sha256"]] = path
        entries.append(e)
    if not entries:
        raise Unusable(
            "no usable transcript among the %d files given; the first: %s"
            % (len(paths), skipped[0][1])
        )
    for path, why in skipped:
        print(
            (
                "report: skipped %s" % why
                if why.startswith(path)
                else "report: skipped %s: %s" % (path, why)
            ),
            file=sys.stderr,
        )
    return entries, skipped


def main(argv):
    parser = Parser(prog="report", description=__doc__.splitlines()[1].capitalize())
    parser.add_argument("transcript", nargs="+")
    parser.add_argument("--state")
    parser.add_argument("--shots")
    parser.add_argument("-o", "--output", default=None)
    out = parser.add_mutually_exclusive_group()
    out.add_argument("--text", action="store_true")
    out.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)

    paths = inputs(args.transcript)
    many = len(paths) > 1 or os.path.isdir(args.transcript[0])
    output = args.output or ("history.html" if many else "report.html")
    if args.shots is not None and not os.path.isdir(args.shots):
        raise Unusable("--shots %s: no such folder" % args.shots)
    if many and args.shots is not None:
        raise Unusable("--shots belongs to the report of one transcript, not to a history")
    if not (args.text or args.json):
        folder = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(folder):
            raise Unusable("-o %s: the folder %s does not exist" % (output, folder))
        if os.path.isdir(output):
            raise Unusable("-o %s: is a folder" % output)
        refuse_overwriting_inputs(
            output, [("transcript", path) for path in paths] + [("state file", args.state)]
        )
    state_pages = None
    if args.state:
        try:
            state_pages = summary.read_state(args.state)
        except summary.StateError as e:
            raise Unusable("--state %s: %s" % (args.state, e))
    entries, skipped = read_entries(paths, many)
    names = [e.facts["name"] for e in entries]
    for e in entries:
        path = e.facts["path"]
        if names.count(e.facts["name"]) > 1:
            # Demos and workstations keep every run under one file name:
            # its folder tells them apart.
            e.facts["name"] = os.path.join(
                os.path.basename(os.path.dirname(os.path.abspath(path))), e.facts["name"]
            )
    entries = summary.in_time_order(entries)
    if state_pages is not None:
        # The state file is what the instrument was left with: the newest run's.
        newest = entries[-1]
        entries[-1] = summary.entry(newest.facts, newest.transcript, state_pages)

    if args.json:
        document.write(entries, page.headline, sys.stdout, skipped)
        return 0
    if args.text:
        if many:
            sys.stdout.write(page.history_text(entries, skipped))
        else:
            e = entries[0]
            sys.stdout.write(page.page_table_text(e.transcript, e.summary, e.judgements))
        return 0
    if many:
        pieces = [page.render_history(entries, skipped=skipped)]
    else:
        e = entries[0]
        pieces = page.html_pieces(
            e.transcript,
            e.summary,
            shots=args.shots,
            facts=e.facts,
            state_pages=state_pages,
            judgements=e.judgements,
        )
    # Written in pieces as they come, into a file beside the output that
    # takes its name only when whole.
    partial = output + ".part"
    try:
        with open(partial, "w", encoding="utf-8") as f:
            for piece in pieces:
                f.write(piece)
        os.replace(partial, output)
    except OSError as e:
        raise Unusable("-o %s: %s" % (output, e.strerror or e))
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    print(os.path.abspath(output))
    return 0


def run(argv):
    """The exit value of the report on `argv`, its one line of refusal on
    standard error."""
    try:
        return main(argv)
    except Unusable as e:
        print("report: %s" % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of --text or --json went away (report ... | head).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
