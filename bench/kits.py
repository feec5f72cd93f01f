"""The payloads and the two kits of the benchmark.

end to end ("e2e"): the stand-in base library (or a real kest_mail, which
    comes first on sys.path), the real json and email.utils.
own work ("own"): a base library and module-namespace replacements made only
    of cheap C callables, so that what a build does itself dominates its time.
    The class statement binds its base at import, so set_up("own") must run
    before any build is imported.
"""

import datetime
import functools
import sys
import types

KITS = {
    "e2e": "end to end: kest_mail stand-in, real json and email.utils",
    "own": "own work: base library and callees of cheap C builtins",
}

# The record's keys, in the order in which the translation builds it.
RECORD_KEYS = (
    "subject",
    "is_html",
    "content",
    "mail_from",
    "mail_to",
    "mail_cc",
    "mail_bcc",
    "mail_date",
    "attachments",
    "raw_content",
    "mail_recipients",
)

DATES = {
    "e2e": "Thu, 17 Dec 2026 09:15:02 +0100",
    # What datetime.fromisoformat reads: the same instant, in UTC.
    "own": "2026-12-17T08:15:02+00:00",
}


def realistic_payload(kit):
    """Ten headers, three To and one Cc address with display names, plain and
    HTML bodies, two attachments (inline data and a URL). A new dict."""
    return {
        "headers": {
            "subject": "Quarterly report \u2014 draft for Zo\u00eb",
            "from": '"Lindqvist, \u00c5sa" <asa.lindqvist@example.org>',
            "to": '"Doe, John" <john.doe@example.com>, Zo\u00eb M\u00fcller <zoe@example.net>, '
            "Reports Desk <reports@example.com>",
            "cc": "Team (weekly list, do not reply) <team@example.com>",
            "date": DATES[kit],
            "message-id": "<20261217091502.4711@mail.example.org>",
            "reply-to": "asa.lindqvist@example.org",
            "mime-version": "1.0",
            "content-type": 'multipart/mixed; boundary="b1"',
            "x-mailer": "ExampleMail 2.3",
        },
        "plain": "Hello all,\n\nthe draft is attached. Gr\u00fc\u00dfe, \u00c5sa",
        "html": "<p>Hello all,</p><p>the draft is attached. Gr\u00fc\u00dfe, \u00c5sa</p>",
        "attachments": [
            {
                "filename": "report-draft.txt",
                "content_type": "text/plain",
                "size": 25,
                "disposition": "attachment",
                "content": "UXVhcnRlcmx5IHJlcG9ydCAoZHJhZnQpCg==",
            },
            {
                "filename": "figures.pdf",
                "content_type": "application/pdf",
                "size": 48213,
                "disposition": "attachment",
                "url": "https://files.example.org/a/8f2c/figures.pdf",
            },
        ],
    }


def minimal_payload(kit):
    """Headers with a date only. A new dict."""
    return {"headers": {"date": DATES[kit]}}


PAYLOADS = {"realistic": realistic_payload, "minimal": minimal_payload}


# ------------------------------------------------------------------ own work


class _Replacements:
    """What the own-work kit puts in place of json and parsedate_to_datetime."""

    # A C callable that takes (payload, ensure_ascii=False) and returns text.
    json = types.SimpleNamespace(dumps="".format)
    parsedate_to_datetime = datetime.datetime.fromisoformat


def _cheap_base_library():
    module = types.ModuleType("kest_mail", "Base library of the own-work kit: C builtins only.")
    # The mail base: construction is SimpleNamespace's; get_sender_dict(x) is
    # {"email": x} (a partial is no descriptor, so cls.get_sender_dict is the
    # partial itself); validate() is a C method of every object.
    module.Mail = type(
        "Mail",
        (types.SimpleNamespace,),
        {
            "__module__": "kest_mail",
            "get_sender_dict": functools.partial(dict.fromkeys, ("email",)),
            "validate": object.__sizeof__,
        },
    )
    module.MailAttachment = types.SimpleNamespace(from_display=dict)
    module.MailField = types.SimpleNamespace
    return module


def set_up(kit):
    """Prepares the process for `kit`, before any build is imported."""
    if kit == "own":
        if any(name == "pelorn.mail" for name in sys.modules):
            raise RuntimeError("the own-work kit must be set up before pelorn.mail is imported")
        sys.modules["kest_mail"] = _cheap_base_library()


def adapt(kit, namespace):
    """Puts the kit's replacements into one build's module namespace."""
    if kit == "own":
        namespace.json = _Replacements.json
        namespace.parsedate_to_datetime = _Replacements.parsedate_to_datetime


def fields(mail):
    """A mail's record as comparable data (attachments by their attributes)."""
    record = {key: getattr(mail, key) for key in RECORD_KEYS}
    record["attachments"] = [
        vars(item) if hasattr(item, "__dict__") else item for item in record["attachments"]
    ]
    return record
