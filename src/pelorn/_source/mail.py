import json
from email.utils import parsedate_to_datetime
from kest_mail import Mail, MailAttachment, MailField


class PelornMail(Mail):
    """Mail sent by pelorn mail
    """
    @classmethod
    def parse_attachment(cls, attachment: dict):
        parsed = _call_with_mapping(MailAttachment.from_display, attachment)
        return parsed

    @classmethod
    def parse_payload(cls, payload: dict):
        header = payload["headers"]
        attachments = payload.pop("attachments", no_attachments := [])
        content = _null_html_as_plain({
            "subject": header.get("subject", ""),
            "is_html": "html" in payload,
            "content": payload.get("html", plain := payload.get("plain")),
            "mail_from": header.get("from", ""),
            "mail_to": [s for x in _address_pieces(header.get("to", "")) if x for s in [x.strip()] if s],
            "mail_cc": [s for x in _address_pieces(header.get("cc", "")) if x for s in [x.strip()] if s],
            "mail_bcc": [s for x in _address_pieces(header.get("bcc", "")) if x for s in [x.strip()] if s],
            "mail_date": _as_utc(parsedate_to_datetime(header["date"])).timestamp(),
            "attachments": [cls.parse_attachment(attach) for attach in attachments],
            "raw_content": json.dumps(payload, ensure_ascii=False),
        }, plain)
        if content["mail_bcc"]:
            total_recipients = content["mail_bcc"]
        else:
            total_recipients = content["mail_to"] + content["mail_cc"]
        content["mail_recipients"] = [cls.get_sender_dict(x)["email"] for x in total_recipients]
        parsed_mail = cls(**content)
        parsed_mail.validate()
        return parsed_mail


# ---------------------------------------------------------------------------
# This file is the Python that the extension module pelorn.mail performs,
# statement by statement, with its corrections of the straightforward code
# (listed at the end). Its line numbers are the ones that the extension's
# traceback entries report, and those entries name this file, so that a
# traceback shows the text of each failing line. It is installed beside the
# extension for that, and the tests run it side by side with the extension;
# it is never imported in place of the extension.
#
# Helpers of the two class methods. They live below the class so that every
# step above keeps its line: a traceback entry of parse_payload,
# parse_attachment or a <listcomp> names the same line as the extension's.
# None of them holds a comprehension, so a traceback entry of this file that
# bears one of those three names always comes from the class above.

import datetime
import functools
import sys


def _address_pieces(value):
    """The addresses of a To, Cc or Bcc header value, or the value's own pieces.

    A text is split at the commas and semicolons that end an address, not
    inside a quoted display name (where a backslash escapes the next
    character), an angle-bracketed address, a bracketed domain literal (the
    same escape) or a parenthesised comment (which nest, with the same
    escape). A quote, bracket or comment left open runs to the end. A colon
    opens a group ("display name: member, member;") where the text of the
    entry before it could be a display name, one with no "@", "<" or ">":
    the group's display name and colon belong to no entry, its members are
    entries as usual, and the semicolon that closes it ends an entry. Groups
    do not nest, and one left open runs to the end; any other colon is text.
    The pieces come back stripped, and those that hold nothing but blanks
    and comments, or an empty "<>", are dropped; the comprehension that
    reads them then keeps them as they are.

    Anything else is split by its own split(","), and the comprehension
    drops, strips and drops again.
    """
    if not isinstance(value, str):
        return value.split(",")
    text = str.__str__(value)  # an exact str: no method of a subclass runs
    pieces = []
    start = 0
    state = outer = "plain"
    depth = 0
    escaped = False
    in_group = False
    addressed = False  # the entry holds what no display name can: a colon opens no group

    def end_piece(index):
        piece = text[start:index].strip()
        if _holds_address_text(piece):
            pieces.append(piece)

    for index, char in enumerate(text):
        if escaped:
            escaped = False
        elif state == "quoted" or state == "literal":
            if char == "\\":
                escaped = True
            elif char == ('"' if state == "quoted" else "]"):
                state = outer
        elif state == "comment":
            if char == "\\":
                escaped = True
            elif char == "(":
                depth += 1
            elif char == ")":
                depth -= 1
                if depth == 0:
                    state = outer
        elif char == '"':
            outer, state = state, "quoted"
        elif char == "(":
            outer, state, depth = state, "comment", 1
        elif char == "[":
            outer, state = state, "literal"
            addressed = True
        elif state == "angle":
            if char == ">":
                state = "plain"
        elif char in "<>@])\\":
            addressed = True
            if char == "<":
                state = "angle"
        elif char == ":":
            if not in_group and not addressed:
                in_group = True
                start = index + 1
        elif char == ";" or char == ",":
            end_piece(index)
            start = index + 1
            addressed = False
            if char == ";":
                in_group = False
    end_piece(len(text))
    return pieces


def _holds_address_text(piece):
    """Whether a stripped piece holds more than blanks, comments and an empty
    "<>": a piece of nothing else names no recipient."""
    rest = _without_leading_comments(piece)
    if rest[:1] != "<":
        return bool(rest)
    rest = _without_leading_comments(rest[1:])
    if rest[:1] != ">":
        return True
    return bool(_without_leading_comments(rest[1:]))


def _without_leading_comments(text):
    """`text` from its first character that is neither a blank nor inside a
    parenthesised comment (nested, with backslash escapes; one left open
    runs to the end)."""
    index = 0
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
    return text[index:]


def _null_html_as_plain(content, plain):
    """An "html" of None means that the message has no HTML part: the mail is
    then a plain-text one, not an HTML mail without a body."""
    if content["is_html"] and content["content"] is None:
        content["is_html"] = False
        content["content"] = plain
    return content


def _as_utc(date):
    """A date without a zone (or with -0000) is Universal Time, whatever the
    host's zone; anything that is not a datetime is left as it is."""
    if isinstance(date, datetime.datetime) and date.utcoffset() is None:
        return date.replace(tzinfo=datetime.timezone.utc)
    return date


def _function_str(function):
    """How the interpreter names a callable in its call errors: "module.qualname()"."""
    try:
        qualname = function.__qualname__
    except AttributeError:
        return str(function)
    try:
        module = function.__module__
    except AttributeError:
        module = None
    if module is not None and module != "builtins":
        return "%s.%s()" % (module, qualname)
    return "%s()" % (qualname,)


def _type_str(cls):
    """How the interpreter names a type in its messages ("%T"): by its
    qualified name, after its module's unless that is builtins or __main__."""
    module = type.__dict__["__module__"].__get__(cls)
    qualname = type.__dict__["__qualname__"].__get__(cls)
    if isinstance(module, str) and module not in ("builtins", "__main__"):
        return "%s.%s" % (module, qualname)
    return qualname


def _call_with_mapping(function, mapping):
    """function(**mapping), with a mapping that is not an exact dict read
    through its own keys() and item lookup, key by key.

    Python's own ** reads a dict subclass past its overrides and turns a
    KeyError of the item lookup into a "got multiple values" error; here the
    KeyError propagates as it is. What is not a mapping is told as that
    interpreter tells it: up to 3.14, anything whose keys() raises
    AttributeError; from 3.15 on, only what has no keys, and what keys()
    raises propagates.
    """
    if type(mapping) is dict:
        return function(**mapping)
    not_a_mapping = False
    if sys.version_info >= (3, 15):
        try:
            keys_method = mapping.keys
        except AttributeError:
            not_a_mapping = True
        if not_a_mapping:
            raise TypeError("Value after ** must be a mapping, not %s" % _type_str(type(mapping)))
        keys = keys_method()
    else:
        try:
            keys = mapping.keys()
        except AttributeError:
            not_a_mapping = True
        # Raised outside the handler, so that the AttributeError is not its context.
        if not_a_mapping:
            raise TypeError("%s argument after ** must be a mapping, not %s"
                            % (_function_str(function), type(mapping).__name__))
    keywords = {}
    for key in keys:
        if key in keywords:
            raise TypeError("%s got multiple values for keyword argument '%s'"
                            % (_function_str(function), key))
        keywords[key] = mapping[key]
    return function(**keywords)


def _restoring_attachments(method):
    """Wraps parse_payload so that a failed call puts the removed attachments
    back into the payload, as the very object that was removed."""
    function = method.__func__

    @functools.wraps(function)
    def restoring(cls, payload):
        try:
            return function(cls, payload)
        except BaseException as error:
            _restore_attachments(error, function.__code__, payload)
            raise

    return classmethod(restoring)


def _restore_attachments(error, code, payload):
    traceback = error.__traceback__
    while traceback is not None and traceback.tb_frame.f_code is not code:
        traceback = traceback.tb_next
    if traceback is None:
        return
    local = traceback.tb_frame.f_locals
    if "attachments" in local and local["attachments"] is not local["no_attachments"]:
        try:
            payload["attachments"] = local["attachments"]
        except BaseException:
            pass


PelornMail.parse_payload = _restoring_attachments(vars(PelornMail)["parse_payload"])

# How the corrections to the straightforward code fit the layout above:
# - Address lists (the To, Cc and Bcc lines): _address_pieces splits a text
#   header at the commas and semicolons that separate addresses, gives the
#   members of address groups without the group's name, strips each piece
#   and drops those that name no one; any other value is split by its own
#   split(","), and the comprehension's second test drops a blank piece.
# - Null HTML body (the record): plain is kept from the "content" line, and
#   _null_html_as_plain turns an "html" of None into the plain body once the
#   record is complete; the record's keys keep their order.
# - Dates without a zone (the Date line): _as_utc reads a naive datetime as
#   UTC.
# - Attachments restored on failure (the pop): no_attachments is the default
#   of pop(); the wrapper installed just above finds the failed call's frame
#   in the exception's traceback and, when its attachments were the payload's
#   own, assigns them back before the exception goes on.
# - Keyword expansion (parse_attachment's call): _call_with_mapping instead
#   of ** so that a mapping that is not an exact dict is read as the
#   extension reads it.
# Tracebacks of this file show the frames of these helpers as well; compared
# with the extension's, only the entries named parse_payload,
# parse_attachment and <listcomp> of this file count.
