# Type information for the stand-in base mail library. The fields of both
# classes are MailField descriptors at run time; an instance's field holds a
# value of the field's type, which is what a type checker is told here.
from typing import Any, Self

__all__ = ["Mail", "MailAttachment", "MailField", "MailMeta"]

class MailField:
    kind: type
    items: type | None
    optional: bool
    name: str | None
    def __init__(self, kind: type, *, items: type | None = None, optional: bool = False) -> None: ...
    def problem(self, value: object) -> str | None: ...

class MailMeta(type):
    __fields__: tuple[MailField, ...]

class MailAttachment(metaclass=MailMeta):
    filename: str
    content_type: str
    size: int | None
    disposition: str
    content_id: str | None
    data: bytes | None
    url: str | None
    def __init__(
        self,
        *,
        filename: str,
        content_type: str,
        size: int | None,
        disposition: str,
        content_id: str | None,
        data: bytes | None,
        url: str | None,
    ) -> None: ...
    @classmethod
    def from_display(
        cls,
        *,
        filename: str,
        content_type: str = "application/octet-stream",
        size: int | None = None,
        disposition: str = "attachment",
        content_id: str | None = None,
        content: str | None = None,
        url: str | None = None,
    ) -> Self: ...

class Mail(metaclass=MailMeta):
    subject: str
    is_html: bool
    content: str | None
    mail_from: str
    mail_to: list[str]
    mail_cc: list[str]
    mail_bcc: list[str]
    mail_date: float
    attachments: list[MailAttachment]
    raw_content: str
    mail_recipients: list[str]
    def __init__(
        self,
        *,
        subject: str,
        is_html: bool,
        content: str | None,
        mail_from: str,
        mail_to: list[str],
        mail_cc: list[str],
        mail_bcc: list[str],
        mail_date: float,
        attachments: list[MailAttachment],
        raw_content: str,
        mail_recipients: list[str],
    ) -> None: ...
    @classmethod
    def get_sender_dict(cls, address: str) -> dict[str, str]: ...
    def validate(self) -> None: ...
    def fields(self) -> dict[str, Any]: ...
