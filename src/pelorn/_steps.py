"""The lines of the listing (pelorn/_source/mail.py) that the module reports.

The one table of them, CODES, names each line by the code that stands on
it; the build finds the numbers in the listing (scripts/line_constants.py)
and writes them for the extension (its line constants) and for Python
(pelorn/_lines.py), from which this module makes LINES, and STEPS for
pelorn.explain. It imports nothing of pelorn but that generated table, so
that explain works without the extension; the build reads CODES from this
file's syntax tree, without the package.
"""

from __future__ import annotations

import dataclasses

from ._lines import LINE_OF

__all__ = ["CODES", "Line", "LINES", "Step", "STEPS"]


@dataclasses.dataclass(frozen=True)
class Line:
    """A line of the listing that a traceback entry of the module can name."""

    name: str  # of its constant in the extension (mail::line::<name>)
    line: int
    code: str  # a part of the listing's line, found there once in its scope


@dataclasses.dataclass(frozen=True)
class Step:
    """One step of the translation: a line of the listing and what it does."""

    line: int
    code: str  # the part of the listing's line that the step evaluates
    does: str
    field: str | None  # the payload field it reads, as a user writes it
    callee: str | None = None  # what it calls that can fail on its own


# Each line that the module reports, by the name of its constant
# (mail::line::<name>), as the code that stands on it: grouped by the scope of
# the listing where that code stands exactly once, comments left out ("" the
# whole file; "PelornMail.parse_payload" the method, from its decorator to its
# last line). A literal, so that the build reads it from this file's syntax
# tree (scripts/line_constants.py) and fails where a code is not found once;
# it writes the lines for C++ (lines.hpp) and for Python (pelorn/_lines.py).
CODES: dict[str, dict[str, str]] = {
    # The module's statements.
    "": {
        "import_json": "import json",
        "import_email_utils": "from email.utils import parsedate_to_datetime",
        "import_kest_mail": "from kest_mail import Mail, MailAttachment, MailField",
        "class_statement": "class PelornMail(Mail):",
    },
    # Each method: where its code starts (the decorator), its def, its steps.
    "PelornMail.parse_attachment": {
        "parse_attachment_decorator": "@classmethod",
        "parse_attachment_def": "def parse_attachment(cls, attachment: dict):",
        "from_display": "MailAttachment.from_display, attachment",
    },
    "PelornMail.parse_payload": {
        "parse_payload_decorator": "@classmethod",
        "parse_payload_def": "def parse_payload(cls, payload: dict):",
        "header": 'payload["headers"]',
        "attachments": 'payload.pop("attachments", no_attachments := [])',
        "record": "_null_html_as_plain({",
        "subject": 'header.get("subject", "")',
        "is_html": '"html" in payload',
        "content": 'payload.get("plain")',
        "mail_from": 'header.get("from", "")',
        "mail_to": 'header.get("to", "")',
        "mail_cc": 'header.get("cc", "")',
        "mail_bcc": 'header.get("bcc", "")',
        "mail_date": 'parsedate_to_datetime(header["date"])',
        "converted_attachments": "cls.parse_attachment(attach) for attach in attachments",
        "raw_content": "json.dumps(payload, ensure_ascii=False)",
        "bcc_test": 'if content["mail_bcc"]:',  # with its "if": the next line reads the same
        "bcc_recipients": 'total_recipients = content["mail_bcc"]',
        "to_cc_recipients": 'content["mail_to"] + content["mail_cc"]',
        "mail_recipients": 'cls.get_sender_dict(x)["email"] for x in total_recipients',
        "construction": "cls(**content)",
        "validation": "parsed_mail.validate()",
    },
}

LINES: dict[str, Line] = {
    name: Line(name, LINE_OF[name], code) for names in CODES.values() for name, code in names.items()
}


def _step(name: str, does: str, field: str | None, callee: str | None = None, *,
          evaluates: str | None = None) -> Step:
    """The step of line `name`, which evaluates its code or the part given."""
    line = LINES[name]
    return Step(line.line, line.code if evaluates is None else evaluates, does, field, callee)


# The steps that a traceback entry of the two methods can report, by line;
# the explainer goes by them alone. A step with neither field nor callee
# reads nothing of the payload and calls nothing: only the module's own work
# (an allocation) can fail there.
STEPS: dict[int, Step] = {
    step.line: step
    for step in (
        _step("from_display", "converting an attachment entry", "attachment", "from_display"),
        _step("header", "reading the header mapping", "headers"),
        _step("attachments", "taking out the attachment entries", "attachments"),
        _step("record", "making the record of the fields", None),
        _step("subject", "reading the Subject header", 'headers["subject"]'),
        _step("is_html", "testing for an HTML body", "html"),
        _step("content", "reading the body", "plain"),
        _step("mail_from", "reading the From header", 'headers["from"]'),
        _step("mail_to", "splitting the To header", 'headers["to"]'),
        _step("mail_cc", "splitting the Cc header", 'headers["cc"]'),
        _step("mail_bcc", "splitting the Bcc header", 'headers["bcc"]'),
        _step("mail_date", "the Date header as a timestamp", 'headers["date"]', "parsedate_to_datetime"),
        _step("converted_attachments", "converting the attachment entries", "attachments", "parse_attachment"),
        _step("raw_content", "the payload as JSON text", "payload", "json.dumps"),
        _step("bcc_test", "testing for Bcc recipients", None, evaluates='content["mail_bcc"]'),
        _step("bcc_recipients", "taking the Bcc recipients", None),
        _step("to_cc_recipients", "joining the To and Cc recipients", None),
        _step("mail_recipients", "reading the recipients' addresses", 'headers["to"] or headers["cc"]',
              "get_sender_dict"),
        _step("construction", "constructing the mail", None, "construction"),
        _step("validation", "validating the mail", None, "validate"),
    )
}
