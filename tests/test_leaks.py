"""No path of the module keeps a reference or a memory block it should not.

Each path, success or failure, is warmed up and then run round after round;
the total reference count and the number of allocated memory blocks must stop
moving altogether (see support/leakcheck.py). A leak of one reference per call
grows the reference count by the number of calls in every round, so it cannot
pass; a leaked object grows the blocks too.
Needs a debug build of the interpreter (scripts/test-debug).
"""

import datetime
import importlib.util
import pathlib
import sys

import pytest

from pelorn.mail import PelornMail

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter"
)

SUPPORT = pathlib.Path(__file__).resolve().parent / "support"


def _load(name):
    spec = importlib.util.spec_from_file_location(f"_pelorn_support_{name}", SUPPORT / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


leakcheck = _load("leakcheck")

DATE = "Thu, 17 Dec 2026 09:15:02 +0100"


class Boom(Exception):
    """Raised by the hooks of the test's own objects."""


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

_DROP = object()
_ATTACHMENTS = object()


def payload(attachments=_ATTACHMENTS, *, headers=None, drop_headers=(), **keys):
    """A fresh payload, built anew for every call: `headers` changes header
    values, `keys` payload values (`_DROP` removes one, also `attachments`)."""
    header = {
        "subject": "Grüße aus Malmö",
        "from": '"Lindqvist, Åsa" <asa@example.org>',
        "to": '"Doe, John" <john@example.com>, Zoë <zoe@example.net>,, ',
        "cc": "Team (weekly, do not reply) <team@example.com>",
        "date": DATE,
    }
    header.update(headers or {})
    for key in drop_headers:
        del header[key]
    result = {"headers": header, "plain": "hello", "html": "<p>hello</p>"}
    if attachments is _ATTACHMENTS:
        attachments = [
            {"filename": "a.txt", "content_type": "text/plain", "content": "aGk="},
            {"filename": "b.pdf", "url": "https://files.example.org/b.pdf"},
        ]
    keys["attachments"] = attachments
    for key, value in keys.items():
        if value is _DROP:
            result.pop(key, None)
        else:
            result[key] = value
    return result


class Entry:
    """An attachment entry of the caller's own mapping type: keys() returns
    (or raises, or calls) `keys`; item lookup reads `items` or raises `lookup`."""

    def __init__(self, items, keys=None, lookup=None):
        self.items = dict(items)
        self._keys = keys
        self.lookup = lookup

    def keys(self):
        if self._keys is None:
            return list(self.items)
        if isinstance(self._keys, BaseException):
            raise self._keys
        return self._keys() if callable(self._keys) else self._keys

    def __getitem__(self, key):
        if self.lookup is not None:
            raise self.lookup
        return self.items[key]


class DictEntry(dict):
    pass


class KeysProperty:
    @property
    def keys(self):
        raise AttributeError("keys")


class NotAnIterator:
    def __iter__(self):
        return 5


class BadHash:
    def __hash__(self):
        raise Boom("hash")


def keys_raising():
    yield "filename"
    raise Boom("iteration")


class KeysStopping:
    """Keys whose iterator ends by raising StopIteration itself."""

    def __init__(self, *keys):
        self.keys = list(keys)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.keys:
            raise StopIteration("no more keys")
        return self.keys.pop(0)


class NamelessMeta(type):
    @property
    def __name__(cls):
        raise Boom("type name")


class NamelessMapping(metaclass=NamelessMeta):
    """Its type's name cannot be read, so the "must be a mapping" message fails."""


class Undescribable:
    """A callee whose description for the call messages cannot be formed."""

    def __getattr__(self, name):
        raise Boom(name)

    def __call__(self, **fields):
        return fields


def attachment_class(from_display):
    return type("ReplacementAttachment", (), {"from_display": from_display})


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


class Text(str):
    """Header text of a str subclass: read as text, its own methods unused."""

    def split(self, *args):
        raise Boom("split")


class Piece:
    """A piece of a non-text address header, with its own truth and strip."""

    def __init__(self, text, truth=None, stripped=None):
        self.text, self.truth, self.stripped = text, truth, stripped

    def __bool__(self):
        if self.truth is not None:
            raise self.truth
        return bool(self.text)

    def strip(self):
        if isinstance(self.stripped, BaseException):
            raise self.stripped
        return self.text.strip() if self.stripped is None else self.stripped


class TruthRaises:
    def __bool__(self):
        raise Boom("truth of a stripped piece")


class Addresses:
    """A header value that is not text: its split returns `pieces` (or raises,
    or calls it)."""

    def __init__(self, pieces):
        self.pieces = pieces

    def split(self, separator):
        if isinstance(self.pieces, BaseException):
            raise self.pieces
        return self.pieces() if callable(self.pieces) else self.pieces


def pieces_raising():
    yield Piece("a@example.org")
    raise Boom("pieces")


def with_addresses(**values):
    """A payload whose header hands out `values[key]()` for those keys."""
    result = payload()
    result["headers"] = HeaderDict(result["headers"], values)
    return result


class UnrestorablePayload(dict):
    """A payload that refuses to take its attachments back."""

    def __setitem__(self, key, value):
        raise Boom("setitem")


class NoPop:
    def __getitem__(self, key):
        return {"date": DATE}


class NoContains(dict):
    __contains__ = None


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


class Stamp:
    def timestamp(self):
        return 1.5


def entries_raising():
    yield {"filename": "a.txt", "content": "aGk="}
    raise Boom("attachments")


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def circular():
    result = payload()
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
    ("keys end in StopIteration", lambda: entry(Entry({"filename": "a", "content": "aGk="}, keys=lambda: KeysStopping("filename", "content"))), None, {}),
    ("any result", lambda: entry({}), None, {"MailAttachment": attachment_class(staticmethod(lambda **fields: None))}),
    ("MailAttachment undefined", lambda: entry({}), NameError, {"MailAttachment": _DROP}),
    ("no from_display", lambda: entry({}), AttributeError, {"MailAttachment": object()}),
    ("from_display not callable", lambda: entry({}), TypeError, {"MailAttachment": attachment_class(5)}),
    ("list", lambda: entry([("filename", "a")]), TypeError, {}),
    ("None", lambda: entry(None), TypeError, {}),
    ("keys lookup AttributeError", lambda: entry(KeysProperty()), TypeError, {}),
    ("keys() AttributeError", lambda: entry(Entry({}, keys=AttributeError("keys"))), TypeError, {}),
    ("keys() raises", lambda: entry(Entry({}, keys=Boom("keys"))), Boom, {}),
    ("keys() not iterable", lambda: entry(Entry({}, keys=5)), TypeError, {}),
    ("keys() iterator not an iterator", lambda: entry(Entry({}, keys=NotAnIterator())), TypeError, {}),
    ("keys iteration raises", lambda: entry(Entry({"filename": "a"}, keys=keys_raising)), Boom, {}),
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
    ("type name unreadable", lambda: entry(NamelessMapping()), Boom, {}),
    ("callee undescribable", lambda: entry(Entry({"a": 1}, keys=["a", "a"])), Boom, {"MailAttachment": attachment_class(Undescribable())}),
    ("while handling another", lambda: handling(lambda: entry(None)), TypeError, {}),
    ("no argument", lambda: entry(), TypeError, {}),
    ("too many arguments", lambda: entry({}, {}), TypeError, {}),
    ("unexpected keyword", lambda: entry({}, colour=1), TypeError, {}),
    ("argument twice", lambda: entry({}, attachment={}), TypeError, {}),
]

PAYLOAD_PATHS = [
    ("minimal", lambda: parse({"headers": {"date": DATE}}), None, {}),
    ("to and cc", lambda: parse(payload()), None, {}),
    ("bcc", lambda: parse(payload(headers={"bcc": "Hidden <h@example.org>, k@example.org"})), None, {}),
    ("bcc of blanks", lambda: parse(payload(headers={"bcc": " , "})), None, {}),
    ("html None", lambda: parse(payload(html=None)), None, {}),
    ("plain only", lambda: parse(payload(html=_DROP)), None, {}),
    ("zone-less date", lambda: parse(payload(headers={"date": "Thu, 17 Dec 2026 09:15:02"})), None, {}),
    ("date not a datetime", lambda: parse(payload()), None, {"parsedate_to_datetime": lambda text: Stamp()}),
    ("no attachments", lambda: parse(payload(_DROP)), None, {}),
    ("mapping attachment", lambda: parse(payload([Entry({"filename": "a", "url": "u"})])), None, {}),
    ("headers not text", lambda: parse(with_addresses(
        to=lambda: Addresses([Piece("a@x"), Piece(""), Piece("  "), Piece(" b@x ")]),
        cc=lambda: Addresses(lambda: iter([Piece(" c@x")])))), None, {}),
    ("header text of a str subclass", lambda: parse(payload(headers={"to": Text("a@x, (b, c) <b@x>")})), None, {}),
    ("subclass hooks", lambda: Hooks.parse_payload(payload()), None, {}),
    ("dict subclass", lambda: parse(PayloadDict(payload())), None, {}),
    ("16 no headers", lambda: parse({"attachments": []}), KeyError, {}),
    ("16 not subscriptable", lambda: parse(None), TypeError, {}),
    ("17 no pop", lambda: parse(NoPop()), AttributeError, {}),
    ("19 headers None", lambda: parse({"headers": None, "attachments": [1]}), AttributeError, {}),
    ("20 no membership test", lambda: parse(NoContains(payload())), TypeError, {}),
    ("21 get not callable", lambda: parse(NoGet(payload())), TypeError, {}),
    ("22 get raises", lambda: parse(payload() | {"headers": FailingHeaders(payload()["headers"])}), Boom, {}),
    ("23 to None", lambda: parse(payload(headers={"to": None})), AttributeError, {}),
    ("24 cc bytes", lambda: parse(payload(headers={"cc": b"a@x"})), TypeError, {}),
    ("25 bcc a number", lambda: parse(payload(headers={"bcc": 5})), AttributeError, {}),
    ("24 split raises", lambda: parse(with_addresses(cc=lambda: Addresses(Boom("split")))), Boom, {}),
    ("24 pieces not iterable", lambda: parse(with_addresses(cc=lambda: Addresses(5))), TypeError, {}),
    ("24 pieces raise", lambda: parse(with_addresses(cc=lambda: Addresses(pieces_raising))), Boom, {}),
    ("24 truth raises", lambda: parse(with_addresses(cc=lambda: Addresses([Piece("a", truth=Boom("bool"))]))), Boom, {}),
    ("24 strip raises", lambda: parse(with_addresses(cc=lambda: Addresses([Piece("a", stripped=Boom("strip"))]))), Boom, {}),
    ("24 stripped truth raises", lambda: parse(with_addresses(cc=lambda: Addresses([Piece("a", stripped=TruthRaises())]))), Boom, {}),
    ("26 no date", lambda: parse(payload(drop_headers=["date"])), KeyError, {}),
    # The date parser of some 3.11 releases raises TypeError here, of others ValueError.
    ("26 date None", lambda: parse(payload(headers={"date": None})), (TypeError, ValueError), {}),
    ("26 date unreadable", lambda: parse(payload(headers={"date": "someday"})), ValueError, {}),
    ("26 parser undefined", lambda: parse(payload()), NameError, {"parsedate_to_datetime": _DROP}),
    ("26 no timestamp", lambda: parse(payload()), AttributeError, {"parsedate_to_datetime": lambda text: object()}),
    ("26 utcoffset raises", lambda: parse(payload()), Boom, {"parsedate_to_datetime": lambda text: BadOffset(2026, 12, 17)}),
    ("26 replace raises", lambda: parse(payload()), Boom, {"parsedate_to_datetime": lambda text: BadReplace(2026, 12, 17)}),
    ("26 timestamp raises", lambda: parse(payload()), Boom,
     {"parsedate_to_datetime": lambda text: BadTimestamp(2026, 12, 17, tzinfo=datetime.timezone.utc)}),
    ("27 attachments None", lambda: parse(payload(None)), TypeError, {}),
    ("27 attachments raise", lambda: parse(payload(entries_raising())), Boom, {}),
    ("27 entry not a mapping", lambda: parse(payload([{"filename": "a", "url": "u"}, [1]])), TypeError, {}),
    ("27 entry rejected", lambda: parse(payload([{"filename": "a"}])), ValueError, {}),
    ("27 parse_attachment raises", lambda: RaisingAttachment.parse_payload(payload()), Boom, {}),
    ("27 attachments not taken back", lambda: parse(UnrestorablePayload(payload(None))), TypeError, {}),
    ("28 bytes", lambda: parse(payload(plain=b"hello")), TypeError, {}),
    ("28 circular", lambda: parse(circular()), ValueError, {}),
    ("28 nested too deep", lambda: parse(payload(plain=nested(3000))), RecursionError, {}),
    ("28 json undefined", lambda: parse(payload()), NameError, {"json": _DROP}),
    ("28 no dumps", lambda: parse(payload()), AttributeError, {"json": object()}),
    ("34 get_sender_dict raises", lambda: RaisingSender.parse_payload(payload()), Boom, {}),
    ("34 no email", lambda: SenderWithoutEmail.parse_payload(payload()), KeyError, {}),
    ("34 not subscriptable", lambda: SenderNotSubscriptable.parse_payload(payload()), TypeError, {}),
    ("35 construction raises", lambda: RaisingInit.parse_payload(payload()), Boom, {}),
    ("36 validate rejects", lambda: parse(payload(headers={"subject": 5})), ValueError, {}),
    ("36 no attachments to take back", lambda: parse(payload(_DROP, headers={"subject": 5})), ValueError, {}),
    ("while handling another", lambda: handling(lambda: parse(payload(None))), TypeError, {}),
    ("no argument", lambda: parse(), TypeError, {}),
    ("too many arguments", lambda: parse({}, {}), TypeError, {}),
    ("unexpected keyword", lambda: parse(payload(), colour=1), TypeError, {}),
]


def _cases(paths):
    return pytest.mark.parametrize(
        "call, expected, rebind", [pytest.param(*rest, id=name) for name, *rest in paths]
    )


def failing_line(call):
    """The line of the parse_payload entry in the traceback of what `call` raises."""
    try:
        call()
    except Exception as error:
        tb = error.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_name == "parse_payload":
                return tb.tb_lineno
            tb = tb.tb_next
    return None


def rebind_globals(monkeypatch, names):
    import pelorn.mail

    for name, value in names.items():
        if value is _DROP:
            monkeypatch.delattr(pelorn.mail, name)
        else:
            monkeypatch.setattr(pelorn.mail, name, value)


@_cases(ATTACHMENT_PATHS)
def test_parse_attachment(monkeypatch, call, expected, rebind):
    rebind_globals(monkeypatch, rebind)
    assert_no_growth(expecting(call, expected))


@_cases(PAYLOAD_PATHS)
def test_parse_payload(request, monkeypatch, call, expected, rebind):
    rebind_globals(monkeypatch, rebind)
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
import builtins, importlib, importlib.util, json, sys, types

spec = importlib.util.spec_from_file_location("leakcheck", {leakcheck!r})
leakcheck = importlib.util.module_from_spec(spec)
spec.loader.exec_module(leakcheck)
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

STANDARD = """
class Mail:
    pass

class MailAttachment:
    pass

class MailField:
    pass
"""

WITHOUT_MAIL_FIELD = """
import sys

class Mail:
    pass

class MailAttachment:
    pass
"""

PREPARE = """
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return NAMESPACE() if name == "PelornMail" else {}

class Mail(metaclass=Meta):
    pass

class MailAttachment:
    pass

class MailField:
    pass
"""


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
    ("no Mail", "class MailAttachment:\n    pass\nclass MailField:\n    pass\n", "", "ImportError"),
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
        packages["kest_mail_base"] = STANDARD
    code = IMPORT_CHILD.format(
        leakcheck=str(SUPPORT / "leakcheck.py"),
        prelude=prelude,
        expected=expected or "BaseException",
        attempt="succeeding" if expected is None else "failing",
    )
    deltas = [tuple(delta) for delta in run_python(code, packages=packages).result]
    assert leakcheck.settled(deltas), f"(references, blocks) kept per round of {leakcheck.CALLS} imports: {deltas}"
