# Type information for the extension module pelorn.mail.
#
# The names that the module binds when it is imported, and the two class
# methods of PelornMail. Mail, MailAttachment and MailField are the base mail
# library's own: their types come from kest_mail itself.
import json as json
from email.utils import parsedate_to_datetime as parsedate_to_datetime
from collections.abc import Mapping
from typing import Any, Self

from kest_mail import Mail as Mail
from kest_mail import MailAttachment as MailAttachment
from kest_mail import MailField as MailField

class PelornMail(Mail):
    """Mail sent by pelorn mail
    """

    @classmethod
    def parse_attachment(cls, attachment: Mapping[str, Any]) -> MailAttachment:
        """One attachment entry of a payload as an attachment object.

        The entry's items are passed to MailAttachment.from_display as keyword
        arguments, and its result is returned. The entry is only read: any
        mapping will do.
        """

    @classmethod
    def parse_payload(cls, payload: dict[str, Any]) -> Self:
        """One payload as a validated mail of the class it is called on.

        Removes the "attachments" entry from the payload on success, so the
        payload is a dict (a TypedDict payload is passed as dict(payload)).
        """
