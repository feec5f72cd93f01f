"""Differential tests: the extension against the listing that it performs.

pelorn/_source/mail.py, as installed, is the Python that pelorn.mail performs, laid out
line for line like it. Hypothesis generates payloads and attachment entries,
valid and broken, and optionally base-library hooks that fail; both twins get
their own deep copy of each case, and they must agree on everything a caller
can see: the keyword arguments of the construction (names, order, values),
or the exception (type, message, context, traceback entries by code name and
line), and the payload or entry afterwards.
"""

import base64
import collections
import contextlib
import copy
import datetime
import os
import sys
import time
import types

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import kest_mail
import pelorn.mail

from fakes import Entry, NotAnIterator, ReadOnly, Stamp, Text
import listing
from tracebacks import MODULE_FILE, TRANSLATED_CODE

# The locals that a traceback entry of the translated code shows; the
# listing's frames hold a few more of their own.
SHOWN_LOCALS = {
    "cls", "payload", "header", "attachments", "content", "total_recipients", "parsed_mail",
    "attachment", "parsed",
}
LOOP_VARIABLE = {23: "x", 24: "x", 25: "x", 27: "attach", 34: "x"}

ORACLE = settings(
    max_examples=400,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


@pytest.fixture(scope="module", autouse=True)
def local_zone():
    """A host zone east of Universal Time by a fraction of an hour: a date
    read in the local zone instead of as UTC shows in the timestamp."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = "XST-5:30"
    time.tzset()
    assert datetime.datetime(2000, 1, 1).timestamp() == 946684800 - 5.5 * 3600
    yield
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


# ---------------------------------------------------------------- odd objects


class Pieces(list):
    """A header value that is not text: split(",") gives `pieces`. An empty
    list to the JSON encoder, so that a translation can succeed with it."""

    def __init__(self, pieces):
        super().__init__()
        self.pieces = pieces

    def split(self, separator):
        if self.pieces == "fail":
            raise LookupError(f"cannot split at {separator!r}")
        return self.pieces


class Unreliable:
    """An iterable that breaks off after its items."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        yield from self.items
        raise RuntimeError("iteration broke off")


class Truthless:
    def __bool__(self):
        raise ArithmeticError("no truth value")


class StripFails:
    def strip(self):
        raise UnicodeError("cannot strip")


class StripsTo:
    def __init__(self, result):
        self.result = result

    def strip(self):
        return self.result


class KeysFail:
    """An entry whose keys() raises."""

    def __init__(self, kind):
        self.kind = kind

    def keys(self):
        if self.kind == "attribute":
            raise AttributeError("keys are gone")
        raise LookupError("keys are elsewhere")

    def __getitem__(self, key):
        return "a.txt"


class BreaksAfterOne:
    def __iter__(self):
        yield "filename"
        raise RuntimeError("keys broke off")


class KeysGives:
    """An entry whose keys() returns `result`, whatever it is."""

    def __init__(self, result):
        self.result = result

    def keys(self):
        return self.result

    def __getitem__(self, key):
        return "a.txt"


class ShoutingDict(dict):
    """A dict whose own keys() and item lookup differ from the dict's."""

    def keys(self):
        return list(reversed(list(dict.keys(self))))

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        return value.upper() if isinstance(value, str) else value


class Payload(dict):
    pass


class Traced(dict):
    """A dict that notes every call of its methods that the translation may
    make, and raises LookupError in the one named `fail` (a method's name,
    or its name and first argument)."""

    def __init__(self, items, fail=None):
        super().__init__(items)
        self.calls = []
        self.fail = fail

    def __deepcopy__(self, memo):
        return Traced(copy.deepcopy(dict(self), memo), self.fail)

    def note(self, name, *args):
        self.calls.append((name,) + tuple(canon(argument) for argument in args))
        if self.fail in (name, (name, args[0] if args else None)):
            raise LookupError(f"{name} failed")

    def __getitem__(self, key):
        self.note("getitem", key)
        return super().__getitem__(key)

    def get(self, *args):
        self.note("get", *args)
        return super().get(*args)

    def pop(self, *args):
        self.note("pop", *args)
        return super().pop(*args)

    def __contains__(self, key):
        self.note("contains", key)
        return super().__contains__(key)

    def __setitem__(self, key, value):
        self.note("setitem", key, value)
        super().__setitem__(key, value)


class Shifted(datetime.datetime):
    """A datetime without tzinfo that still claims an offset."""

    def utcoffset(self):
        return datetime.timedelta(hours=1)


class OffsetFails(datetime.datetime):
    def utcoffset(self):
        raise OverflowError("no offset today")


# ---------------------------------------------------------------- hooks of the base library


def sender_raises(cls, address):
    raise LookupError(f"no sender for {address!r}")


def sender_without_email(cls, address):
    return {"name": address}


def sender_not_subscriptable(cls, address):
    return None


def sender_as_is(cls, address):
    return {"email": address}


def validate_raises(self):
    raise RuntimeError("mail rejected")


def validate_returns(self):
    return "ignored"


def attachment_raises(cls, attachment):
    raise ValueError("attachment rejected")


def attachment_none(cls, attachment):
    return None


def attachment_through_base(cls, attachment):
    return cls.__mro__[1].parse_attachment(attachment)


def init_records(self, **kwargs):
    type(self).received.append(kwargs)
    kest_mail.Mail.__init__(self, **kwargs)


def init_rejects(self, **kwargs):
    type(self).received.append(kwargs)
    raise TypeError("construction rejected")


def date_raises(value):
    raise LookupError("no date parser today")


def date_shifted(value):
    return Shifted(2020, 1, 1, 12)


def date_offset_fails(value):
    return OffsetFails(2020, 1, 1, 12)


def date_stamp(value):
    return Stamp()


def date_none(value):
    return None


def dumps_shows_call(*args, **kwargs):
    return repr((len(args), "attachments" in args[0], sorted(kwargs.items())))


class EchoAttachment:
    @classmethod
    def from_display(cls, **fields):
        return ("echo", tuple(fields.items()))


class NoFromDisplay:
    pass


class FromDisplayNotCallable:
    from_display = 3


DELETED = "deleted"
HANDLING = "while handling"  # not a hook: the call is made while an exception is handled
MODULE_GLOBALS = ("parsedate_to_datetime", "json", "MailAttachment")


HOOKS = {
    "get_sender_dict": [sender_raises, sender_without_email, sender_not_subscriptable, sender_as_is, 5],
    "validate": [validate_raises, validate_returns, None],
    "parse_attachment": [attachment_raises, attachment_none, attachment_through_base, 5],
    "__init__": [init_rejects],
    "parsedate_to_datetime": [
        date_raises, date_shifted, date_offset_fails, date_stamp, date_none, DELETED,
    ],
    "json": [types.SimpleNamespace(dumps=dumps_shows_call), types.SimpleNamespace(), DELETED],
    "MailAttachment": [EchoAttachment, NoFromDisplay, FromDisplayNotCallable, DELETED],
}
CLASS_METHODS = {"get_sender_dict", "parse_attachment"}


def recording_class(base, hooks):
    """A subclass of `base` that records the keyword arguments it is
    constructed with, with the hooks chosen; the same shape for both twins."""
    namespace = {"__module__": __name__, "__qualname__": "Recorded", "received": [], "__init__": init_records}
    for name, hook in hooks.items():
        if name in MODULE_GLOBALS or name == HANDLING:
            continue
        namespace[name] = classmethod(hook) if name in CLASS_METHODS and callable(hook) else hook
    return type(base)("Recorded", (base,), namespace)


@contextlib.contextmanager
def replaced_globals(module, hooks):
    """Puts the chosen module-level replacements into `module`'s namespace,
    or takes the name out of it."""
    saved = {name: vars(module)[name] for name in hooks if name in MODULE_GLOBALS}
    try:
        for name in saved:
            if hooks[name] is DELETED:
                delattr(module, name)
            else:
                setattr(module, name, hooks[name])
        yield
    finally:
        for name, value in saved.items():
            setattr(module, name, value)


# ---------------------------------------------------------------- what a caller sees


def canon(value):
    """A comparable rendering of `value` that looks through objects by their
    type and attributes, and tells floats apart exactly."""
    kind = type(value).__qualname__
    attributes = canon(dict(vars(value))) if getattr(value, "__dict__", None) else None
    if isinstance(value, float):
        return (kind, value.hex())
    if isinstance(value, (bool, int, str, bytes, type(None))):
        return (kind, str.__str__(value) if isinstance(value, str) else value)
    if isinstance(value, (list, tuple)):
        return (kind, tuple(canon(item) for item in (list.copy(value) if isinstance(value, list) else value)), attributes)
    if isinstance(value, (set, frozenset)):
        return (kind, tuple(sorted(repr(canon(item)) for item in value)))
    if isinstance(value, dict):
        return (kind, tuple((canon(k), canon(v)) for k, v in dict.items(value)), attributes)
    if isinstance(value, datetime.datetime):
        return (kind, value.isoformat())
    if attributes is not None:
        return (kind, attributes)
    if type(value).__repr__ is object.__repr__:
        return (kind,)  # its repr tells only where it is
    return (kind, repr(value))


def traceback_entries(error):
    """(file, code name, line, ...) of each traceback entry below the caller's.

    Entries of the listing's file (the module's entries bear it too) count
    only under the names of the translated code, with the names of the locals
    bound in them and a comprehension's current item; the listing's helpers
    are left out.
    Entries of callees (the base library, the host's modules, the hooks
    above) are compared as they are.
    """
    entries = []
    traceback = error.__traceback__.tb_next
    while traceback is not None:
        code = traceback.tb_frame.f_code
        if code.co_filename == MODULE_FILE:
            if code.co_name in TRANSLATED_CODE:
                local = traceback.tb_frame.f_locals
                if code.co_name == "<listcomp>":
                    # Only the loop variable: the listing's comprehensions
                    # also show the free variable cls.
                    variable = LOOP_VARIABLE[traceback.tb_lineno]
                    bound = tuple(name for name in (variable,) if name in local)
                    item = canon(local.get(variable))
                else:
                    bound, item = tuple(name for name in sorted(local) if name in SHOWN_LOCALS), None
                entries.append(("<mail>", code.co_name, traceback.tb_lineno, bound, item))
        else:
            entries.append((code.co_filename, code.co_name, traceback.tb_lineno))
        traceback = traceback.tb_next
    return entries


def outcome(call, argument, handling=False):
    """What a caller sees of call(argument): the result, or the exception.
    `handling`: called while an exception is being handled, which becomes
    the context of the exceptions raised."""
    if handling:
        try:
            raise InterruptedError("being handled")
        except InterruptedError:
            return outcome(call, argument)
    try:
        result = call(argument)
    except Exception as error:
        return {
            "raised": type(error),
            "message": str(error),
            "context": type(error.__context__),
            "cause": type(error.__cause__),
            "suppress_context": error.__suppress_context__,
            "traceback": traceback_entries(error),
        }
    return {"returned": type(result).__qualname__, "value": canon(result)}


MISSING = object()


def attachments_state(payload, removed):
    """Whether the payload's "attachments" is absent, the removed object
    itself, or something else."""
    if not isinstance(payload, dict):
        return None
    now = dict.get(payload, "attachments", MISSING)
    if now is MISSING:
        return "absent"
    return "same" if now is removed else "other"


def translate(twin, payload, hooks):
    """parse_payload of one twin on its own copy of the payload."""
    module = listing.load(twin)
    payload = copy.deepcopy(payload)
    removed = dict.get(payload, "attachments", MISSING) if isinstance(payload, dict) else MISSING
    cls = recording_class(module.PelornMail, hooks)
    with replaced_globals(module, hooks):
        seen = outcome(cls.parse_payload, payload, hooks.get(HANDLING, False))
    seen["received"] = [tuple((key, canon(value)) for key, value in kwargs.items()) for kwargs in cls.received]
    seen["payload_after"] = canon(payload)
    seen["attachments_after"] = attachments_state(payload, removed) if removed is not MISSING else "had none"
    return seen


# ---------------------------------------------------------------- generated cases
#
# Each part of a case is sound most of the time and odd now and then, so
# that most cases get far into the translation before anything breaks.


def sometimes(sound, odd, odd_percent):
    """`sound`, or in about `odd_percent` % of the cases `odd`; shrinks towards sound."""
    return st.integers(0, 99).flatmap(lambda roll: odd if roll >= 100 - odd_percent else sound)


ADDRESS_TOKENS = [
    "a@x.org", "b@y.net", "Zoë Ünïcode <zoe@ëxample.org>", "日本 <jp@例え.jp>",
    '"Doe, John" <john@example.com>', "<odd,one@x.org>", "(work, home) c@z.com",
    '"back\\"slash, q" <q@x.org>', "((nested, deep), still) d@x.org", "(esc\\), aped) e@x.org",
    "<a@x (c,) >", "'single, quote' f@x.org",
    # Address groups, closed, empty and left open, and colons and semicolons
    # that open or close none.
    "undisclosed-recipients:;", "Team: a@x.org, b@y.net;", '"Ops: on call" <o@x.org>', "G:",
    "Mixed (note: x) m@x.org", "<@route:r@x.org>",
    # Domain literals, pieces that name no one, an address before a colon.
    "jdoe@[IPv6:fd42::dead:beef:1234]", "<u@[1.2,3]>", "(Recipient list suppressed)", "<>", "(c) <> (d)",
    "Monty Python: (hidden);", "Test User <t@x.ee>; Disclosed:a@x.ee",
]
SEPARATORS = [", ", ",", " , ", ",,", ", , ", ",\u3000", ",\t\n", ",\x1c", "; ", ";"]
STRAY_TOKENS = ['"open, quote', "<open, bracket", "(open, comment", "[open, literal", ")", ">", "]", '"', "\\", "\\,", " ", "", ":", ";", "@"]

address_texts = st.one_of(
    st.lists(st.sampled_from(ADDRESS_TOKENS), max_size=3).flatmap(
        lambda addresses: st.lists(st.sampled_from(SEPARATORS), min_size=len(addresses), max_size=len(addresses)).map(
            lambda separators: "".join(a + s for a, s in zip(addresses, separators))
        )
    ),
    st.lists(st.sampled_from(ADDRESS_TOKENS + SEPARATORS + STRAY_TOKENS), max_size=6).map("".join),
    st.text(max_size=8),
)
piece_values = st.sampled_from(
    [b" a@x.org ", b"", b"  ", None, 0, 3, "c@z.com", " ", "", Truthless(), StripFails(), StripsTo(""),
     StripsTo(Truthless()), StripsTo("s@x.org")]
)
odd_address_values = st.one_of(
    address_texts.map(Text),
    st.sampled_from([None, 0, 7, b"a@x.org, b@y.net", ["a@x.org"], ("a@x.org",), 1.5]),
    st.one_of(st.lists(piece_values, max_size=4), st.sampled_from(["fail", 5, None, "a,b", Unreliable(["a@x.org"]), Unreliable([])])).map(Pieces),
)
address_values = sometimes(address_texts, odd_address_values, 12)
texts = st.one_of(st.text(max_size=6), st.sampled_from(["Zoë", "日本語", "", "Re: \"quoted\" \\ back"]))
odd_texts = st.sampled_from([None, 0, b"bytes", ["list"], 1.5, True])
text_values = sometimes(texts, odd_texts, 12)
SOUND_DATES = [
    "Mon, 20 Nov 1995 19:12:08 -0500",
    "Tue, 1 Jul 2003 10:52:37 +0200",
    "1 Jan 2024 00:00:00 +1400",
    "Fri, 31 Dec 1999 23:59:59 +0000",
    "Mon, 20 Nov 1995 19:12:08",
    "20 Nov 1995 19:12",
    "Mon, 20 Nov 1995 19:12:08 -0000",
    "Mon, 20 Nov 1995 19:12:08 GMT",
    "Mon, 20 Nov 1995 19:12:08 EST",
    "Thu, 1 Jan 1970 00:00:00 -0000",
]
odd_dates = st.one_of(
    st.sampled_from(["Mon, 20 Nov 1995 25:12:08 +0000", "", " ", "garbage", "32 Foo 2020", "日本"]),
    st.sampled_from([None, 5, b"Mon, 20 Nov 1995", ["x"]]),
    st.text(max_size=8),
)
date_values = sometimes(st.sampled_from(SOUND_DATES), odd_dates, 12)


@st.composite
def headers(draw):
    items = {}
    for key in ("subject", "from", "to", "cc", "bcc", "date"):
        if draw(st.integers(0, 99)) >= (97 if key == "date" else 70):
            continue  # the header is missing
        if key == "date":
            items[key] = draw(date_values)
        elif key in ("subject", "from"):
            items[key] = draw(text_values)
        else:
            items[key] = draw(address_values)
    if draw(st.integers(0, 9)) == 0:
        items[draw(st.sampled_from(["Date", "To", "X-Extra"]))] = draw(text_values)
    order = draw(st.permutations(list(items)))
    items = {key: items[key] for key in order}
    kind = draw(
        sometimes(st.just("dict"), st.sampled_from(["subclass", "traced", "read-only", "none", "list", "text"]), 8)
    )
    if kind == "subclass":
        return Payload(items)
    if kind == "traced":
        return Traced(items, draw(st.sampled_from([None, None, "get", ("get", "to"), ("get", "bcc"), "getitem"])))
    if kind == "read-only":
        return ReadOnly(items)
    return {"dict": items, "none": None, "list": [items], "text": "To: a@x.org"}[kind]


@st.composite
def sound_entries(draw):
    data = draw(st.binary(max_size=6))
    entry = {"filename": draw(st.sampled_from(["a.txt", "Zoë.pdf", "report 2024.csv"]))}
    if draw(st.booleans()):
        entry["content"] = base64.b64encode(data).decode()
        if draw(st.booleans()):
            entry["size"] = len(data)
    else:
        entry["url"] = "https://files.example/" + entry["filename"]
    for key, values in (
        ("content_type", ["text/plain", "image/png"]),
        ("disposition", ["attachment", "inline"]),
        ("content_id", [None, "<part1>"]),
    ):
        if draw(st.booleans()):
            entry[key] = draw(st.sampled_from(values))
    return dict(draw(st.permutations(list(entry.items()))))


entry_items = st.fixed_dictionaries(
    {},
    optional={
        "filename": st.sampled_from(["a.txt", "Zoë.pdf", "", 5]),
        "content_type": st.sampled_from(["text/plain", "image/png", 5]),
        "size": st.one_of(st.none(), st.integers(0, 8), st.just("3")),
        "disposition": st.sampled_from(["attachment", "inline"]),
        "content_id": st.sampled_from([None, "<part1>", 7]),
        "content": st.one_of(
            st.binary(max_size=6).map(lambda data: base64.b64encode(data).decode()),
            st.sampled_from(["not base64!", None, b"AAAA"]),
        ),
        "url": st.sampled_from([None, "https://files.example/a", 1]),
        "name": st.just("unexpected"),
    },
)
odd_entries = st.one_of(
    entry_items,
    entry_items.map(lambda items: {1: "number key", **items}),
    sound_entries().map(Entry),
    sound_entries().map(ShoutingDict),
    sound_entries().map(collections.OrderedDict),
    sound_entries().map(lambda items: Entry(items, list(items) + list(items)[:1])),
    sound_entries().map(lambda items: Entry(items, list(items) + ["missing"])),
    st.just(Entry({1: "a", 1.0: "b"}, [1, 1.0])),
    st.just(Entry({}, [["unhashable"]])),
    st.sampled_from(["attribute", "lookup"]).map(KeysFail),
    st.sampled_from([5, NotAnIterator(), BreaksAfterOne(), ("filename",), None]).map(KeysGives),
    st.sampled_from([[("filename", "a.txt")], None, 3, "abc", ReadOnly({"filename": "a.txt"})]),
)
entries = sometimes(sound_entries(), odd_entries, 50)
payload_entries = sometimes(sound_entries(), odd_entries, 10)
attachment_values = sometimes(
    st.lists(payload_entries, max_size=3),
    st.one_of(
        st.lists(payload_entries, max_size=2).map(tuple),
        st.lists(payload_entries, max_size=2).map(Unreliable),
        st.sampled_from([None, 7, "ab", {"filename": "a.txt"}]),
    ),
    8,
)
extra_values = sometimes(
    st.recursive(
        st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.text(max_size=5)),
        lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3),
        max_leaves=6,
    ),
    st.sampled_from([b"bytes", {1, 2}, (1, "two"), {1: "int key"}, {(1, 2): "tuple key"}, float("inf")]),
    15,
)


@st.composite
def payloads(draw):
    items = []
    if draw(st.integers(0, 99)) < 97:
        items.append(("headers", draw(headers())))
    for key, values in (("html", text_values), ("plain", text_values), ("attachments", attachment_values)):
        if draw(st.booleans()):
            items.append((key, draw(values)))
    for key, value in draw(st.dictionaries(st.text(max_size=4), extra_values, max_size=2)).items():
        if key not in ("headers", "html", "plain", "attachments"):
            items.append((key, value))
    items = dict(draw(st.permutations(items)))
    kind = draw(
        sometimes(st.just("dict"), st.sampled_from(["subclass", "traced", "traced", "read-only", "none", "list"]), 15)
    )
    if kind == "subclass":
        return Payload(items)
    if kind == "traced":
        return Traced(
            items,
            draw(st.sampled_from([None, None, "getitem", "pop", "contains", ("get", "plain"), ("get", "html"), "setitem"])),
        )
    if kind == "read-only":
        return ReadOnly(items)
    return {"dict": items, "none": None, "list": list(items.items())}[kind]


@st.composite
def hook_sets(draw):
    """Replacements of the base library's hooks, in about a third of the cases."""
    hooks = {HANDLING: True} if draw(st.integers(0, 4)) == 4 else {}
    if draw(st.integers(0, 2)) == 2:
        for name, choices in HOOKS.items():
            if draw(st.integers(0, 3)) == 3:
                hooks[name] = draw(st.sampled_from(choices))
    return hooks


GOOD_HEADERS = {"date": "Mon, 20 Nov 1995 19:12:08 -0500", "from": "sender@example.org"}
GOOD_ATTACHMENT = {"filename": "a.txt", "content": base64.b64encode(b"hello").decode(), "size": 5}


# ---------------------------------------------------------------- the oracles


@ORACLE
@given(payload=payloads(), hooks=hook_sets())
@example(
    payload={"headers": {**GOOD_HEADERS, "to": '"Doe, John" <john@example.com>, jane@example.com'}},
    hooks={},
)
@example(payload={"headers": {**GOOD_HEADERS, "to": "a@x.org", "cc": "c@x.org", "bcc": " , ,"}}, hooks={})
@example(payload={"headers": GOOD_HEADERS, "html": None, "plain": "plain body"}, hooks={})
@example(payload={"headers": GOOD_HEADERS, "html": "", "plain": "plain body"}, hooks={})
@example(payload={"headers": {"date": "Mon, 20 Nov 1995 19:12:08"}}, hooks={})
@example(payload={"headers": {"date": "Mon, 20 Nov 1995 19:12:08 -0000"}}, hooks={})
@example(payload={"headers": GOOD_HEADERS, "attachments": [GOOD_ATTACHMENT], "extra": b"bytes"}, hooks={})
@example(payload={"headers": GOOD_HEADERS, "attachments": [GOOD_ATTACHMENT]}, hooks={})
@example(payload={"headers": GOOD_HEADERS, "attachments": []}, hooks={"validate": validate_raises})
@example(payload={"headers": {"to": None}, "attachments": None}, hooks={})
@example(payload={"attachments": []}, hooks={})
@example(
    payload={"headers": GOOD_HEADERS, "attachments": [Entry({"filename": "a.txt", "url": "u"}, ["filename", "gone"])]},
    hooks={},
)
@example(payload={"headers": {**GOOD_HEADERS, "to": "a@x.org"}}, hooks={"get_sender_dict": sender_without_email})
@example(
    payload={"headers": {**GOOD_HEADERS, "cc": Pieces([" a@x.org ", "  ", "", None, StripsTo(""), StripsTo("s@x.org")])}},
    hooks={},
)
@example(payload={"headers": {**GOOD_HEADERS, "to": Pieces(Unreliable(["a@x.org"]))}}, hooks={})
@example(
    payload={"headers": {**GOOD_HEADERS, "to": Pieces(["b@x.org"]), "cc": Pieces(Unreliable([]))}}, hooks={}
)
@example(payload={"headers": GOOD_HEADERS, "attachments": Unreliable([GOOD_ATTACHMENT])}, hooks={})
def test_parse_payload_agrees_with_the_listing(listing, payload, hooks):
    expected = translate("listing", payload, hooks)
    actual = translate("module", payload, hooks)
    assert actual == expected
    if type(payload) is dict and expected["attachments_after"] != "had none":
        assert expected["attachments_after"] == ("absent" if "returned" in expected else "same")


@ORACLE
@given(entry=entries, handling=st.booleans())
@example(entry=Entry({"filename": "a.txt", "url": "u"}, ["filename", "url", "filename"]), handling=True)
@example(entry=Entry({"filename": "a.txt"}, ["filename", "missing"]), handling=True)
@example(entry=ShoutingDict(filename="a.txt", url="u"), handling=True)
@example(entry={"filename": "a.txt", 1: "number key"}, handling=True)
@example(entry=KeysFail("attribute"), handling=True)
def test_parse_attachment_agrees_with_the_listing(listing, entry, handling):
    seen = {}
    for twin, module in (("listing", listing), ("module", pelorn.mail)):
        copied = copy.deepcopy(entry)
        seen[twin] = outcome(module.PelornMail.parse_attachment, copied, handling)
        seen[twin]["entry_after"] = canon(copied)
        assert seen[twin]["entry_after"] == canon(entry)
    assert seen["module"] == seen["listing"]
