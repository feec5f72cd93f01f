"""PelornMail with the module's corrected behaviour, written in Python for
speed: what a user who wants the module's results, and knows CPython, would
write instead of the extension.

The corrections:

* To, Cc and Bcc are split only at the commas and semicolons that separate
  addresses: not inside a quoted display name (a backslash escapes the next
  character), angle brackets, a bracketed domain literal (the same escape)
  or a parenthesised comment (which nest, with the same escape); what is
  left open runs to the end. An address group ("Name: a@x, b@y;") gives its
  members: its name and colon are dropped, a semicolon closes it and ends
  an entry; only a colon after what could be a display name opens one.
  Pieces are stripped, and those of nothing but blanks, comments and an
  empty "<>" dropped. A value that is not a str is split by its own
  split(",").
* An "html" of None is no HTML part: the mail is a plain-text one.
* A date without a zone (or with -0000) is Universal Time.
* A call that fails puts the attachments it removed back into the payload.
* A non-empty Bcc list replaces To and Cc as the recipients.
"""

import json
import re
from datetime import datetime, timezone
from email.utils import parsedate_to_datetime
from kest_mail import Mail, MailAttachment, MailField

_UTC = timezone.utc
# The default of header.get() for an address header, so that a missing one
# is answered without any splitting; a value of "" or None is there, and goes
# through _addresses as the module takes it (None fails there, as in the module).
_ABSENT = object()


class PelornMail(Mail):
    @classmethod
    def parse_attachment(cls, attachment: dict):
        return MailAttachment.from_display(**attachment)

    @classmethod
    def parse_payload(cls, payload: dict):
        header = payload["headers"]
        # A fresh default, so that "the payload had attachments" is one
        # identity test, whatever the payload held under that key.
        no_attachments = []
        attachments = payload.pop("attachments", no_attachments)
        try:
            subject = header.get("subject", "")
            is_html = "html" in payload
            plain = payload.get("plain")
            body = payload.get("html", plain)
            if body is None and is_html:
                is_html = False
                body = plain
            mail_from = header.get("from", "")
            value = header.get("to", _ABSENT)
            mail_to = [] if value is _ABSENT else _addresses(value)
            value = header.get("cc", _ABSENT)
            mail_cc = [] if value is _ABSENT else _addresses(value)
            value = header.get("bcc", _ABSENT)
            mail_bcc = [] if value is _ABSENT else _addresses(value)
            date = parsedate_to_datetime(header["date"])
            # Naive is what utcoffset() says; an exact datetime with no zone
            # or a fixed-offset zone answers without the call.
            if type(date) is datetime:
                zone = date.tzinfo
                naive = zone is None or (type(zone) is not timezone and date.utcoffset() is None)
            else:
                naive = isinstance(date, datetime) and date.utcoffset() is None
            if naive:
                date = date.replace(tzinfo=_UTC)
            mail_date = date.timestamp()
            if attachments is no_attachments:
                parsed_attachments = []
            else:
                parsed_attachments = list(map(cls.parse_attachment, attachments))
            raw_content = json.dumps(payload, ensure_ascii=False)
            recipients = mail_bcc or mail_to + mail_cc
            if recipients:
                get_sender_dict = cls.get_sender_dict
                recipients = [get_sender_dict(x)["email"] for x in recipients]
            parsed_mail = cls(
                subject=subject,
                is_html=is_html,
                content=body,
                mail_from=mail_from,
                mail_to=mail_to,
                mail_cc=mail_cc,
                mail_bcc=mail_bcc,
                mail_date=mail_date,
                attachments=parsed_attachments,
                raw_content=raw_content,
                mail_recipients=recipients,
            )
            parsed_mail.validate()
            return parsed_mail
        except BaseException:
            if attachments is not no_attachments:
                try:
                    payload["attachments"] = attachments
                except BaseException:
                    pass
            raise


def _addresses(value):
    """The pieces of one To, Cc or Bcc value."""
    if type(value) is not str:
        if not isinstance(value, str):
            return [s for x in value.split(",") if x for s in [x.strip()] if s]
        # A subclass's own methods do not take part, as they do not in the module.
        value = str.__str__(value)
    if ":" in value or ";" in value or "[" in value:
        return _scan(value)
    if "<" in value or '"' in value or "(" in value:
        found = _PIECES(value)
        # An empty match is where the patterns got stuck (see below).
        if "" not in found:
            return [s for x in found for s in [x.strip()] if s and (s[0] not in "(<" or _names_someone(s))]
        return _scan(value)
    # Nothing that could hold a comma or open a group: every comma separates.
    return [s for x in value.split(",") for s in [x.strip()] if s]


# One piece of an address list, as regular expressions: runs of ordinary
# characters between constructs, a construct being an angle-bracketed
# address (which may hold quoted strings and comments), a quoted string or a
# comment; a quote or angle bracket left open runs to the end of the value.
# The quantifiers are possessive: each construct has one reading, so there is
# never anything to backtrack into. Comments are followed two levels deep;
# one nested deeper (or one left open) stops the patterns at its "(" or at
# the "<" around it, and the value is then split by _scan instead.
_QUOTED = r'"[^"\\]*+(?:\\[\s\S][^"\\]*+)*+"'
_COMMENT0 = r"\([^()\\]*+(?:\\[\s\S][^()\\]*+)*+\)"
_COMMENT = r"\([^()\\]*+(?:(?:\\[\s\S]|" + _COMMENT0 + r")[^()\\]*+)*+\)"
_INSIDE_ANGLE = r'[^>"(]*+(?:(?:' + _QUOTED + "|" + _COMMENT + r')[^>"(]*+)*+'
_CONSTRUCT = (
    "(?:<" + _INSIDE_ANGLE + ">|" + _QUOTED + "|" + _COMMENT
    + "|<" + _INSIDE_ANGLE + r'(?:"[\s\S]*+)?\Z|"[\s\S]*+)'
)


def _piece(ordinary):
    return "[^" + ordinary + "]*+(?:" + _CONSTRUCT + "[^" + ordinary + "]*+)*+"


# Pieces are never empty (the lookahead), but where the patterns get stuck.
_PIECES = re.compile("(?=[^,])" + _piece('"(<,')).findall


def _names_someone(piece):
    """Whether a stripped piece holds more than blanks, comments and an empty "<>"."""
    rest = _skip_blanks_and_comments(piece, 0)
    if piece[rest:rest + 1] != "<":
        return rest < len(piece)
    rest = _skip_blanks_and_comments(piece, rest + 1)
    if piece[rest:rest + 1] != ">":
        return True
    return _skip_blanks_and_comments(piece, rest + 1) < len(piece)


def _could_be_a_name(text):
    """Whether plain text before a colon could be a display name: outside
    quotes and comments, none of what only an address or a stray bracket
    holds. Only then does the colon open a group."""
    index = depth = 0
    quoted = False
    while index < len(text):
        char = text[index]
        if (quoted or depth) and char == "\\":
            index += 1
        elif quoted:
            quoted = char != '"'
        elif char == "(":
            depth += 1
        elif depth:
            depth -= char == ")"
        elif char == '"':
            quoted = True
        elif char in "@<>[])\\":
            return False
        index += 1
    return True


def _skip_blanks_and_comments(text, index):
    depth = 0
    while index < len(text):
        char = text[index]
        if depth and char == "\\":
            index += 1
        elif char == "(":
            depth += 1
        elif depth and char == ")":
            depth -= 1
        elif not depth and not char.isspace():
            break
        index += 1
    return index


def _scan(text):
    """The same split, character by character: for groups, semicolons and
    domain literals, and where the patterns get stuck."""
    pieces = []
    start = depth = 0
    plain, angle, quoted, comment, literal = range(5)
    state = outer = plain
    escaped = in_group = False
    for index, char in enumerate(text):
        if escaped:
            escaped = False
        elif state == quoted or state == literal:
            if char == "\\":
                escaped = True
            elif char == ('"' if state == quoted else "]"):
                state = outer
        elif state == comment:
            if char == "\\":
                escaped = True
            elif char == "(":
                depth += 1
            elif char == ")":
                depth -= 1
                if depth == 0:
                    state = outer
        elif char == '"':
            outer, state = state, quoted
        elif char == "(":
            outer, state, depth = state, comment, 1
        elif char == "[":
            outer, state = state, literal
        elif state == angle:
            if char == ">":
                state = plain
        elif char == "<":
            state = angle
        elif char == "," or char == ";":
            piece = text[start:index].strip()
            if piece and (piece[0] not in "(<" or _names_someone(piece)):
                pieces.append(piece)
            start = index + 1
            in_group = in_group and char == ","
        elif char == ":" and not in_group and _could_be_a_name(text[start:index]):
            in_group = True
            start = index + 1
    piece = text[start:].strip()
    if piece and (piece[0] not in "(<" or _names_someone(piece)):
        pieces.append(piece)
    return pieces
