"""PelornMail.parse_payload: the mail field record, the recipient choice, the
address lists, bodies and dates, the payload's attachments on failure, and
the failures with the module's traceback entries.

Most checks go through a subclass that records the keyword arguments its
construction receives, so they see exactly what the mail is built from.
"""

import builtins
import calendar
import datetime
import email.utils
import json
import os
import sys
import time
import types
from traceback import walk_tb

import pytest

from pelorn._steps import LINES

from fakes import DATE, Boom, NoContains, Piece, Splits, Text, payload
from listing import LISTING_NAME
from tracebacks import MODULE_FILE, TRANSLATED_CODE, entries_of, module_entries, raised_by
from versions import INLINED_COMPREHENSIONS


# The tables of this file hold for the listing as for the module. Where the
# listing's mends show, its traceback entries count only under the names of
# the translated code: the wrapper that puts the attachments back and the
# helpers below its class are its own, and so are the locals that only those
# helpers read.
pytestmark = pytest.mark.listing_too
LISTING_ONLY_LOCALS = {"no_attachments", "plain"}


FIRST_LINE = 14  # the decorator's, where Python's code of the method starts
KEYS = [
    "subject", "is_html", "content", "mail_from", "mail_to", "mail_cc", "mail_bcc",
    "mail_date", "attachments", "raw_content", "mail_recipients",
]
STAMP = float(calendar.timegm((2024, 1, 1, 11, 0, 0)))  # DATE, written out by hand
ATTACHMENT = {"filename": "a.txt", "content": "aGk=", "size": 2}
LINKED = {"filename": "b.pdf", "content_type": "application/pdf", "url": "https://files.example/b"}
# POSIX zone rules, so that no zone database is needed.
LINE_OF = {name: line.line for name, line in LINES.items()}
ZONES = ["EST5EDT,M3.2.0,M11.1.0", "JST-9", "UTC0"]


def in_listing(entry):
    return entry.tb_frame.f_globals.get("__name__") == LISTING_NAME


def module_lines(error):
    """The (code name, line) of the module's traceback entries, in order;
    checks that they follow one another right after the caller's own."""
    found = [tb for tb in entries_of(error)
             if not (in_listing(tb) and tb.tb_frame.f_code.co_name not in TRANSLATED_CODE)]
    ours = [i for i, tb in enumerate(found) if tb.tb_frame.f_code.co_filename == MODULE_FILE]
    assert ours == list(range(ours[0], ours[0] + len(ours)))
    assert found[ours[0] - 1].tb_frame.f_code.co_filename == __file__
    return [(found[i].tb_frame.f_code.co_name, found[i].tb_lineno) for i in ours]


def entry_named(error, name):
    (entry,) = [tb for tb in module_entries(error) if tb.tb_frame.f_code.co_name == name]
    return entry


def identities(mapping):
    return {key: id(value) for key, value in mapping.items()}


def fail(*args, **kwargs):
    raise Boom("rejected")


class FakeJson:
    """Stands in for the json module where the payload cannot be written."""

    def __init__(self):
        self.calls = []

    def dumps(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "raw"


# ---------------------------------------------------------------- fixtures


@pytest.fixture
def Recording(PelornMail):
    """A subclass that records its constructions (the keyword arguments in
    order), the addresses given to get_sender_dict and the validations."""

    class Recording(PelornMail):
        received = []
        senders = []
        validated = []

        def __init__(self, **kwargs):
            type(self).received.append(list(kwargs.items()))
            super().__init__(**kwargs)

        @classmethod
        def get_sender_dict(cls, address):
            cls.senders.append(address)
            return super().get_sender_dict(address)

        def validate(self):
            type(self).validated.append(self)
            super().validate()

    return Recording


def translate(Recording, payload):
    """The keyword arguments of the one construction, as a dict."""
    mail = Recording.parse_payload(payload)
    assert type(mail) is Recording
    (received,) = Recording.received
    assert [key for key, _ in received] == KEYS
    assert Recording.validated == [mail]
    fields = dict(received)
    assert mail.fields() == fields
    return fields


@pytest.fixture
def zone():
    """Sets the process's local time zone; the old one comes back afterwards."""
    old = os.environ.get("TZ")

    def set_zone(name):
        os.environ["TZ"] = name
        time.tzset()

    yield set_zone
    if old is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = old
    time.tzset()


# ---------------------------------------------------------------- record


def described(fields):
    """`fields` with the attachment objects as (filename, data, url)."""
    return {
        key: [(a.filename, a.data, a.url) for a in value] if key == "attachments" else value
        for key, value in fields.items()
    }


EDGE_CASES = [
    pytest.param(
        payload(),
        {"subject": "", "is_html": False, "content": None, "mail_from": "", "mail_to": [],
         "mail_cc": [], "mail_bcc": [], "mail_date": STAMP, "attachments": [],
         "mail_recipients": []},
        [], id="minimal"),
    pytest.param(
        payload({"Subject": "s", "From": "f@x", "To": "t@x", "Cc": "c@x", "Bcc": "b@x"}),
        {"subject": "", "mail_from": "", "mail_to": [], "mail_cc": [], "mail_bcc": [],
         "mail_recipients": []},
        [], id="keys-in-another-case"),
    pytest.param(
        payload({"subject": "  Hi, there ", "from": ' "Doe, J" <j@x> '}),
        {"subject": "  Hi, there ", "mail_from": ' "Doe, J" <j@x> '},
        [], id="subject-and-from-unchanged"),
    pytest.param(
        payload({"to": "a@x, b@x, c@x"}),
        {"mail_to": ["a@x", "b@x", "c@x"], "mail_recipients": ["a@x", "b@x", "c@x"]},
        ["a@x", "b@x", "c@x"], id="three-to"),
    pytest.param(
        payload({"to": "a@x,,b@x,", "cc": ",c@x"}),
        {"mail_to": ["a@x", "b@x"], "mail_cc": ["c@x"]},
        ["a@x", "b@x", "c@x"], id="adjacent-and-trailing-commas"),
    pytest.param(
        payload({"to": "a@x", "cc": "b@x", "bcc": "d@x, c@x"}),
        {"mail_to": ["a@x"], "mail_cc": ["b@x"], "mail_bcc": ["d@x", "c@x"],
         "mail_recipients": ["d@x", "c@x"]},
        ["d@x", "c@x"], id="bcc-replaces-to-and-cc"),
    pytest.param(
        payload({"to": "a@x, b@x", "cc": "b@x, a@x"}),
        {"mail_recipients": ["a@x", "b@x", "b@x", "a@x"]},
        ["a@x", "b@x", "b@x", "a@x"], id="to-then-cc-duplicates-kept"),
    pytest.param(
        payload({"to": "a@x", "cc": "b@x", "bcc": ""}),
        {"mail_bcc": [], "mail_recipients": ["a@x", "b@x"]},
        ["a@x", "b@x"], id="empty-bcc"),
    pytest.param(
        payload({"to": "a@x", "cc": "b@x", "bcc": " , \t,"}),
        {"mail_bcc": [], "mail_recipients": ["a@x", "b@x"]},
        ["a@x", "b@x"], id="blank-bcc"),
    pytest.param(
        payload({"to": '"Doe, John" <john@x>'}),
        {"mail_to": ['"Doe, John" <john@x>'], "mail_recipients": ["john@x"]},
        ['"Doe, John" <john@x>'], id="recipient-is-the-email-of-get_sender_dict"),
    pytest.param(payload(plain="text"), {"is_html": False, "content": "text"}, [],
                 id="only-plain"),
    pytest.param(payload(html="<p>h</p>", plain="text"), {"is_html": True, "content": "<p>h</p>"},
                 [], id="both-bodies"),
    pytest.param(payload(html="", plain="text"), {"is_html": True, "content": ""}, [],
                 id="empty-html"),
    pytest.param(payload(html=None, plain="text"), {"is_html": False, "content": "text"}, [],
                 id="null-html-gives-plain"),
    pytest.param(payload(html=None), {"is_html": False, "content": None}, [],
                 id="null-html-no-plain"),
    pytest.param(payload(plain=None), {"is_html": False, "content": None}, [], id="null-plain"),
    pytest.param(payload(attachments=[]), {"attachments": []}, [], id="no-attachments"),
    pytest.param(
        payload(attachments=[ATTACHMENT, LINKED]),
        {"attachments": [("a.txt", b"hi", None), ("b.pdf", None, LINKED["url"])]},
        [], id="attachments"),
    pytest.param(
        payload({"subject": "Grüße ☃ 😀", "from": "Zoë <zoe@x>"}, plain="Ωmega",
                extra={"n": 1, "f": 1.5, "t": True, "z": None, "l": ["ü", {"b": []}]},
                attachments=[]),
        {"subject": "Grüße ☃ 😀", "mail_from": "Zoë <zoe@x>", "content": "Ωmega"},
        [], id="non-ascii-and-other-keys"),
]


@pytest.mark.parametrize("message, expected, senders", EDGE_CASES)
def test_record(Recording, message, expected, senders):
    message = dict(message)  # the call takes the attachments out, and each implementation gets the table's
    before = {key: value for key, value in message.items() if key != "attachments"}
    ids = identities(before)
    fields = described(translate(Recording, message))
    assert {key: fields[key] for key in expected} == expected
    assert Recording.senders == senders
    # The JSON text is of the payload without its attachments, with the
    # characters as they are; the entry stays removed after the call.
    assert fields["raw_content"] == json.dumps(before, ensure_ascii=False)
    assert identities(message) == ids


def test_payload_by_keyword(PelornMail):
    mail = PelornMail.parse_payload(payload=payload({"to": "a@x"}, plain="p"))
    assert type(mail) is PelornMail
    assert (mail.mail_to, mail.content, mail.mail_recipients) == (["a@x"], "p", ["a@x"])


class Logged(dict):
    """A dict whose reads are written to a shared log."""

    def __init__(self, name, log, items):
        super().__init__(items)
        self.name, self.log = name, log

    def __getitem__(self, key):
        self.log.append((self.name, "[]", key))
        return super().__getitem__(key)

    def __contains__(self, key):
        self.log.append((self.name, "in", key))
        return super().__contains__(key)

    def get(self, *args):
        self.log.append((self.name, "get", *args))
        return super().get(*args)

    def pop(self, *args):
        self.log.append((self.name, "pop", *args))
        return super().pop(*args)


@pytest.mark.parametrize(
    "body, is_html, content",
    [
        pytest.param({"html": "<p>h</p>", "plain": "text"}, True, "<p>h</p>", id="html"),
        pytest.param({"plain": "text"}, False, "text", id="plain"),
        pytest.param({"html": None, "plain": "text"}, False, "text", id="null-html"),
    ],
)
def test_reads_of_payload_and_header(Recording, body, is_html, content):
    log = []
    header = Logged("header", log, {"date": DATE, "to": "a@x"})
    message = Logged("payload", log, {"headers": header, **body})
    fields = translate(Recording, message)
    assert (fields["is_html"], fields["content"]) == (is_html, content)
    plain = body.get("plain")
    assert log == [
        ("payload", "[]", "headers"),
        ("payload", "pop", "attachments", []),
        ("header", "get", "subject", ""),
        ("payload", "in", "html"),
        ("payload", "get", "plain"),
        ("payload", "get", "html", plain),
        ("header", "get", "from", ""),
        ("header", "get", "to", ""),
        ("header", "get", "cc", ""),
        ("header", "get", "bcc", ""),
        ("header", "[]", "date"),
    ]


def test_the_class_gets_a_new_dict_of_the_record(PelornMail):
    # A metaclass whose __call__ is get_kwargs, a C function that returns the
    # keyword dictionary it was called with: cls(**content) then returns what
    # reached the class. As with Python's **, that is a new dict, never the
    # record that the parse_payload entry shows as content.
    testcapi = pytest.importorskip("_testcapi", exc_type=ImportError)

    class Keeping(type(PelornMail)):
        __call__ = testcapi.get_kwargs

    class Sub(PelornMail, metaclass=Keeping):
        pass

    with pytest.raises(AttributeError, match="validate") as caught:  # the dict that came back has none
        Sub.parse_payload(payload())
    shown = entry_named(caught.value, "parse_payload").tb_frame.f_locals
    assert shown["parsed_mail"] == shown["content"] and shown["parsed_mail"] is not shown["content"]


def test_subclass_overrides(PelornMail):
    calls = []

    class Sub(PelornMail):
        # Each override rebinds itself: the next iteration must look it up anew.
        @classmethod
        def parse_attachment(cls, attachment):
            calls.append(("parse_attachment", cls, attachment))
            cls.parse_attachment = classmethod(lambda cls, entry: ("second", entry))
            return ("first", attachment)

        @classmethod
        def get_sender_dict(cls, address):
            calls.append(("get_sender_dict", cls, address))
            cls.get_sender_dict = classmethod(lambda cls, address: {"email": address.upper()})
            return {"email": "first"}

        def __init__(self, **kwargs):
            calls.append(("__init__", list(kwargs)))
            self.kwargs = kwargs

        def validate(self):
            calls.append(("validate", self))

    entries = [{"n": 1}, {"n": 2}]
    mail = Sub.parse_payload(payload({"to": "a@x, b@x"}, attachments=entries))
    assert type(mail) is Sub
    assert calls == [
        ("parse_attachment", Sub, entries[0]),
        ("get_sender_dict", Sub, "a@x"),
        ("__init__", KEYS),
        ("validate", mail),
    ]
    assert mail.kwargs["attachments"] == [("first", entries[0]), ("second", entries[1])]
    assert mail.kwargs["attachments"][1][1] is entries[1]
    assert mail.kwargs["mail_recipients"] == ["first", "B@X"]


def converted_by(tag):
    """A parse_attachment body that tags what it converts with `tag`."""
    return lambda cls, entry: (tag, cls.__name__ if isinstance(cls, type) else type(cls).__name__)


def own(PelornMail):
    return PelornMail


def subclass(PelornMail):
    return type("Sub", (PelornMail,), {})


def overriding_subclass(PelornMail):
    return type("Sub", (PelornMail,), {"parse_attachment": classmethod(converted_by("override"))})


def metaclass_property(PelornMail):
    # A data descriptor on the metaclass comes before the class's own attribute.
    meta = type("Meta", (type(PelornMail),), {
        "parse_attachment": property(lambda cls: lambda entry: ("property", cls.__name__)),
    })
    return meta("Sub", (PelornMail,), {})


def metaclass_function(PelornMail):
    # A metaclass attribute that is no data descriptor comes after the class's.
    meta = type("Meta", (type(PelornMail),), {"parse_attachment": converted_by("metaclass")})
    return meta("Sub", (PelornMail,), {})


def metaclass_getattribute(PelornMail):
    def getattribute(cls, name):
        if name == "parse_attachment":
            return lambda entry: ("getattribute", cls.__name__)
        return type.__getattribute__(cls, name)

    meta = type("Meta", (type(PelornMail),), {"__getattribute__": getattribute})
    return meta("Sub", (PelornMail,), {})


class NotAClass:
    """A `cls` that is an object of its own: what it finds is what is used."""

    parse_attachment = staticmethod(lambda entry: ("object", "NotAClass"))
    get_sender_dict = staticmethod(lambda address: {"email": address})

    def __call__(self, **record):
        return types.SimpleNamespace(validate=lambda: None, **record)


ENTRY = {"filename": "a.txt", "url": "https://files.example.org/a"}


@pytest.mark.parametrize(
    "make, expected",
    [
        (own, "own"),
        (subclass, "own"),
        (overriding_subclass, ("override", "Sub")),
        (metaclass_property, ("property", "Sub")),
        (metaclass_function, "own"),
        (metaclass_getattribute, ("getattribute", "Sub")),
    ],
)
def test_parse_attachment_is_what_the_lookup_on_cls_finds(PelornMail, monkeypatch, make, expected):
    cls = make(PelornMail)
    seen = []
    monkeypatch.setattr(PelornMail, "validate", lambda self: seen.append(self.attachments))
    cls.parse_payload({"headers": {"date": DATE}, "attachments": [ENTRY, ENTRY]})
    if expected == "own":
        assert [(a.filename, a.url) for a in seen[0]] == [(ENTRY["filename"], ENTRY["url"])] * 2
    else:
        assert seen == [[expected, expected]]


def rebind_on_class(PelornMail, cls, monkeypatch):
    monkeypatch.setattr(PelornMail, "parse_attachment", classmethod(converted_by("rebound")))


def property_on_metaclass(PelornMail, cls, monkeypatch):
    # A data descriptor of the metaclass comes before the class's own.
    monkeypatch.setattr(type(cls), "parse_attachment", property(lambda cls: lambda entry: ("property", cls.__name__)),
                        raising=False)


def reinitialise_classmethod(PelornMail, cls, monkeypatch):
    # The class's own classmethod made to wrap another function; given its
    # own back when the test ends.
    method = vars(PelornMail)["parse_attachment"]
    original = method.__func__
    method.__init__(converted_by("reinitialised"))
    return lambda: method.__init__(original)


def with_own_metaclass(PelornMail):
    return type("Meta", (type(PelornMail),), {})("Sub", (PelornMail,), {})


@pytest.mark.parametrize(
    "make, change, expected",
    [
        (own, rebind_on_class, ("rebound", "PelornMail")),
        (subclass, rebind_on_class, ("rebound", "Sub")),  # on a base of cls
        (with_own_metaclass, property_on_metaclass, ("property", "Sub")),
        (own, reinitialise_classmethod, ("reinitialised", "PelornMail")),
    ],
)
def test_parse_attachment_changed_between_entries(PelornMail, monkeypatch, make, change, expected):
    # The first entry finds the class's own; its conversion changes what the
    # lookup finds, and the later entries must get that.
    cls = make(PelornMail)
    seen = []
    monkeypatch.setattr(PelornMail, "validate", lambda self: seen.append(self.attachments))
    undo = []

    class Changing(dict):
        def keys(self):
            undo.append(change(PelornMail, cls, monkeypatch))
            return super().keys()

        def __getitem__(self, key):
            return dict.__getitem__(self, key)

    try:
        cls.parse_payload({"headers": {"date": DATE}, "attachments": [Changing(ENTRY), ENTRY, ENTRY]})
    finally:
        for each in undo:
            if each is not None:
                each()
    assert seen[0][0].filename == "a.txt" and seen[0][1:] == [expected, expected]


def test_parse_attachment_of_a_reinitialised_classmethod(PelornMail, monkeypatch):
    # The class's own classmethod, made to wrap another function.
    method = vars(PelornMail)["parse_attachment"]
    original = method.__func__
    seen = []
    monkeypatch.setattr(PelornMail, "validate", lambda self: seen.append(self.attachments))
    method.__init__(lambda cls, entry: ("reinitialised", cls.__name__))
    try:
        PelornMail.parse_payload({"headers": {"date": DATE}, "attachments": [{}]})
    finally:
        method.__init__(original)
    assert seen == [[("reinitialised", "PelornMail")]]
    assert vars(PelornMail)["parse_attachment"].__func__ is original


def test_parse_attachment_of_a_cls_that_is_no_class(PelornMail):
    function = vars(PelornMail)["parse_payload"].__func__
    mail = function(NotAClass(), {"headers": {"date": DATE}, "attachments": [{}]})
    assert mail.attachments == [("object", "NotAClass")]


# ---------------------------------------------------------------- address lists


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param('"Doe, John" <john@x>', ['"Doe, John" <john@x>'], id="quoted-name"),
        pytest.param('"Doe, John" <john@x>, "Roe, Jane" <jane@x>',
                     ['"Doe, John" <john@x>', '"Roe, Jane" <jane@x>'], id="two-quoted-names"),
        pytest.param("<a,b@x>, c@x", ["<a,b@x>", "c@x"], id="angle"),
        pytest.param('<"a>,b"@x>, c@x', ['<"a>,b"@x>', "c@x"], id="quote-inside-angle"),
        pytest.param("<a@x (c, d)>, e@x", ["<a@x (c, d)>", "e@x"], id="comment-inside-angle"),
        pytest.param("<a<b>, c@x", ["<a<b>", "c@x"], id="angles-do-not-nest"),
        pytest.param("john@x (Doe, John), c@x", ["john@x (Doe, John)", "c@x"], id="comment"),
        pytest.param("a@x (outer (inner, nested) still, here), b@x",
                     ["a@x (outer (inner, nested) still, here)", "b@x"], id="nested-comment"),
        pytest.param('a@x (say "hi), b@x', ['a@x (say "hi)', "b@x"],
                     id="quote-literal-in-comment"),
        pytest.param(r"a@x (x\), y), b@x", [r"a@x (x\), y)", "b@x"], id="escape-in-comment"),
        pytest.param(r'"Doe \", John" <j@x>, b@x', [r'"Doe \", John" <j@x>', "b@x"],
                     id="escaped-quote"),
        pytest.param(r'"a\\", b@x', [r'"a\\"', "b@x"], id="escaped-backslash"),
        pytest.param(r"a\,b", ["a\\", "b"], id="backslash-outside-quotes"),
        pytest.param("a@x>, b@x), c@x", ["a@x>", "b@x)", "c@x"], id="closers-outside"),
        pytest.param('"Doe, John <j@x>, b@x', ['"Doe, John <j@x>, b@x'], id="open-quote"),
        pytest.param("<a@x, b@x", ["<a@x, b@x"], id="open-angle"),
        pytest.param("a@x (x (y), b@x", ["a@x (x (y), b@x"], id="open-comment"),
        pytest.param('"abc\\', ['"abc\\'], id="backslash-at-end"),
        pytest.param("a@x, , b@x,,", ["a@x", "b@x"], id="blank-pieces"),
        pytest.param(" , ,\t", [], id="blanks-only"),
        pytest.param("", [], id="empty"),
        pytest.param("\t a@x \n,\x1f\u00a0b@x\u3000\u2028", ["a@x", "b@x"], id="unicode-space"),
        pytest.param("=?utf-8?q?J=C3=B6rg?= <j@x>, A@X, a@x, a@x",
                     ["=?utf-8?q?J=C3=B6rg?= <j@x>", "A@X", "a@x", "a@x"], id="as-written"),
        pytest.param('"Zoë, Ω" <zoe@x>, 日本 <j@x>, "😀, x" <e@x>',
                     ['"Zoë, Ω" <zoe@x>', "日本 <j@x>", '"😀, x" <e@x>'], id="non-ascii"),
        pytest.param(Text('"Doe, John" <j@x>, , b@x'), ['"Doe, John" <j@x>', "b@x"],
                     id="str-subclass"),
    ],
)
def test_text_address_lists(Recording, value, expected):
    fields = translate(Recording, payload({"to": value, "cc": value, "bcc": value}))
    assert fields["mail_to"] == fields["mail_cc"] == fields["mail_bcc"] == expected
    assert all(type(entry) is str for entry in fields["mail_to"])
    assert fields["mail_to"] is not fields["mail_cc"]
    assert Recording.senders == expected


@pytest.mark.parametrize(
    "pieces, expected",
    [
        pytest.param([" a@x ", "", "  ", "b@x"], ["a@x", "b@x"], id="str-pieces"),
        pytest.param(lambda: iter(["a@x", "", "b@x"]), ["a@x", "b@x"], id="iterator"),
        pytest.param([Piece("", stripped=Boom("not stripped")), Piece(" a@x ", stripped=" a@x ")],
                     [" a@x "], id="false-piece-not-stripped-result-kept-as-is"),
        pytest.param([Piece("a@x", stripped=""), Piece("a@x", stripped=Piece("")), "b@x"], ["b@x"],
                     id="false-strip-result-dropped"),
    ],
)
def test_other_address_values_use_their_own_methods(mail, Recording, monkeypatch, pieces,
                                                    expected):
    monkeypatch.setattr(mail, "json", FakeJson())
    value = Splits(pieces)
    fields = translate(Recording, payload({"to": value}))
    assert fields["mail_to"] == expected
    assert value.calls == [(",",)]


# ---------------------------------------------------------------- dates


@pytest.mark.parametrize(
    "date, fields",
    [
        pytest.param("Mon, 01 Jan 2024 12:00:00 +0100", (2024, 1, 1, 11, 0, 0), id="plus-0100"),
        pytest.param("Mon, 01 Jul 2024 12:00:00 -0500", (2024, 7, 1, 17, 0, 0), id="minus-0500"),
        pytest.param("1 Jul 2024 12:00:00 GMT", (2024, 7, 1, 12, 0, 0), id="GMT"),
        pytest.param("Mon, 01 Jan 2024 12:00:00 +0000", (2024, 1, 1, 12, 0, 0), id="plus-0000"),
        pytest.param("Mon, 01 Jan 2024 12:00:00 -0000", (2024, 1, 1, 12, 0, 0), id="minus-0000"),
        pytest.param("Mon, 01 Jan 2024 12:00:00", (2024, 1, 1, 12, 0, 0), id="no-zone"),
        pytest.param("Mon, 01 Jul 2024 12:00:30", (2024, 7, 1, 12, 0, 30), id="no-zone-summer"),
    ],
)
def test_date_is_the_same_in_every_zone(PelornMail, zone, date, fields):
    naive = []
    for name in ZONES:
        zone(name)
        naive.append(datetime.datetime(*fields).timestamp())
        mail = PelornMail.parse_payload({"headers": {"date": date}})
        assert type(mail.mail_date) is float
        assert mail.mail_date == calendar.timegm(fields), name
    assert len(set(naive)) == len(ZONES)  # the zones did take effect


class NoOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        return None


class Stamped:
    """Not a datetime: its timestamp() is used as it is."""

    def utcoffset(self):
        raise Boom("not consulted")

    def timestamp(self):
        return 42.5


SUBCLASS = type("DateTime", (datetime.datetime,), {})
PLUS_TWO = datetime.timezone(datetime.timedelta(hours=2))


@pytest.mark.parametrize(
    "parsed, expected",
    [
        pytest.param(datetime.datetime(2024, 1, 1, 12), calendar.timegm((2024, 1, 1, 12, 0, 0)),
                     id="naive"),
        pytest.param(SUBCLASS(2024, 1, 1, 12), calendar.timegm((2024, 1, 1, 12, 0, 0)),
                     id="naive-subclass"),
        pytest.param(datetime.datetime(2024, 1, 1, 12, tzinfo=NoOffset()),
                     calendar.timegm((2024, 1, 1, 12, 0, 0)), id="tzinfo-without-offset"),
        pytest.param(datetime.datetime(2024, 1, 1, 12, tzinfo=PLUS_TWO),
                     calendar.timegm((2024, 1, 1, 10, 0, 0)), id="offset"),
        pytest.param(Stamped(), 42.5, id="not-a-datetime"),
    ],
)
def test_replaced_date_parser(mail, PelornMail, monkeypatch, zone, parsed, expected):
    zone("JST-9")
    seen = []
    monkeypatch.setattr(mail, "parsedate_to_datetime", lambda value: seen.append(value) or parsed)
    date = "".join(["some ", "date"])
    assert PelornMail.parse_payload({"headers": {"date": date}}).mail_date == expected
    assert len(seen) == 1 and seen[0] is date


class PlusOne:
    """Stands in for datetime.timezone: its utc is an hour east."""

    utc = datetime.timezone(datetime.timedelta(hours=1))


NAIVE = datetime.datetime(2026, 3, 2, 10)
AWARE = datetime.datetime(2026, 3, 2, 10, tzinfo=PLUS_TWO)
IN_UTC = float(calendar.timegm((2026, 3, 2, 10, 0, 0)))
NOT_A_TYPE = "isinstance() arg 2 must be a type, a tuple of types, or a union"


@pytest.mark.parametrize(
    "name, value, parsed, expected",
    [
        pytest.param("timezone", PlusOne, NAIVE, IN_UTC - 3600, id="timezone-rebound"),
        pytest.param("timezone", PlusOne, AWARE, IN_UTC - 7200, id="timezone-rebound-aware"),
        # A plain datetime is no instance of the class now bound: its own
        # timestamp() reads it in the host's zone, JST here.
        pytest.param("datetime", SUBCLASS, NAIVE, IN_UTC - 9 * 3600, id="datetime-rebound"),
        pytest.param("timezone", object(), NAIVE,
                     (AttributeError, "'object' object has no attribute 'utc'"), id="timezone-without-utc"),
        pytest.param("timezone", object(), AWARE, IN_UTC - 7200, id="timezone-without-utc-aware"),
        pytest.param("datetime", 5, AWARE, (TypeError, NOT_A_TYPE), id="datetime-not-a-class"),
    ],
)
def test_datetime_names_are_read_at_each_call(mail, PelornMail, monkeypatch, zone, name, value, parsed,
                                              expected):
    # datetime.datetime, datetime.timezone and its utc are read as the
    # translation needs them, whatever they were when the module was imported.
    zone("JST-9")
    monkeypatch.setattr(mail, "parsedate_to_datetime", lambda text: parsed)
    monkeypatch.setattr(datetime, name, value)
    if isinstance(expected, float):
        assert PelornMail.parse_payload({"headers": {"date": "any"}}).mail_date == expected
        return
    with pytest.raises(expected[0]) as raised:
        PelornMail.parse_payload({"headers": {"date": "any"}})
    assert str(raised.value) == expected[1]
    assert module_lines(raised.value) == [("parse_payload", LINE_OF["mail_date"])]


# ---------------------------------------------------------------- failures


class GetOnly:
    """A payload with subscription alone."""

    def __init__(self, items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        return self.items_[key]


class NoGet:
    """A payload with subscription, pop and membership, but no get."""

    def __init__(self, items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        return self.items_[key]

    def __setitem__(self, key, value):
        self.items_[key] = value

    def pop(self, key, default):
        return self.items_.pop(key, default)

    def __contains__(self, key):
        return key in self.items_


class FailingGet(dict):
    """A header mapping whose get raises for one key."""

    def __init__(self, key, items):
        super().__init__(items)
        self.key = key

    def get(self, key, default=None):
        if key == self.key:
            raise Boom(key)
        return super().get(key, default)


def pieces_then_boom():
    yield "a@x"
    raise Boom("pieces broke")


def overriding(**attributes):
    return lambda base: type("Sub", (base,), attributes)


def init_subject_only(self, *, subject):
    pass


def parser_message(value):
    return lambda: str(raised_by(lambda: email.utils.parsedate_to_datetime(value)))


def from_display_message(**entry):
    import kest_mail

    return lambda: str(raised_by(lambda: kest_mail.MailAttachment.from_display(**entry)))


B16 = {"cls", "payload"}
B17 = B16 | {"header"}
B19 = B17 | {"attachments"}
B34 = B19 | {"content", "total_recipients"}
B36 = B34 | {"parsed_mail"}
NONE_SPLIT = "'NoneType' object has no attribute 'split'"


def att(**fields):
    """A payload with its own attachment list, for the state checks."""
    return payload(attachments=[], **fields)


# Each row: the payload, a subclass maker (None: PelornMail), the exception,
# its message (None: the host's, not checked; a callable: computed), the
# module's traceback entries, the locals bound in the parse_payload entry, and
# for a failure inside a loop its variable and the item it must show.
FAILURES = [
    pytest.param(lambda: {"attachments": []}, None, KeyError, "'headers'",
                 [("parse_payload", 16)], B16, None, id="16-no-headers"),
    pytest.param(lambda: None, None, TypeError, "'NoneType' object is not subscriptable",
                 [("parse_payload", 16)], B16, None, id="16-not-subscriptable"),
    pytest.param(lambda: GetOnly(payload()), None, AttributeError,
                 "'GetOnly' object has no attribute 'pop'", [("parse_payload", 17)], B17, None,
                 id="17-no-pop"),
    pytest.param(lambda: {"headers": None, "attachments": []}, None, AttributeError,
                 "'NoneType' object has no attribute 'get'", [("parse_payload", 19)], B19, None,
                 id="19-header-None"),
    pytest.param(lambda: {"headers": [("date", DATE)], "attachments": []}, None, AttributeError,
                 "'list' object has no attribute 'get'", [("parse_payload", 19)], B19, None,
                 id="19-header-list"),
    pytest.param(lambda: NoContains(att()), None, TypeError,
                 "'NoContains' object is not a container", [("parse_payload", 20)], B19, None,
                 id="20-no-membership"),
    pytest.param(lambda: NoGet(att()), None, AttributeError,
                 "'NoGet' object has no attribute 'get'", [("parse_payload", 21)], B19, None,
                 id="21-no-get"),
    *[
        pytest.param((lambda key: lambda: {"headers": FailingGet(key, {"date": DATE}),
                                           "attachments": []})(key),
                     None, Boom, key, [("parse_payload", line)], B19, None, id=f"{line}-get-{key}")
        for line, key in [(19, "subject"), (22, "from"), (23, "to"), (24, "cc"), (25, "bcc")]
    ],
    *[
        pytest.param((lambda key: lambda: att(header={key: None}))(key), None, AttributeError,
                     NONE_SPLIT, [("parse_payload", line)], B19, None, id=f"{line}-{key}-None")
        for line, key in [(23, "to"), (24, "cc"), (25, "bcc")]
    ],
    pytest.param(lambda: att(header={"to": b"a@x"}), None, TypeError,
                 "a bytes-like object is required, not 'str'",
                 [("parse_payload", 23)], B19, None, id="23-bytes"),
    pytest.param(lambda: att(header={"cc": Splits(5)}), None, TypeError,
                 "'int' object is not iterable", [("parse_payload", 24)], B19, None,
                 id="24-pieces-not-iterable"),
    pytest.param(lambda: att(header={"to": Splits([Piece("a@x", stripped=Boom("strip broke"))])}),
                 None, Boom, "strip broke", [("parse_payload", 23), ("<listcomp>", 23)], B19,
                 ("x", lambda p: p["headers"]["to"].pieces[0]), id="23-strip-raises"),
    pytest.param(lambda: att(header={"cc": Splits(["a@x", Piece(truth=Boom("truth broke"))])}),
                 None, Boom, "truth broke", [("parse_payload", 24), ("<listcomp>", 24)], B19,
                 ("x", lambda p: p["headers"]["cc"].pieces[1]), id="24-truth-raises"),
    pytest.param(lambda: att(header={"bcc": Splits([
                     Piece("a@x", stripped=Piece(truth=Boom("strip result")))])}),
                 None, Boom, "strip result", [("parse_payload", 25), ("<listcomp>", 25)], B19,
                 ("x", lambda p: p["headers"]["bcc"].pieces[0]), id="25-strip-result-truth"),
    pytest.param(lambda: att(header={"bcc": Splits(pieces_then_boom())}), None, Boom,
                 "pieces broke", [("parse_payload", 25), ("<listcomp>", 25)], B19, None,
                 id="25-pieces-iterator-raises"),
    pytest.param(lambda: {"headers": {"Date": DATE}, "attachments": []}, None, KeyError, "'date'",
                 [("parse_payload", 26)], B19, None, id="26-no-date"),
    *[
        pytest.param((lambda value: lambda: {"headers": {"date": value}, "attachments": []})(value),
                     None, ValueError, parser_message(value), [("parse_payload", 26)], B19, None,
                     id=f"26-date-{value!r}")
        for value in ["", None, "not a date"]
    ],
    pytest.param(lambda: payload(attachments=None), None, TypeError,
                 "'NoneType' object is not iterable", [("parse_payload", 27)], B19, None,
                 id="27-not-iterable"),
    pytest.param(lambda: payload(attachments=[ATTACHMENT, {"filename": "a.txt"}]), None,
                 ValueError, from_display_message(filename="a.txt"),
                 [("parse_payload", 27), ("<listcomp>", 27), ("parse_attachment", 11)], B19,
                 ("attach", lambda p: p["attachments"][1]), id="27-entry-rejected"),
    pytest.param(lambda: payload(attachments=[{}]), overriding(parse_attachment=classmethod(fail)),
                 Boom, "rejected", [("parse_payload", 27), ("<listcomp>", 27)], B19,
                 ("attach", lambda p: p["attachments"][0]), id="27-override-raises"),
    pytest.param(lambda: att(extra=b"x"), None, TypeError,
                 "Object of type bytes is not JSON serializable", [("parse_payload", 28)], B19,
                 None, id="28-bytes"),
    pytest.param(lambda: att(extra={1j: 1}), None, TypeError, None, [("parse_payload", 28)], B19,
                 None, id="28-complex-key"),
    pytest.param(lambda: att(header={"to": "a@x, b@x"}),
                 overriding(get_sender_dict=classmethod(fail)), Boom, "rejected",
                 [("parse_payload", 34), ("<listcomp>", 34)], B34, ("x", lambda p: "a@x"),
                 id="34-get_sender_dict-raises"),
    pytest.param(lambda: att(header={"cc": "a@x"}),
                 overriding(get_sender_dict=classmethod(lambda cls, address: {"name": address})),
                 KeyError, "'email'", [("parse_payload", 34), ("<listcomp>", 34)], B34,
                 ("x", lambda p: "a@x"), id="34-no-email"),
    pytest.param(lambda: att(header={"bcc": "a@x"}),
                 overriding(get_sender_dict=classmethod(lambda cls, address: None)),
                 TypeError, "'NoneType' object is not subscriptable",
                 [("parse_payload", 34), ("<listcomp>", 34)], B34, ("x", lambda p: "a@x"),
                 id="34-not-subscriptable"),
    pytest.param(att, overriding(__init__=fail), Boom, "rejected", [("parse_payload", 35)], B34,
                 None, id="35-construction-raises"),
    pytest.param(att, overriding(__init__=init_subject_only), TypeError,
                 "init_subject_only() got an unexpected keyword argument 'is_html'",
                 [("parse_payload", 35)], B34, None, id="35-keyword-rejected"),
    pytest.param(att, overriding(validate=fail), Boom, "rejected", [("parse_payload", 36)], B36,
                 None, id="36-validate-raises"),
    pytest.param(lambda: att(header={"subject": 5}), None, ValueError, None,
                 [("parse_payload", 36)], B36, None, id="36-stand-in-validate"),
]


def snapshot(message):
    """What the payload holds, by identity, or None for a payload that is no dict."""
    return identities(message) if isinstance(message, dict) else None


def check_frame(entry, cls, message, before, bound):
    assert entry.tb_frame.f_code.co_firstlineno == FIRST_LINE
    frame_locals = entry.tb_frame.f_locals
    assert set(frame_locals) - (LISTING_ONLY_LOCALS if in_listing(entry) else set()) == bound
    assert frame_locals["cls"] is cls
    assert frame_locals["payload"] is message
    if "header" in bound:
        assert frame_locals["header"] is message["headers"]
    if "attachments" in bound and before is not None:
        if "attachments" in before:
            assert id(frame_locals["attachments"]) == before["attachments"]
        else:
            assert frame_locals["attachments"] == []
    if "content" in bound:
        record = frame_locals["content"]
        assert type(record) is dict
        assert list(record) == (KEYS[:10] if entry.tb_lineno == 34 else KEYS)
        assert frame_locals["total_recipients"] == record["mail_bcc"] or (
            frame_locals["total_recipients"] == record["mail_to"] + record["mail_cc"])
    if "parsed_mail" in bound:
        assert isinstance(frame_locals["parsed_mail"], cls)


# Where comprehensions are inlined (INLINED_COMPREHENSIONS), a failure inside
# one of the loops has no "<listcomp>" entry, and the loop variable is unbound
# again in the function's frame once the exception has left the loop.
@pytest.mark.parametrize("make, subclass, expected, message, entries, bound, loop", FAILURES)
def test_failure(PelornMail, make, subclass, expected, message, entries, bound, loop):
    cls = PelornMail if subclass is None else subclass(PelornMail)
    original = make()
    before = snapshot(original)
    error = raised_by(lambda: cls.parse_payload(original))
    assert type(error) is expected
    if message is not None:
        assert str(error) == (message() if callable(message) else message)
    assert error.__context__ is None
    if INLINED_COMPREHENSIONS:
        entries = [entry for entry in entries if entry[0] != "<listcomp>"]
    assert module_lines(error) == entries
    check_frame(entry_named(error, "parse_payload"), cls, original, before, bound)
    if loop is not None and not INLINED_COMPREHENSIONS:
        variable, item = loop
        listcomp = entry_named(error, "<listcomp>")
        assert listcomp.tb_frame.f_locals[variable] == item(original)
    # Whatever was removed is back, as the very same object; nothing else changed.
    if before is not None:
        assert identities(original) == before


def after_removal(rows):
    """The rows of failures after the removal, other than of the attachments."""
    return [pytest.param(*row.values[:3], id=row.id) for row in rows
            if row.values[4][0][1] not in (16, 17, 27)]


@pytest.mark.parametrize("make, subclass, expected", after_removal(FAILURES))
def test_failure_without_attachments_adds_none(PelornMail, make, subclass, expected):
    cls = PelornMail if subclass is None else subclass(PelornMail)
    original = make()
    if isinstance(original, dict):
        del original["attachments"]
    else:
        del original.items_["attachments"]
    before = snapshot(original) if isinstance(original, dict) else dict(original.items_)
    error = raised_by(lambda: cls.parse_payload(original))
    assert type(error) is expected
    if isinstance(original, dict):
        assert identities(original) == before
    else:
        assert original.items_ == before


def test_failing_restore_is_dropped(PelornMail):
    class Locked(dict):
        assigned = []

        def __setitem__(self, key, value):
            self.assigned.append((key, value))
            raise Boom("locked")

    attachments = []
    message = Locked({"headers": {}, "attachments": attachments})
    error = raised_by(lambda: PelornMail.parse_payload(message))
    assert type(error) is KeyError and error.args == ("date",)
    assert error.__context__ is None
    assert Locked.assigned == [("attachments", attachments)]
    assert Locked.assigned[0][1] is attachments
    assert "attachments" not in message


def test_attachments_are_put_back_while_the_failure_is_handled(PelornMail):
    # As in the except clause that puts them back in Python: sys.exc_info()
    # is the failure, whose traceback already holds the parse_payload entry,
    # and the exception handled around the call comes back afterwards.
    class Watched(dict):
        seen = []

        def __setitem__(self, key, value):
            handled = sys.exc_info()[1]
            names = [frame.f_code.co_name for frame, _ in walk_tb(handled.__traceback__)]
            self.seen.append((key, handled, names))
            super().__setitem__(key, value)

    attachments = []
    message = Watched({"headers": {}, "attachments": attachments})
    around = LookupError("handled around the call")
    try:
        raise around
    except LookupError:
        error = raised_by(lambda: PelornMail.parse_payload(message))
        assert sys.exc_info()[1] is around
    assert type(error) is KeyError and message["attachments"] is attachments
    ((key, handled, names),) = Watched.seen
    assert key == "attachments" and handled is error and "parse_payload" in names


def test_pop_default_is_not_restored(PelornMail):
    class Keeps(dict):
        """Its pop hands back the default it gets, whatever it holds."""

        def pop(self, key, default):
            return default

        def __setitem__(self, key, value):
            raise AssertionError("nothing was removed")

    error = raised_by(lambda: PelornMail.parse_payload(Keeps({"headers": {}, "attachments": 5})))
    assert type(error) is KeyError


# ---------------------------------------------------------------- names and context


@pytest.mark.parametrize("name, line", [("parsedate_to_datetime", 26), ("json", 28)])
def test_missing_global(mail, PelornMail, monkeypatch, name, line):
    monkeypatch.delattr(mail, name)
    attachments = []
    message = payload(attachments=attachments)
    error = raised_by(lambda: PelornMail.parse_payload(message))
    assert type(error) is NameError
    assert str(error) == f"name '{name}' is not defined"
    assert error.name == name
    assert module_lines(error) == [("parse_payload", line)]
    check_frame(entry_named(error, "parse_payload"), PelornMail, message, None, B19)
    assert message["attachments"] is attachments


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_replaced_globals(mail, PelornMail, monkeypatch, where):
    fake_json = FakeJson()
    parsed = []

    def parse(value):
        parsed.append(value)
        return datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)

    for name, value in [("json", fake_json), ("parsedate_to_datetime", parse)]:
        if where == "builtins":
            monkeypatch.delattr(mail, name)
            monkeypatch.setattr(builtins, name, value, raising=False)
        else:
            monkeypatch.setattr(mail, name, value)
    message = payload()
    mail_object = PelornMail.parse_payload(message)
    assert mail_object.raw_content == "raw"
    assert fake_json.calls == [((message,), {"ensure_ascii": False})]
    assert fake_json.calls[0][0][0] is message
    assert parsed == [DATE]
    assert mail_object.mail_date == calendar.timegm((2024, 1, 1, 0, 0, 0))


def test_module_namespace_before_builtins(mail, PelornMail, monkeypatch):
    monkeypatch.setattr(builtins, "json", FakeJson(), raising=False)
    monkeypatch.setattr(builtins, "parsedate_to_datetime", fail, raising=False)
    mail_object = PelornMail.parse_payload(payload())
    assert (mail_object.mail_date, mail_object.raw_content) == (STAMP, json.dumps(payload()))
