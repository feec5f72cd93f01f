"""The payloads and the two kits of the benchmark.

end to end ("e2e"): the stand-in base library (or a real kest_mail, which
    comes first on sys.path), the real json and email.utils.
own work ("own"): a base library and module-namespace replacements made only
    of cheap C callables, so that what a build does itself dominates its time.
    The class statement binds its base at import, so set_up("own") must run
    before any build is imported.
"""

import base64
import datetime
import functools
import random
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


# ------------------------------------------------------------------ mails of every size
# Realistic mails end to end (bench/e2e_profile.py): two to five recipients
# with display names, plain and HTML bodies of 1 to 100 KB, none to three
# attachments, some of them large, of deterministic text and bytes. Nothing
# in them that a correction of the naive code touches, so that every peer
# gives the module's mail. Each maker takes the kit and returns a new dict.

_WORDS = (
    "the report draft figures quarter review meeting team budget project plan update next week "
    "please find attached thanks regards customer order invoice delivery schedule changes agreed "
    "results numbers team's notes follow-up call \"final\" version (revised) 2026 Q4 12.5% data"
).split()
_WORDS_LATIN = "Grüße Åsa Zoë Malmö Straße déjà café naïve façade".split()
_WORDS_WIDE = "отчёт квартал встреча команда 報告書 会議 予算 次週 確認".split()


def _sentences(seed, size, words):
    """About `size` characters of prose, as lines of a plain-text mail."""
    rnd = random.Random(seed)
    lines, line, length = [], [], 0
    while length < size:
        word = rnd.choice(words)
        line.append(word)
        if sum(map(len, line)) + len(line) > 72:
            lines.append(" ".join(line) + ("." if rnd.random() < 0.3 else ""))
            length += len(lines[-1]) + 1
            line = []
            if rnd.random() < 0.15:
                lines.append("")
    return "\n".join(lines)


def _html(seed, size, words):
    """About `size` characters of a mail's HTML: paragraphs in styled
    blocks, links and a table, with the quotes of their attributes."""
    rnd = random.Random(seed)
    parts = ['<html><head><meta charset="utf-8"><style>p { margin: 0 0 12px; }</style></head>\n'
             '<body style="font-family: Arial, sans-serif; font-size: 14px;">\n']
    length = sum(map(len, parts))
    while length < size:
        kind = rnd.random()
        if kind < 0.6:
            text = " ".join(rnd.choice(words) for _ in range(rnd.randint(12, 40)))
            part = f'<p style="color: #333333; line-height: 1.4">{text}</p>\n'
        elif kind < 0.8:
            part = (f'<a href="https://www.example.org/track?id={rnd.randint(10**5, 10**6)}&amp;u=r" '
                    f'target="_blank" style="color: #1a73e8">{rnd.choice(words)}</a><br>\n')
        else:
            cells = "".join(f'<td class="cell" align="right">{rnd.randint(1, 99999)}</td>' for _ in range(4))
            part = f'<table width="100%" cellpadding="4"><tr>{cells}</tr></table>\n'
        parts.append(part)
        length += len(part)
    parts.append("</body></html>\n")
    return "".join(parts)


def _data(seed, size):
    return base64.b64encode(random.Random(seed).randbytes(size)).decode()


def _mail(kit, seed, recipients, plain, html, attachments, words=_WORDS):
    """A mail of `recipients` (To, then Cc), bodies of about `plain` and
    `html` characters and `attachments`, each (filename, type, bytes) with
    data inline, or (filename, type, None) for a linked one."""
    names = ["Anna Berg", "Jonas Weber", "Mei Tanaka", "Omar Haddad", "Lucía Pérez"]
    addresses = [f"{name} <person{index}.{seed}@example.com>" for index, name in enumerate(names[:recipients])]
    to, cc = addresses[: (recipients + 1) // 2], addresses[(recipients + 1) // 2:]
    entries = []
    for index, (filename, content_type, size) in enumerate(attachments):
        entry = {"filename": filename, "content_type": content_type, "disposition": "attachment"}
        if size is None:
            entry["url"] = f"https://files.example.org/{seed}/{index}/{filename}"
        else:
            entry.update(size=size, content=_data(seed * 10 + index, size))
        entries.append(entry)
    payload = {
        "headers": {
            "subject": f"Re: {' '.join(random.Random(seed).choice(words) for _ in range(6))}",
            "from": f"Sam Okafor <sam.okafor.{seed}@example.org>",
            "to": ", ".join(to),
            "cc": ", ".join(cc),
            "date": DATES[kit],
            "message-id": f"<{seed}.20261217091502@mail.example.org>",
            "content-type": 'multipart/mixed; boundary="b1"',
            "x-mailer": "ExampleMail 2.3",
        },
        "plain": _sentences(seed, plain, words),
        "html": _html(seed, html, words),
    }
    if entries:
        payload["attachments"] = entries
    return payload


# name -> maker: the mails that the end-to-end count covers besides PAYLOADS.
MAILS = {
    "short reply": lambda kit: _mail(kit, 1, 2, 1_000, 2_000, ()),
    "newsletter": lambda kit: _mail(kit, 2, 3, 17_000, 34_000, ()),
    "long thread": lambda kit: _mail(kit, 3, 4, 12_000, 24_000, [("logo.png", "image/png", 2_000)],
                                     _WORDS + _WORDS_LATIN),
    "report": lambda kit: _mail(kit, 4, 5, 3_000, 6_000, [
        ("report.pdf", "application/pdf", 100_000), ("chart.png", "image/png", 20_000),
        ("data.xlsx", "application/vnd.ms-excel", None)]),
    "invoice": lambda kit: _mail(kit, 5, 2, 1_500, 8_000, [
        ("invoice.pdf", "application/pdf", 60_000), ("terms.pdf", "application/pdf", None)]),
    "international": lambda kit: _mail(kit, 6, 3, 6_000, 12_000, [("scan.jpg", "image/jpeg", 10_000)],
                                       _WORDS_WIDE + _WORDS[:10]),
    "large bodies": lambda kit: _mail(kit, 7, 2, 50_000, 100_000, ()),
}
# The rows of the end-to-end count: the timed payloads, then the mails.
E2E_ROWS = ROWS + tuple(("parse_payload", name) for name in MAILS)


def make_case(case):
    """The maker of a row's input (kit -> new payload or entry)."""
    if case in PAYLOADS:
        return PAYLOADS[case]
    if case in MAILS:
        return MAILS[case]
    return attachment_entry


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
