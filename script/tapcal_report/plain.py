"""Values as JSON data: enums by their values, dataclasses as objects,
numbers that are not finite as null. A file of thousands of runs holds
millions of values: each class's fields are looked up once."""

import dataclasses
import enum
import math

FIELDS = {}


def plain_key(key):
    """A key of --json: a tuple such as (run, pass) as "1/0"."""
    if isinstance(key, str):
        return key
    return "/".join(str(part) for part in (key if isinstance(key, tuple) else (key,)))


def plain(value):
    """Data for --json: enums by their values, dataclasses as objects."""
    kind = type(value)
    if kind in (int, str, bool) or value is None:
        return value
    if kind is float:
        return value if math.isfinite(value) else None
    names = FIELDS.get(kind)
    if names is None and dataclasses.is_dataclass(value):
        names = FIELDS[kind] = tuple(f.name for f in dataclasses.fields(value))
    if names is not None:
        return {name: plain(getattr(value, name)) for name in names}
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, dict):
        return {plain_key(key): plain(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value
