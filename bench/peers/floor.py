"""PelornMail whose two class methods are the floor (bench/_floor.cpp): the
least C API work that gives the module's mail on the benchmark's timed
payloads, and nothing more; PelornMailPerItem, the same with what Python
asks of each item (_floor.cpp says what). Not a peer: the reference that the profile
measures the module against.

The benchmark puts the compiled floor in sys.modules as _floor before it
loads this file; the class statement binds the kit's base, and bind() gives
the floor this namespace, where the kit puts its json and date parser.
"""

import json
from email.utils import parsedate_to_datetime

import _floor
from kest_mail import Mail, MailAttachment, MailField


class PelornMail(Mail):
    parse_attachment = classmethod(_floor.parse_attachment)
    parse_payload = classmethod(_floor.parse_payload)


class PelornMailPerItem(Mail):
    """The per-item floor: the floor plus each item's lookups, signal check
    and the entries' recursion guards, with no cache."""

    parse_attachment = classmethod(_floor.parse_attachment_per_item)
    parse_payload = classmethod(_floor.parse_payload_per_item)


_floor.bind(globals())
__all__ = ["PelornMail", "PelornMailPerItem", "MailAttachment", "MailField", "json", "parsedate_to_datetime"]
