"""The run record that tapcal-run.exe writes beside each transcript it
keeps (`<name>.json` beside `<name>.txt`): who ran which program on which
instrument, when, how it ended, and the transcript's SHA-256 and size as
closed. The report reads it as evidence of the transcript it stands beside:
a record that does not hold what the keeper writes is refused whole, with
one line that says why."""

import datetime
import json
import os
import re

SIZE_MOST = 1 << 20  # a record is a few hundred bytes
HEX64 = re.compile(r"^[0-9a-f]{64}$")
MAC = re.compile(r"^[0-9A-F]{2}(?:-[0-9A-F]{2}){5}$")
STATUSES = ("running", "ended")
OUTCOMES = ("exited", "interrupted", "console closed", "not started")
NULL = type(None)


class RecordError(Exception):
    pass


class NotARecord(Exception):
    """A JSON file beside the transcript that does not say it is a run
    record (the report's own --json kept under the transcript's name)."""


def utc_time(value):
    return isinstance(value, str) and value.endswith("Z") and parses(value[:-1] + "+00:00")


def local_time(value):
    return (
        isinstance(value, str) and re.search(r"[+-]\d\d:\d\d$", value) is not None and parses(value)
    )


def parses(text):
    try:
        datetime.datetime.fromisoformat(text)
    except ValueError:
        return False
    return "T" in text


def text(value):
    return isinstance(value, str)


def sha256(value):
    return isinstance(value, str) and HEX64.match(value) is not None


def count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def either(*tests):
    return lambda value: any(test(value) for test in tests)


def null(value):
    return value is None


# Each field: its test (null where not known, unless it is always written).
SCHEMA = {
    "record": lambda v: v == "tapcal-run",
    "record_version": lambda v: v == 1 and not isinstance(v, bool),
    "status": lambda v: v in STATUSES,
    "started_utc": utc_time,
    "started_local": either(local_time, null),
    "ended_utc": either(utc_time, null),
    "ended_local": either(local_time, null),
    "computer": either(text, null),
    "account": either(text, null),
    "program": {
        "path": either(text, null),
        "file_version": either(text, null),
        "product_version": either(text, null),
        "sha256": either(sha256, null),
    },
    "disp_resources_sha256": either(sha256, null),
    "instrument": {
        "target_dir": either(text, null),
        "cal_file": either(text, null),
        "mac": either(lambda v: isinstance(v, str) and MAC.match(v) is not None, null),
        "problem": either(text, null),
    },
    "outcome": either(lambda v: v in OUTCOMES, null),
    "exit_status": either(integer, null),
    "transcript": {"name": text, "bytes": either(count, null), "sha256": either(sha256, null)},
}


def check_fields(value, schema, where=""):
    if not isinstance(value, dict):
        raise RecordError("%s is not an object" % (where or "it"))
    for name, test in schema.items():
        path = where + "." + name if where else name
        if name not in value:
            raise RecordError("it has no %s" % path)
        if isinstance(test, dict):
            check_fields(value[name], test, path)
        elif not test(value[name]):
            raise RecordError("its %s is %s" % (path, json.dumps(value[name])[:60]))


def path_beside(transcript):
    """The record's path beside a transcript: its name with .json in place
    of .txt."""
    stem, ext = os.path.splitext(transcript)
    return (stem if ext.lower() == ".txt" else transcript) + ".json"


def read_record(path):
    """The record at `path` as the keeper wrote it, checked field by field,
    or RecordError with one line."""
    try:
        with open(path, "rb") as f:
            raw = f.read(SIZE_MOST + 1)
    except OSError as e:
        raise RecordError("cannot read it (%s)" % (e.strerror or e))
    if len(raw) > SIZE_MOST:
        raise RecordError("it is larger than a run record (%d bytes or more)" % SIZE_MOST)
    try:
        value = json.loads(raw.decode("utf-8-sig"))
    except (UnicodeDecodeError, ValueError) as e:
        raise RecordError("it is not JSON (%s)" % str(e).splitlines()[0])
    if not isinstance(value, dict) or value.get("record") != "tapcal-run":
        raise NotARecord('it does not say it is one (no "record": "tapcal-run")')
    check_fields(value, SCHEMA)
    if value["status"] == "ended" and value["ended_utc"] is None:
        raise RecordError("it says the run ended and gives no end")
    if value["status"] == "running" and value["ended_utc"] is not None:
        raise RecordError("it says the run is running and gives its end")
    return value


# What the record says of the transcript beside it.
UNCHANGED = "unchanged since the run"
CHANGED = "changed after the run"
NOT_ENDED = "the run did not end"  # a crash or a power cut: no SHA-256 was taken
NOT_KNOWN = "not known"  # the keeper could not take the transcript's SHA-256


def transcript_check(record, facts):
    """(what the record says of the transcript, the reason in words)."""
    kept = record["transcript"]
    if record["status"] == "running":
        return (
            NOT_ENDED,
            "the record says the run is still running: it did not end (a crash or a power cut)",
        )
    if kept["sha256"] is None or kept["bytes"] is None:
        return NOT_KNOWN, "the record holds no SHA-256 of the transcript"
    if kept["sha256"] != facts.get("sha256") or kept["bytes"] != facts.get("size"):
        return (
            CHANGED,
            "the record's SHA-256 %s… and size %d bytes are not the file's (%s…, %d bytes)"
            % (
                kept["sha256"][:16],
                kept["bytes"],
                (facts.get("sha256") or "-")[:16],
                facts.get("size") or 0,
            ),
        )
    return UNCHANGED, "the file's SHA-256 and size are the record's"


def started(record):
    """The run's start as a UTC datetime."""
    return datetime.datetime.fromisoformat(record["started_utc"][:-1] + "+00:00")
