"""A mail's fields as JSON: the one printer of `python -m pelorn` and the demo.

The eleven fields come in the order of the construction. Attachments are
shown as objects of their attributes; a bytes value as {"bytes": LENGTH},
with `with_data` also {"base64": TEXT}; any other value that JSON cannot
hold as its repr().
"""

from __future__ import annotations

import base64
import json
from typing import Any

__all__ = ["FIELDS", "mail_fields", "format_mail"]

FIELDS = (
    "subject",
    "is_html",
    "content",
    "mail_from",
    "mail_to",
    "mail_cc",
    "mail_bcc",
    "mail_date",
    "attachments",
    "raw_content",
    "mail_recipients",
)


def mail_fields(mail: object, *, with_data: bool = False) -> dict[str, Any]:
    """The mail's eleven fields as JSON-friendly values."""
    return {name: _shown(getattr(mail, name), with_data) for name in FIELDS}


def format_mail(mail: object, *, with_data: bool = False, indent: int | None = 2) -> str:
    """The mail as one JSON text: indented, or on one line with indent=None."""
    return json.dumps(mail_fields(mail, with_data=with_data), ensure_ascii=False, indent=indent)


def _shown(value: object, with_data: bool) -> Any:
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        shown: dict[str, Any] = {"bytes": len(data)}
        if with_data:
            shown["base64"] = base64.b64encode(data).decode("ascii")
        return shown
    if isinstance(value, (list, tuple)):
        return [_shown(item, with_data) for item in value]
    if isinstance(value, dict):
        return {str(key): _shown(item, with_data) for key, item in value.items()}
    names = _attribute_names(value)
    if names is None:
        return repr(value)
    return {name: _shown(getattr(value, name), with_data) for name in names}


def _attribute_names(value: object) -> list[str] | None:
    """The names of the attributes to show of an object, or None for its repr():
    the fields that the base library declares, else its public attributes."""
    fields = getattr(type(value), "__fields__", None)
    if isinstance(fields, (list, tuple)):
        names = [getattr(field, "name", None) for field in fields]
        if names and all(isinstance(name, str) for name in names):
            return [name for name in names if isinstance(name, str)]
    try:
        names = [name for name in vars(value) if not name.startswith("_")]
    except TypeError:
        return None
    return [name for name in names if isinstance(name, str)] or None
