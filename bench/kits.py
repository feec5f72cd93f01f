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

# The record's keys, in the order in which the translation builds it: the
# package's own list of a mail's fields. pelorn.display imports neither the
# extension nor the base library, so the kits can still be set up first.
from pelorn.display import FIELDS as RECORD_KEYS

KITS = {
    "e2e": "end to end: kest_mail stand-in, real json and email.utils",
    "own": "own work: base library and callees of cheap C builtins",
}

DATES = {
    "e2e": "Thu, 17 Dec 2026 09:15:02 +0100",
    # What datetime.fromisoformat reads: the same instant, in UTC.
    "own": "2026-12-17T08:15:02+00:00",
}


def plain_payload(kit):
    """Three plain To addresses and one Cc, plain and HTML bodies, two
    attachments: nothing that any correction of the naive code touches. A
    new dict."""
    return {
        "headers": {
            "subject": "Build 4711 passed",
            "from": "ci@example.org",
            "to": "a@example.com, b@example.com, c@example.com",
            "cc": "d@example.com",
            "date": DATES[kit],
            "message-id": "<20261217091502.4712@mail.example.org>",
        },
        "plain": "All 312 checks passed.",
        "html": "<p>All 312 checks passed.</p>",
        "attachments": _attachments(),
    }


def realistic_payload(kit):
    """Ten headers, three To and one Cc address with display names (commas
    inside a quoted name and a comment), plain and HTML bodies, two
    attachments (inline data and a URL). A new dict."""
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
        "attachments": _attachments(),
    }


def _attachments():
    return [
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
    ]


def minimal_payload(kit):
    """Headers with a date only. A new dict."""
    return {"headers": {"date": DATES[kit]}}


def attachment_entry(kit):
    """The entry that parse_attachment is timed on. A new dict."""
    return _attachments()[0]


# The timed payloads of parse_payload, by name; parse_attachment is timed on
# attachment_entry(), under the name "attachment".
PAYLOADS = {"plain": plain_payload, "realistic": realistic_payload, "minimal": minimal_payload}
ROWS = (
    ("parse_payload", "plain"),
    ("parse_payload", "realistic"),
    ("parse_payload", "minimal"),
    ("parse_attachment", "attachment"),
)
# Where the naive code gives the module's results: no display names, blank
# pieces, null HTML body, zone-less date or group. Elsewhere it does other
# work (realistic: the quoted name and the comment are cut at their commas).
NAIVE_AGREES = {"plain", "minimal", "attachment"}


# ------------------------------------------------------------------ agreement
# Further payloads on which the fast peers must give the module's results
# (or raise its error and leave the payload as it does). Untimed. Each maker
# takes the kit and returns a new dict.

# Two dates that the kit's parser reads as naive datetimes.
ZONELESS_DATES = {
    "e2e": ("Thu, 17 Dec 2026 08:15:02 -0000", "Thu, 17 Dec 2026 08:15:02"),
    "own": ("2026-12-17T08:15:02", "2026-12-17T08:15:02.250000"),
}
BAD_DATES = {"e2e": "Thu, 17 Dec 2026 08:15:99 +0100", "own": "not a date"}


def _with(kit, headers=None, **fields):
    payload = {"headers": {"date": DATES[kit], **(headers or {})}, "plain": "text"}
    payload.update(fields)
    return payload


class _SlyStr(str):
    """A str whose own methods would give other pieces: the module splits
    the text itself, and so must a peer."""

    def split(self, *args, **kwargs):
        return ["sly"]

    def strip(self, *args):
        return "sly"

    def __contains__(self, item):
        return False


class _Splittable:
    """Not a str: split through its own split(",")."""

    def __init__(self, text):
        self.text = text

    def split(self, separator):
        return self.text.split(separator)

    def __eq__(self, other):
        return type(other) is _Splittable and other.text == self.text

    __hash__ = None


AGREEMENT = [
    ("display names with commas", lambda kit: _with(kit, {
        "to": '"Doe, John" <j@x.test>, "O\\"Neil, \\"Pat\\"" <p@x.test>, <"odd,local"@x.test>',
        "cc": 'c@x.test (work (main, 2nd)), d@x.test, "e, \\\\" <e@x.test>',
    })),
    ("left open", lambda kit: _with(kit, {
        "to": '"Open, name <o@x.test>, p@x.test',
        "cc": "q@x.test (open, r@x.test",
        "bcc": "<s@x.test, t@x.test",
    })),
    ("blank pieces", lambda kit: _with(kit, {"to": "a@x.test, , b@x.test,,", "cc": " \t , \u2003,", "bcc": ""})),
    ("bcc replaces to and cc", lambda kit: _with(kit, {"to": "a@x.test", "cc": "b@x.test", "bcc": "z@x.test, y@x.test"})),
    ("null html", lambda kit: _with(kit, html=None)),
    ("null html, no plain", lambda kit: {"headers": {"date": DATES[kit]}, "html": None}),
    ("empty html stays html", lambda kit: _with(kit, html="")),
    ("zone-less date", lambda kit: _with(kit, {"date": ZONELESS_DATES[kit][0]})),
    ("zone-less date, another form", lambda kit: _with(kit, {"date": ZONELESS_DATES[kit][1]})),
    ("str subclass header", lambda kit: _with(kit, {"to": _SlyStr('"Doe, J" <j@x.test>, k@x.test')})),
    ("header that is no str", lambda kit: _with(kit, {"to": _Splittable(" a@x.test , ,b@x.test")})),
    ("failure puts attachments back", lambda kit: _with(kit, {"date": BAD_DATES[kit]}, attachments=_attachments())),
    ("failure without attachments", lambda kit: _with(kit, {"date": BAD_DATES[kit]})),
    ("attachments that are not a list", lambda kit: _with(kit, attachments=None)),
    ("to that is None", lambda kit: _with(kit, {"to": None}, attachments=_attachments())),
]

# Address groups, colons that open none, semicolons, domain literals and
# pieces that name no one.
GROUPS = [
    ("empty group", lambda kit: _with(kit, {"to": "undisclosed-recipients:;"})),
    ("group", lambda kit: _with(kit, {"to": "A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;"})),
    ("group, then an address", lambda kit: _with(kit, {"to": "Team: a@x.test, b@y.test; c@z.test"})),
    ("colon in a quoted name", lambda kit: _with(kit, {"to": '"a:b" <x@y.test>, c@d.test'})),
    ("semicolons as separators", lambda kit: _with(kit, {"to": "a@x.test; b@y.test", "cc": "c@x.test ,;;d@x.test"})),
    ("address before a colon", lambda kit: _with(kit, {"to": "T <t@x.test>; Disclosed:a@x.test, b@x.test"})),
    ("domain literals", lambda kit: _with(kit, {"to": "j@[IPv6:fd42::1:2], <k@[10.0.0.1]>, l@[a,b]"})),
    ("pieces that name no one", lambda kit: _with(kit, {"to": "(suppressed), <>, M: (hidden);", "cc": "(a),, (b)"})),
    ("colon inside a group, group left open", lambda kit: _with(kit, {"to": "x@y.test, G: a:b@x.test, c@y.test"})),
    ("two groups, quoted and bracketed", lambda kit: _with(kit, {
        "to": '"G, 1" (list; x) : <a;b@x.test>, "c; d" <c@x.test>; H:;, e@x.test',
        "cc": "Empty:; f@x.test",
    })),
]
# The names of GROUPS, for the report.
GROUP_NAMES = {name for name, _ in GROUPS}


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
