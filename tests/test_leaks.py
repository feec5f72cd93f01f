"""No path of the module keeps a reference or a memory block it should not.

Each path, success or failure, is warmed up and then run round after round;
the total reference count and the number of allocated memory blocks must stop
moving altogether (see support/leakcheck.py). A leak of one reference per call
grows the reference count by the number of calls in every round, so it cannot
pass; a leaked object grows the blocks too.
Needs a debug build of the interpreter (scripts/test-debug).
"""

import datetime
import json
import sys
import types

import pytest

import pelorn.mail
from pelorn.mail import PelornMail

import leakcheck
from fakes import (
    DATE,
    DROP,
    BadHash,
    Boom,
    Entry,
    KeysProperty,
    Nameless,
    NoContains,
    NotAnIterator,
    Piece,
    Splits,
    Stamp,
    StopsExplicitly,
    Text,
    Undescribable,
    full_payload,
    kest_mail_source,
    keys_then_boom,
    rebind,
    replacement,
)
from tracebacks import entries_of, raised_by

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter"
)


def assert_no_growth(run):
    deltas = leakcheck.growth(run)
    assert leakcheck.settled(deltas), f"(references, blocks) kept per round of {leakcheck.CALLS} calls: {deltas}"


def expecting(call, expected):
    """A run of `call` that must end in `expected` (an exception type) or,
    with None, return; the outcome is dropped before the next run."""

    def run():
        try:
            call()
        except BaseException as error:
            if expected is None or not isinstance(error, expected):
                raise
        else:
            if expected is not None:
                raise AssertionError(f"no {expected} raised")

    return run


# ---------------------------------------------------------------- inputs


class DictEntry(dict):
    pass


class HeaderDict(dict):
    """A header mapping that hands out objects of its own for some keys, while
    the JSON encoder sees its plain items."""

    def __init__(self, items, values):
        super().__init__(items)
        self.values = values

    def get(self, key, default=None):
        if key in self.values:
            return self.values[key]()
        return super().get(key, default)


def pieces_raising():
    yield Piece("a@example.org")
    raise Boom("pieces")


def with_addresses(**values):
    """A payload whose header hands out `values[key]()` for those keys."""
    result = full_payload()
    result["headers"] = HeaderDict(result["headers"], values)
    return result


class UnrestorablePayload(dict):
    """A payload that refuses to take its attachments back."""

    def __setitem__(self, key, value):
        raise Boom("setitem")


class NoPop:
    def __getitem__(self, key):
        return {"date": DATE}


class NoGet(dict):
    get = None


class FailingHeaders(dict):
    def get(self, key, default=None):
        if key == "from":
            raise Boom("get")
        return super().get(key, default)


class PayloadDict(dict):
    pass


class BadReplace(datetime.datetime):
    def replace(self, *args, **kwargs):
        raise Boom("replace")


class BadOffset(datetime.datetime):
    def utcoffset(self):
        raise Boom("utcoffset")


class BadTimestamp(datetime.datetime):
    def timestamp(self):
        raise Boom("timestamp")


def entries_raising():
    yield {"filename": "a.txt", "content": "aGk="}
    raise Boom("attachments")


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


# What the module writes itself: text of each width, with escapes, numbers
# of every kind, keys of every kind, nested containers.
JSON_VALUES = {
    "text": ["plain", "\n\"\\\x01", "Grüße", "Ωmega", "😀", "\ud800"],
    "numbers": [0, -(2**63), 2**64, 10**30, 0.1, -0.0, float("nan"), float("inf")],
    "keys": {1: None, 2.5: True, None: False, True: [], -(2**70): {}},
    "nested": ([{"a": ()}],),
}


def replacement_json():
    """A json whose dumps is json.dumps itself, behind a wrapper."""
    return types.SimpleNamespace(dumps=lambda obj, **options: json.dumps(obj, **options))


def circular():
    result = full_payload()
    result["self"] = result
    return result


def handling(call):
    """Runs `call` while an exception is being handled, so that the one it
    raises takes that one as its context."""
    try:
        raise Boom("being handled")
    except Boom:
        call()


def raising(*args, **kwargs):
    raise Boom("hook")


class Hooks(PelornMail):
    """A subclass whose hooks are Python code of its own."""

    @classmethod
    def parse_attachment(cls, attachment):
        return super().parse_attachment(attachment)

    @classmethod
    def get_sender_dict(cls, address):
        return {"name": "", "email": address}


class RaisingAttachment(PelornMail):
    parse_attachment = classmethod(raising)


class RaisingSender(PelornMail):
    get_sender_dict = classmethod(raising)


class SenderWithoutEmail(PelornMail):
    get_sender_dict = classmethod(lambda cls, address: {})


class SenderNotSubscriptable(PelornMail):
    get_sender_dict = classmethod(lambda cls, address: None)


class RaisingInit(PelornMail):
    __init__ = raising


P = PelornMail
entry = P.parse_attachment
parse = P.parse_payload

# (id, call, what it must end in (None: a result), module names to rebind)
ATTACHMENT_PATHS = [
    ("dict", lambda: entry({"filename": "a", "content": "aGk="}), None, {}),
    ("dict subclass", lambda: entry(DictEntry(filename="a", url="u")), None, {}),
    ("mapping", lambda: entry(Entry({"filename": "a", "content": "aGk="})), None, {}),
    ("keys end in StopIteration", lambda: entry(Entry({"filename": "a", "content": "aGk="}, keys=lambda: StopsExplicitly(["filename", "content"]))), None, {}),
    ("any result", lambda: entry({}), None, {"MailAttachment": replacement(staticmethod(lambda **fields: None))}),
    ("MailAttachment undefined", lambda: entry({}), NameError, {"MailAttachment": DROP}),
    ("no from_display", lambda: entry({}), AttributeError, {"MailAttachment": object()}),
    ("from_display not callable", lambda: entry({}), TypeError, {"MailAttachment": replacement(5)}),
    ("list", lambda: entry([("filename", "a")]), TypeError, {}),
    ("None", lambda: entry(None), TypeError, {}),
    ("keys lookup AttributeError", lambda: entry(KeysProperty()), TypeError, {}),
    ("keys() AttributeError", lambda: entry(Entry({}, keys=AttributeError("keys"))), TypeError, {}),
    ("keys() raises", lambda: entry(Entry({}, keys=Boom("keys"))), Boom, {}),
    ("keys() not iterable", lambda: entry(Entry({}, keys=5)), TypeError, {}),
    ("keys() iterator not an iterator", lambda: entry(Entry({}, keys=NotAnIterator())), TypeError, {}),
    ("keys iteration raises", lambda: entry(Entry({"filename": "a"}, keys=keys_then_boom)), Boom, {}),
    ("unhashable key", lambda: entry(Entry({}, keys=[["filename"]])), TypeError, {}),
    ("hash raises", lambda: entry(Entry({}, keys=[BadHash()])), Boom, {}),
    ("repeated key", lambda: entry(Entry({"filename": "a"}, keys=["filename", "filename"])), TypeError, {}),
    ("1 and 1.0", lambda: entry(Entry({1: "a"}, keys=[1, 1.0])), TypeError, {}),
    ("item missing", lambda: entry(Entry({}, keys=["filename"])), KeyError, {}),
    ("item lookup raises", lambda: entry(Entry({"filename": "a"}, lookup=Boom("item"))), Boom, {}),
    ("dict key not text", lambda: entry({1: "a"}), TypeError, {}),
    ("mapping key not text", lambda: entry(Entry({1: "a"})), TypeError, {}),
    ("from_display rejects a value", lambda: entry({"filename": "a", "content": "!!"}), ValueError, {}),
    ("from_display rejects a keyword", lambda: entry({"filename": "a", "colour": "red"}), TypeError, {}),
    ("from_display misses a keyword", lambda: entry({}), TypeError, {}),
    ("type name unreadable", lambda: entry(Nameless()), Boom, {}),
    ("callee undescribable", lambda: entry(Entry({"a": 1}, keys=["a", "a"])), Boom, {"MailAttachment": replacement(Undescribable())}),
    ("while handling another", lambda: handling(lambda: entry(None)), TypeError, {}),
    ("no argument", lambda: entry(), TypeError, {}),
    ("too many arguments", lambda: entry({}, {}), TypeError, {}),
    ("unexpected keyword", lambda: entry({}, colour=1), TypeError, {}),
    ("argument twice", lambda: entry({}, attachment={}), TypeError, {}),
]

PAYLOAD_PATHS = [
    ("minimal", lambda: parse({"headers": {"date": DATE}}), None, {}),
    ("to and cc", lambda: parse(full_payload()), None, {}),
    ("bcc", lambda: parse(full_payload({"bcc": "Hidden <h@example.org>, k@example.org"})), None, {}),
    ("bcc of blanks", lambda: parse(full_payload({"bcc": " , "})), None, {}),
    ("html None", lambda: parse(full_payload(html=None)), None, {}),
    ("plain only", lambda: parse(full_payload(html=DROP)), None, {}),
    ("zone-less date", lambda: parse(full_payload({"date": "Thu, 17 Dec 2026 09:15:02"})), None, {}),
    ("date not a datetime", lambda: parse(full_payload()), None, {"parsedate_to_datetime": lambda text: Stamp()}),
    ("no attachments", lambda: parse(full_payload(attachments=DROP)), None, {}),
    ("mapping attachment", lambda: parse(full_payload(attachments=[Entry({"filename": "a", "url": "u"})])), None, {}),
    ("headers not text", lambda: parse(with_addresses(
        to=lambda: Splits([Piece("a@x"), Piece(""), Piece("  "), Piece(" b@x ")]),
        cc=lambda: Splits(lambda: iter([Piece(" c@x")])))), None, {}),
    ("header text of a str subclass", lambda: parse(full_payload({"to": Text("a@x, (b, c) <b@x>")})), None, {}),
    ("subclass hooks", lambda: Hooks.parse_payload(full_payload()), None, {}),
    ("dict subclass", lambda: parse(PayloadDict(full_payload())), None, {}),
    ("header no headers", lambda: parse({"attachments": []}), KeyError, {}),
    ("header not subscriptable", lambda: parse(None), TypeError, {}),
    ("attachments no pop", lambda: parse(NoPop()), AttributeError, {}),
    ("subject headers None", lambda: parse({"headers": None, "attachments": [1]}), AttributeError, {}),
    ("is_html no membership test", lambda: parse(NoContains(full_payload())), TypeError, {}),
    ("content get not callable", lambda: parse(NoGet(full_payload())), TypeError, {}),
    ("mail_from get raises", lambda: parse(full_payload() | {"headers": FailingHeaders(full_payload()["headers"])}), Boom, {}),
    ("mail_to to None", lambda: parse(full_payload({"to": None})), AttributeError, {}),
    ("mail_cc cc bytes", lambda: parse(full_payload({"cc": b"a@x"})), TypeError, {}),
    ("mail_bcc bcc a number", lambda: parse(full_payload({"bcc": 5})), AttributeError, {}),
    ("mail_cc split raises", lambda: parse(with_addresses(cc=lambda: Splits(Boom("split")))), Boom, {}),
    ("mail_cc pieces not iterable", lambda: parse(with_addresses(cc=lambda: Splits(5))), TypeError, {}),
    ("mail_cc pieces raise", lambda: parse(with_addresses(cc=lambda: Splits(pieces_raising))), Boom, {}),
    ("mail_cc truth raises", lambda: parse(with_addresses(cc=lambda: Splits([Piece("a", truth=Boom("bool"))]))), Boom, {}),
    ("mail_cc strip raises", lambda: parse(with_addresses(cc=lambda: Splits([Piece("a", stripped=Boom("strip"))]))), Boom, {}),
    ("mail_cc stripped truth raises", lambda: parse(with_addresses(cc=lambda: Splits([Piece("a", stripped=Piece(truth=Boom("truth of a stripped piece")))]))), Boom, {}),
    ("mail_date no date", lambda: parse(full_payload({"date": DROP})), KeyError, {}),
    # The date parser of some 3.11 releases raises TypeError here, of others ValueError.
    ("mail_date date None", lambda: parse(full_payload({"date": None})), (TypeError, ValueError), {}),
    ("mail_date date unreadable", lambda: parse(full_payload({"date": "someday"})), ValueError, {}),
    ("mail_date parser undefined", lambda: parse(full_payload()), NameError, {"parsedate_to_datetime": DROP}),
    ("mail_date no timestamp", lambda: parse(full_payload()), AttributeError, {"parsedate_to_datetime": lambda text: object()}),
    ("mail_date utcoffset raises", lambda: parse(full_payload()), Boom, {"parsedate_to_datetime": lambda text: BadOffset(2026, 12, 17)}),
    ("mail_date replace raises", lambda: parse(full_payload()), Boom, {"parsedate_to_datetime": lambda text: BadReplace(2026, 12, 17)}),
    ("mail_date timestamp raises", lambda: parse(full_payload()), Boom,
     {"parsedate_to_datetime": lambda text: BadTimestamp(2026, 12, 17, tzinfo=datetime.timezone.utc)}),
    ("converted_attachments attachments None", lambda: parse(full_payload(attachments=None)), TypeError, {}),
    ("converted_attachments attachments raise", lambda: parse(full_payload(attachments=entries_raising())), Boom, {}),
    ("converted_attachments entry not a mapping", lambda: parse(full_payload(attachments=[{"filename": "a", "url": "u"}, [1]])), TypeError, {}),
    ("converted_attachments entry rejected", lambda: parse(full_payload(attachments=[{"filename": "a"}])), ValueError, {}),
    ("converted_attachments parse_attachment raises", lambda: RaisingAttachment.parse_payload(full_payload()), Boom, {}),
    ("converted_attachments attachments not taken back", lambda: parse(UnrestorablePayload(full_payload(attachments=None))), TypeError, {}),
    ("text of every kind", lambda: parse(full_payload(extra=JSON_VALUES)), None, {}),
    ("text of a payload with a subclass", lambda: parse(full_payload(extra=[1, PayloadDict(a=[2])])), None, {}),
    ("text nested past the bound", lambda: parse(full_payload(extra=nested(100))), None, {}),
    ("text while json is changed", lambda: parse(full_payload()), None, {"json": replacement_json()}),
    ("raw_content int over the digit limit", lambda: parse(full_payload(extra=[1, 10**5000])), ValueError, {}),
    ("raw_content bytes", lambda: parse(full_payload(plain=b"hello")), TypeError, {}),
    ("raw_content circular", lambda: parse(circular()), ValueError, {}),
    ("raw_content nested too deep", lambda: parse(full_payload(plain=nested(3000))), RecursionError, {}),
    ("raw_content json undefined", lambda: parse(full_payload()), NameError, {"json": DROP}),
    ("raw_content no dumps", lambda: parse(full_payload()), AttributeError, {"json": object()}),
    ("mail_recipients get_sender_dict raises", lambda: RaisingSender.parse_payload(full_payload()), Boom, {}),
    ("mail_recipients no email", lambda: SenderWithoutEmail.parse_payload(full_payload()), KeyError, {}),
    ("mail_recipients not subscriptable", lambda: SenderNotSubscriptable.parse_payload(full_payload()), TypeError, {}),
    ("construction raises", lambda: RaisingInit.parse_payload(full_payload()), Boom, {}),
    ("validation validate rejects", lambda: parse(full_payload({"subject": 5})), ValueError, {}),
    ("validation no attachments to take back", lambda: parse(full_payload({"subject": 5}, attachments=DROP)), ValueError, {}),
    ("while handling another", lambda: handling(lambda: parse(full_payload(attachments=None))), TypeError, {}),
    ("no argument", lambda: parse(), TypeError, {}),
    ("too many arguments", lambda: parse({}, {}), TypeError, {}),
    ("unexpected keyword", lambda: parse(full_payload(), colour=1), TypeError, {}),
]


def _cases(paths):
    return pytest.mark.parametrize(
        "call, expected, names", [pytest.param(*rest, id=name) for name, *rest in paths]
    )


def failing_line(call):
    """The line of the parse_payload entry in the traceback of what `call` raises."""
    found = entries_of(raised_by(call))
    lines = [tb.tb_lineno for tb in found if tb.tb_frame.f_code.co_name == "parse_payload"]
    return lines[0] if lines else None


@_cases(ATTACHMENT_PATHS)
def test_parse_attachment(monkeypatch, call, expected, names):
    rebind(monkeypatch, pelorn.mail, names)
    assert_no_growth(expecting(call, expected))


@_cases(PAYLOAD_PATHS)
def test_parse_payload(request, monkeypatch, call, expected, names):
    rebind(monkeypatch, pelorn.mail, names)
    line = request.node.callspec.id.split()[0]
    if line.isdigit():
        # The case takes the path that it is named after.
        assert failing_line(call) == int(line)
    assert_no_growth(expecting(call, expected))


# ---------------------------------------------------------------- the import

# A failed import leaves nothing cached, so the child imports the module again
# and again; a successful one is cached by the import system, so the child
# calls the module's initialisation function itself, which registers the
# module as "mail".
IMPORT_CHILD = """
import builtins, importlib, json, sys, types

import leakcheck
importlib.import_module("pelorn")  # the package is imported already, as in a running program

{prelude}

def failing():
    try:
        importlib.import_module("pelorn.mail")
    except {expected} as error:
        assert "pelorn.mail" not in sys.modules, "the failed module stays registered"
    else:
        raise AssertionError("the import succeeded")

def succeeding():
    module = importlib.import_module("pelorn.mail")
    assert sys.modules.pop("pelorn.mail") is module and "PelornMail" in vars(module)

print(json.dumps(leakcheck.growth({attempt})))
"""

WITHOUT_MAIL_FIELD = kest_mail_source(("Mail", "MailAttachment"))

PREPARE = """
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return NAMESPACE() if name == "PelornMail" else {}

class Mail(metaclass=Meta):
    pass
""" + kest_mail_source(("MailAttachment", "MailField"))


def prepared(namespace):
    """A kest_mail whose metaclass prepares PelornMail's namespace with `namespace`."""
    return namespace + PREPARE


def guard_import(name):
    """A prelude that makes the module's own import of `name` fail."""
    return f"""
real_import = builtins.__import__
def guarded(name, globals=None, *args, **kwargs):
    if name == {name!r} and (globals or {{}}).get("__name__") == "pelorn.mail":
        raise ImportError("not today")
    return real_import(name, globals, *args, **kwargs)
builtins.__import__ = guarded
"""


# (id, kest_mail source or None for the stand-in, prelude, what the import raises (None: succeeds))
IMPORT_PATHS = [
    ("succeeds", None, "", None),
    ("succeeds, __mro_entries__", "from kest_mail_base import *\nclass Entries:\n    def __mro_entries__(self, bases):\n        return (RealMail,)\nRealMail = Mail\nMail = Entries()\n", "", None),
    ("succeeds, namespace entries", prepared("NAMESPACE = lambda: {'classmethod': staticmethod, 'dict': list}\n"), "", None),
    ("succeeds, namespace mapping", prepared("class NAMESPACE(dict):\n    pass\n"), "", None),
    ("succeeds, MailField a submodule", WITHOUT_MAIL_FIELD + "sys.modules['kest_mail.MailField'] = sys.modules['sys']\n", "", None),
    ("no MailField", WITHOUT_MAIL_FIELD, "", "ImportError"),
    ("no Mail", kest_mail_source(("MailAttachment", "MailField")), "", "ImportError"),
    ("kest_mail raises", "raise RuntimeError('broken')\n", "", "RuntimeError"),
    ("kest_mail no module", None, "sys.modules['kest_mail'] = object()", "ImportError"),
    ("kest_mail module without file", None, "sys.modules['kest_mail'] = types.ModuleType('kest_mail')\nsys.modules['kest_mail'].Mail = object", "ImportError"),
    ("json import fails", None, guard_import("json"), "ImportError"),
    ("email.utils import fails", None, guard_import("email.utils"), "ImportError"),
    ("no __import__", None, "del builtins.__import__", "ImportError"),
    ("Mail gone", WITHOUT_MAIL_FIELD + "def __getattr__(name):\n    vars(sys.modules['pelorn.mail']).pop('Mail', None)\n    return object\n", "", "NameError"),
    ("unregistered already", WITHOUT_MAIL_FIELD + "def __getattr__(name):\n    sys.modules.pop('pelorn.mail', None)\n    raise AttributeError(name)\n", "", "ImportError"),
    ("metaclass conflict", "class A(type): pass\nclass B(type): pass\nclass X(metaclass=A): pass\nclass Y(metaclass=B): pass\nclass Entries:\n    def __mro_entries__(self, bases):\n        return (X, Y)\nMail = Entries()\nMailAttachment = MailField = object\n", "", "TypeError"),
    ("__mro_entries__ raises", "class Entries:\n    def __mro_entries__(self, bases):\n        raise RuntimeError('entries')\nMail = Entries()\nMailAttachment = MailField = object\n", "", "RuntimeError"),
    ("__prepare__ not a mapping", prepared("NAMESPACE = list\n"), "", "TypeError"),
    ("__prepare__ not a mapping, metaclass nameless", "class MetaMeta(type):\n    @property\n    def __name__(cls):\n        raise AttributeError('__name__')\nclass Meta(type, metaclass=MetaMeta):\n    @classmethod\n    def __prepare__(mcls, name, bases):\n        return [] if name == 'PelornMail' else {}\nclass Mail(metaclass=Meta):\n    pass\nMailAttachment = MailField = object\n", "", "TypeError"),
    ("__prepare__ raises", prepared("def NAMESPACE():\n    raise RuntimeError('prepare')\n"), "", "RuntimeError"),
    ("__prepare__ not callable", "class Meta(type):\n    __prepare__ = 5\nMail = Meta('Mail', (), {})\nMailAttachment = MailField = object\n", "", "TypeError"),
    ("metaclass not callable", "class MetaMeta(type):\n    __call__ = None\nclass Meta(type, metaclass=MetaMeta):\n    pass\nMail = type.__call__(Meta, 'Mail', (), {})\nMailAttachment = MailField = object\n", "", "TypeError"),
    ("metaclass raises", "class Meta(type):\n    def __new__(mcls, name, bases, ns):\n        if name == 'PelornMail':\n            raise RuntimeError('metaclass')\n        return super().__new__(mcls, name, bases, ns)\nclass Mail(metaclass=Meta):\n    pass\nMailAttachment = MailField = object\n", "", "RuntimeError"),
    ("decorator raises", prepared("def raising(function):\n    raise RuntimeError('decorator')\nNAMESPACE = lambda: {'classmethod': raising}\n"), "", "RuntimeError"),
    ("namespace lookup raises", prepared("class NAMESPACE(dict):\n    def __getitem__(self, key):\n        raise RuntimeError(key)\n"), "", "RuntimeError"),
    ("annotation lookup raises", prepared("class NAMESPACE(dict):\n    def __getitem__(self, key):\n        if key == 'dict':\n            raise RuntimeError(key)\n        raise KeyError(key)\n"), "", "RuntimeError"),
    ("storing a method fails", prepared("class NAMESPACE(dict):\n    def __setitem__(self, key, value):\n        if key == 'parse_payload':\n            raise RuntimeError(key)\n        super().__setitem__(key, value)\n"), "", "RuntimeError"),
]


@pytest.mark.parametrize(
    "source, prelude, expected", [pytest.param(*rest, id=name) for name, *rest in IMPORT_PATHS]
)
def test_import(run_python, source, prelude, expected):
    packages = {}
    if source is not None:
        packages["kest_mail"] = source
        packages["kest_mail_base"] = kest_mail_source()
    code = IMPORT_CHILD.format(
        prelude=prelude,
        expected=expected or "BaseException",
        attempt="succeeding" if expected is None else "failing",
    )
    deltas = [tuple(delta) for delta in run_python(code, packages=packages).result]
    assert leakcheck.settled(deltas), f"(references, blocks) kept per round of {leakcheck.CALLS} imports: {deltas}"
