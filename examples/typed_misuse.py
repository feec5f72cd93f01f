"""Uses of pelorn.mail that a type checker rejects.

Every line marked "# rejected" must get an error from mypy and from pyright,
and no other line may; scripts/typecheck fails otherwise. The file is never
run.
"""

from typing import Any, TypedDict

import pelorn
from pelorn.mail import MailAttachment, PelornMail


class TicketMail(PelornMail):
    pass


class ArchiveMail(PelornMail):
    pass


class Payload(TypedDict):
    headers: dict[str, str]


def misuse(payload: dict[str, Any], raw: str, typed: Payload, error: Exception) -> None:
    PelornMail.parse_payload(raw)  # rejected: the payload is a dict, not its JSON text
    PelornMail.parse_payload([payload])  # rejected
    PelornMail.parse_attachment("report.txt")  # rejected
    archived: ArchiveMail = TicketMail.parse_payload(payload)  # rejected: a TicketMail comes back
    ticket: TicketMail = PelornMail.parse_payload(payload)  # rejected: the base class comes back
    attachment: PelornMail = PelornMail.parse_attachment(payload)  # rejected
    PelornMail.parse_payload()  # rejected
    PelornMail.parse_payload(payload, payload)  # rejected
    PelornMail.parse_payload(mapping=payload)  # rejected
    count: int = PelornMail.parse_payload(payload).subject  # rejected: the subject is text
    PelornMail.parse_payload(typed)  # rejected: a TypedDict is passed as dict(typed)
    pelorn.explain.STEPS  # rejected: the steps are pelorn.STEPS
    line: str = pelorn.explain(error).line  # rejected: explain may give None, and the line is an int
    print(archived, ticket, attachment, count, line)


def accepted(payload: dict[str, Any]) -> None:
    # The same calls, correctly typed: no error on these lines.
    mail: PelornMail = TicketMail.parse_payload(payload)
    attachment: MailAttachment = PelornMail.parse_attachment(payload)
    PelornMail.parse_payload(payload=payload)
    print(mail, attachment)
