"""What `python -m pelorn` writes of one payload.

translate() turns one payload's JSON into its outcome: the mail's line for
standard output, or the failure's line(s) for standard error, and what the
summary counts it under. It writes nothing and keeps nothing, so that the
command's own process and each of its workers (--jobs) give the same bytes.
"""

from __future__ import annotations

import json
import re
import traceback
from typing import Any, NamedTuple

from pelorn._explainer import Failure, exception_line, explain
from pelorn.display import format_mail

# What a failure that is not the translation's is counted under.
NOT_JSON = "reading the JSON"
NOT_SHOWN = "showing the mail"

LONE_SURROGATE = re.compile("[\ud800-\udfff]")


class Settings(NamedTuple):
    """How every payload is shown: the command's options."""

    with_data: bool
    with_traceback: bool
    indent: int | None


class Outcome(NamedTuple):
    """What one payload gives."""

    # The mail as a line of UTF-8 JSON; b"" when it failed.
    out: bytes
    # The failure's line, and its traceback with --traceback, without the
    # last line break; "" when it translated.
    err: str
    # What the summary counts the failure under; None when it translated.
    kind: str | None
    # The failure is a RecursionError: how deep the input can go depends on
    # the stack it was translated on.
    recursion: bool = False


def translate(mail_class: Any, settings: Settings, label: str, data: bytes, hint: str = "") -> Outcome:
    """The outcome of the payload `data`, which came from `label`, translated
    by `mail_class`; `hint` follows an error of the JSON."""
    if not data.strip():
        return failed(settings, label, NOT_JSON, f"{NOT_JSON}: the input is empty", None)
    try:
        payload = json.loads(data)
    # JSONDecodeError and UnicodeDecodeError; RecursionError: nested too deep.
    except (ValueError, RecursionError) as error:
        return failed(settings, label, NOT_JSON, f"{NOT_JSON}: {exception_line(error)}{hint}", error)
    try:
        mail = mail_class.parse_payload(payload)
    except Exception as error:
        explained = explain(error)
        if explained is None:
            kind, line = f"outside the translation: {type(error).__name__}", exception_line(error)
        else:
            kind, line = group(explained), str(explained)
        # The Failure holds the error, whose traceback holds this frame: a
        # cycle that only the collector would free, and one a payload that
        # fails is too many where interpreters or free threads translate
        # (the resident set grew by 90 KB a failure).
        del explained
        return failed(settings, label, kind, line, error)
    try:
        text = format_mail(mail, with_data=settings.with_data, indent=settings.indent)
    except Exception as error:
        return failed(settings, label, NOT_SHOWN, f"{NOT_SHOWN}: {exception_line(error)}", error)
    return Outcome(encoded(text) + b"\n", "", None)


def failed(settings: Settings, label: str, kind: str, line: str, error: BaseException | None) -> Outcome:
    text = f"{label}: {line}"
    if settings.with_traceback and error is not None:
        text += "\n" + "".join(traceback.format_exception(error)).removesuffix("\n")
    return Outcome(b"", text, kind, isinstance(error, RecursionError))


def group(failure: Failure) -> str:
    """What a failure is counted under in the summary: its step and field,
    whichever attachment entry failed."""
    text = f"line {failure.line}, {failure.step}"
    if failure.field is not None:
        text += ", " + re.sub(r"^attachments\[\d+\]$", "attachments[*]", failure.field)
    return text


def encoded(text: str) -> bytes:
    # JSON text is UTF-8, whatever the terminal's encoding.
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate, which can only stand in a JSON string here:
        # written as JSON escapes it.
        return LONE_SURROGATE.sub(lambda found: f"\\u{ord(found.group()):04x}", text).encode("utf-8")
