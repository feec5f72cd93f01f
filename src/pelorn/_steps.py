"""The lines of the listing (pelorn/_source/mail.py) that the module reports.

The one table of them: the build makes the extension's line constants from
LINES (scripts/line_constants.py, which fails the build unless each entry's
code stands on its line of the listing), and pelorn.explain reads STEPS.
Data only: it imports nothing of pelorn, so that the build can read it
without the package and explain without the extension.
"""

from __future__ import annotations

import dataclasses

__all__ = ["Line", "LINES", "Step", "STEPS"]


@dataclasses.dataclass(frozen=True)
class Line:
    """A line of the listing that a traceback entry of the module can name."""

    name: str  # of its constant in the extension (mail::line::<name>)
    line: int
    code: str  # a part of the listing's line: the statement, or what the step evaluates


@dataclasses.dataclass(frozen=True)
class Step:
    """One step of the translation: a line of the listing and what it does."""

    line: int
    code: str  # the part of the listing's line that the step evaluates
    does: str
    field: str | None  # the payload field it reads, as a user writes it
    callee: str | None = None  # what it calls that can fail on its own


LINES: dict[str, Line] = {
    line.name: line
    for line in (
        # The module's statements.
        Line("import_json", 1, "import json"),
        Line("import_email_utils", 2, "from email.utils import parsedate_to_datetime"),
        Line("import_kest_mail", 3, "from kest_mail import Mail, MailAttachment, MailField"),
        Line("class_statement", 6, "class PelornMail(Mail):"),
        # The class body: where each method's code starts, and its def.
        Line("parse_attachment_decorator", 9, "@classmethod"),
        Line("parse_attachment_def", 10, "def parse_attachment(cls, attachment: dict):"),
        Line("parse_payload_decorator", 14, "@classmethod"),
        Line("parse_payload_def", 15, "def parse_payload(cls, payload: dict):"),
        # parse_attachment.
        Line("from_display", 11, "MailAttachment.from_display, attachment"),
        # parse_payload.
        Line("header", 16, 'payload["headers"]'),
        Line("attachments", 17, 'payload.pop("attachments", no_attachments := [])'),
        Line("record", 18, "_null_html_as_plain({"),
        Line("subject", 19, 'header.get("subject", "")'),
        Line("is_html", 20, '"html" in payload'),
        Line("content", 21, 'payload.get("plain")'),
        Line("mail_from", 22, 'header.get("from", "")'),
        Line("mail_to", 23, 'header.get("to", "")'),
        Line("mail_cc", 24, 'header.get("cc", "")'),
        Line("mail_bcc", 25, 'header.get("bcc", "")'),
        Line("mail_date", 26, 'parsedate_to_datetime(header["date"])'),
        Line("converted_attachments", 27, "cls.parse_attachment(attach) for attach in attachments"),
        Line("raw_content", 28, "json.dumps(payload, ensure_ascii=False)"),
        Line("bcc_test", 30, 'content["mail_bcc"]'),
        Line("bcc_recipients", 31, 'total_recipients = content["mail_bcc"]'),
        Line("to_cc_recipients", 33, 'content["mail_to"] + content["mail_cc"]'),
        Line("mail_recipients", 34, 'cls.get_sender_dict(x)["email"] for x in total_recipients'),
        Line("construction", 35, "cls(**content)"),
        Line("validation", 36, "parsed_mail.validate()"),
    )
}


def _step(name: str, does: str, field: str | None, callee: str | None = None) -> Step:
    line = LINES[name]
    return Step(line.line, line.code, does, field, callee)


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
        _step("bcc_test", "testing for Bcc recipients", None),
        _step("bcc_recipients", "taking the Bcc recipients", None),
        _step("to_cc_recipients", "joining the To and Cc recipients", None),
        _step("mail_recipients", "reading the recipients' addresses", 'headers["to"] or headers["cc"]',
              "get_sender_dict"),
        _step("construction", "constructing the mail", None, "construction"),
        _step("validation", "validating the mail", None, "validate"),
    )
}
