"""A typed program that uses pelorn.mail, as a type checker sees it.

    python examples/typed_usage.py examples/payload.json

parse_payload returns an instance of the class it is called on, so a subclass
needs no cast to reach its own methods; parse_attachment returns a
MailAttachment and takes any mapping. A payload typed as a TypedDict is
passed as dict(payload), since parse_payload removes its "attachments" entry.
After `import pelorn`, pelorn.explain(error) tells where a failure lies, by
the steps of pelorn.STEPS. scripts/typecheck checks this file with mypy and
pyright.
"""

import datetime
import json
import sys
import types
from collections.abc import Mapping
from typing import Any, NotRequired, TypedDict, assert_type

import kest_mail

import pelorn
import pelorn.mail
from pelorn.mail import MailAttachment, PelornMail


class TicketMail(PelornMail):
    """A mail of the support desk: the ticket number is in the subject."""

    def ticket(self) -> str | None:
        subject: str = self.subject
        start = subject.find("#")
        return subject[start + 1 :].split()[0] if start >= 0 else None


class Payload(TypedDict):
    """The part of a payload that this program reads itself."""

    headers: dict[str, str]
    plain: NotRequired[str]
    attachments: NotRequired[list[dict[str, Any]]]


def load(path: str) -> dict[str, Any]:
    with open(path, encoding="utf-8") as source:
        payload: dict[str, Any] = json.load(source)
    return payload


def main(path: str) -> None:
    payload = load(path)
    entries: list[dict[str, Any]] = list(payload.get("attachments", []))

    mail = PelornMail.parse_payload(dict(payload))
    assert_type(mail, PelornMail)

    ticket_mail = TicketMail.parse_payload(dict(payload))
    assert_type(ticket_mail, TicketMail)
    print(f"{ticket_mail.subject}: ticket {ticket_mail.ticket()}")

    attachments = [TicketMail.parse_attachment(entry) for entry in entries]
    assert_type(attachments, list[MailAttachment])
    for attachment in attachments:
        print(attachment)


def module_names() -> None:
    """The names that pelorn.mail binds besides PelornMail are the ones it imported."""
    assert_type(pelorn.mail.json.dumps({}), str)
    date = pelorn.mail.parsedate_to_datetime("Thu, 17 Dec 2026 09:15:02 +0100")
    assert_type(date, datetime.datetime)
    assert_type(pelorn.mail.Mail, type[kest_mail.Mail])
    assert_type(pelorn.mail.MailAttachment, type[kest_mail.MailAttachment])
    assert_type(pelorn.mail.MailField, type[kest_mail.MailField])
    assert issubclass(PelornMail, pelorn.mail.Mail)


def typed_payload(payload: Payload) -> None:
    """A TypedDict payload, passed as the dict that parse_payload changes."""
    mail = TicketMail.parse_payload(dict(payload))
    assert_type(mail, TicketMail)
    print(mail.ticket())


def any_mapping(entry: Mapping[str, Any]) -> None:
    """An attachment entry of any mapping type: it is only read."""
    attachment = PelornMail.parse_attachment(entry)
    assert_type(attachment, MailAttachment)
    print(attachment, PelornMail.parse_attachment(types.MappingProxyType(dict(entry))))


def explained(payload: dict[str, Any]) -> int:
    """The status a receiver answers, by pelorn.explain."""
    try:
        PelornMail.parse_payload(payload)
    except Exception as error:
        failure = pelorn.explain(error)
        if failure is None:
            raise
        assert_type(failure, pelorn.Failure)
        step: pelorn.Step | None = pelorn.STEPS.get(failure.line)
        print(failure.line, failure.step, failure.field, failure.origin, failure.callee,
              step.does if step is not None else None, pelorn.exception_line(failure.error))
        return 400 if failure.invalid else 500
    return 200


if __name__ == "__main__":
    module_names()
    any_mapping({"filename": "b.txt", "url": "https://files.example.org/b"})
    typed_payload({"headers": {"subject": "Printer jam #4711", "date": "Thu, 17 Dec 2026 09:15:02 +0100"}})
    assert explained({"headers": {"date": "not a date"}}) == 400
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/payload.json")
