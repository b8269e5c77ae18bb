"""--json: the report's data (docs/report-json.md), one schema for one
transcript and for a history. A file of thousands of runs makes a document
of a hundred MB: its long lists are written an item at a time as the
encoder reaches them, never held whole."""

import json

from .plain import plain, plain_key
from .summary import SCHEMA, VERSION, finite, history

# Written in pieces of about this many characters.
CHUNK = 1 << 20


class Lazy:
    """A list (or, with `mapping`, an object of (key, value) pairs) made
    item by item when it is written."""

    def __init__(self, make, mapping=False):
        self.make = make
        self.mapping = mapping


def run_item(i, run, j, words):
    return {
        "file": i,
        "run": run.number,
        "firstLine": run.first_line,
        "lastLine": run.last_line,
        "end": run.end.value,
        "calibrated": j.calibrated,
        "verdict": words(run, j),
        "pagesWritten": j.written,
        "cause": (
            None
            if j.cause is None
            else {
                "criterion": j.cause.criterion.value,
                "mode": j.cause.mode,
                "failure": plain(j.cause.failure),
                "values": plain(j.cause.values),
            }
        ),
        "criteria": [
            {
                "criterion": c.criterion.value,
                "met": c.met,
                "values": plain(c.values),
                "passes": [
                    {"mode": r.mode, "met": r.met, "reached": r.reached, "values": plain(r.values)}
                    for r in c.passes
                ],
            }
            for c in j.checks
        ],
        "warnings": [
            {"kind": w.kind.value, "mode": w.mode, "values": plain(w.values)} for w in j.warnings
        ],
        "pages": [
            {
                "page": r.page,
                "pass": r.index,
                "raised": list(r.raised),
                "kept": list(r.kept),
                "steps": list(r.steps),
                "vrefA": r.vref,
                "level": r.level,
                "asFound": finite(r.as_found),
                "asLeft": [finite(x) for x in r.as_left],
                "stateCode": r.state_code,
                "written": r.written,
            }
            for r in j.records
        ],
    }


def history_item(r):
    return {
        "file": r.file,
        "run": r.run,
        "calibrated": r.calibrated,
        "raised": list(r.raised),
        "gainA": list(r.gain_a),
        "gainB": list(r.gain_b),
        "vrefA": r.vref,
        "asFound": finite(r.as_found),
        "asLeft": [finite(x) for x in r.as_left],
        "level": r.level,
        "written": r.written,
    }


def lazy_document(entries, words, skipped=()):
    """The document with its long lists left to be made as written.
    `words(run, judgement)` gives the verdict's line as the page says it."""
    files = [
        dict(
            {key: e.facts.get(key) for key in ("name", "size", "sha256", "modified")},
            record=e.facts.get("record"),
            transcriptCheck=(e.facts.get("check") or (None,))[0],
        )
        for e in entries
    ]
    hist = history(entries)
    out = {
        "schema": SCHEMA,
        "report": VERSION,
        "files": files,
        "runs": Lazy(
            lambda: (
                run_item(i, run, j, words)
                for i, e in enumerate(entries)
                for run, j in zip(e.transcript.runs, e.judgements)
            )
        ),
        "history": {
            str(page): Lazy(lambda rows=rows: (history_item(r) for r in rows))
            for page, rows in hist.items()
        },
        "skipped": [{"file": path, "why": why} for path, why in skipped],
    }
    if len(entries) == 1:
        e = entries[0]
        t = e.transcript
        out.update(
            {
                "transcript": {
                    "name": t.name,
                    "lines": t.lines,
                    "runs": Lazy(lambda: (plain(run) for run in t.runs)),
                },
                "pages": Lazy(lambda: (plain(row) for row in e.summary.pages)),
                "verdicts": Lazy(
                    lambda: ((plain_key(key), plain(v)) for key, v in e.summary.verdicts.items()),
                    mapping=True,
                ),
                "stateRun": e.summary.state_run,
                "stateUnexplained": [
                    {"page": n, "instrument": inst} for n, inst in e.summary.unexplained
                ],
            }
        )
    return out


def materialised(value):
    if isinstance(value, Lazy):
        if value.mapping:
            return {key: materialised(v) for key, v in value.make()}
        return [materialised(v) for v in value.make()]
    if isinstance(value, dict):
        return {key: materialised(v) for key, v in value.items()}
    return value


def document(entries, words, skipped=()):
    """The whole document as one value."""
    return materialised(lazy_document(entries, words, skipped))


ENCODE = json.JSONEncoder(allow_nan=False).encode


def pieces(value):
    """The document's JSON text in pieces: objects are opened key by key so
    that a long list inside one is written an item at a time."""
    if isinstance(value, Lazy):
        yield "{" if value.mapping else "["
        for i, item in enumerate(value.make()):
            if value.mapping:
                key, item = item
                yield ("," if i else "") + ENCODE(key) + ":"
            elif i:
                yield ","
            yield from pieces(item)
        yield "}" if value.mapping else "]"
    elif isinstance(value, dict):
        yield "{"
        for i, (key, item) in enumerate(value.items()):
            yield ("," if i else "") + ENCODE(key) + ":"
            yield from pieces(item)
        yield "}"
    else:
        yield ENCODE(value)


def write(entries, words, out, skipped=()):
    """The document to the text stream `out`, in chunks."""
    buffer, size = [], 0
    for piece in pieces(lazy_document(entries, words, skipped)):
        buffer.append(piece)
        size += len(piece)
        if size >= CHUNK:
            out.write("".join(buffer))
            buffer, size = [], 0
    buffer.append("\n")
    out.write("".join(buffer))
