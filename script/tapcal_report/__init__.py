"""The calibration report: a transcript of tapcal's console rebuilt pass by
pass (read, rebuild), judged (summary), drawn (plots) and written as one page
(page)."""

from .read import MAX_BYTES, NotATranscript, decode  # noqa: F401 (for the report's users)
from . import rebuild as _rebuild


def transcript_of(raw, name="transcript"):
    """The runs of a transcript's bytes, rebuilt."""
    return _rebuild.rebuild(decode(raw), name)
