"""A typed program that uses pelorn.mail, as a type checker sees it.

    python examples/typed_usage.py examples/payload.json

parse_payload returns an instance of the class it is called on, so a subclass
needs no cast to reach its own methods; parse_attachment returns a
MailAttachment. scripts/typecheck checks this file with mypy and pyright.
"""

import datetime
import json
import sys
from typing import Any, assert_type

import kest_mail

import pelorn.mail
from pelorn.mail import MailAttachment, PelornMail


class TicketMail(PelornMail):
    """A mail of the support desk: the ticket number is in the subject."""

    def ticket(self) -> str | None:
        subject: str = self.subject
        start = subject.find("#")
        return subject[start + 1 :].split()[0] if start >= 0 else None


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


if __name__ == "__main__":
    module_names()
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/payload.json")
