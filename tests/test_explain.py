"""pelorn.explain: the failing step, the payload field it reads, and whose fault.

Every failure is produced by the installed module and explained from its
traceback alone. The same tables run on 3.11, whose loops have <listcomp>
entries of their own, and on 3.12 and later, where they have none.
"""

import dataclasses
import json
import pathlib
import re
import sys
import types

import pytest

import pelorn
import pelorn.mail
from pelorn import STEPS, exception_line
from pelorn._explainer import _CALLEES, LISTING
from pelorn._steps import LINES
from pelorn.mail import PelornMail

from versions import INLINED_COMPREHENSIONS, KWARGS_VALUE_ERRORS, not_a_mapping_pattern

ROOT = pathlib.Path(__file__).resolve().parent.parent
# On 3.11 the loop's own entry tells which item failed; later, only a frame
# of the callee that holds the item does.
LISTCOMP = not INLINED_COMPREHENSIONS

DATE = "Mon, 2 Mar 2026 10:00:00 +0000"
GOOD_ENTRY = {"filename": "first.txt", "url": "https://files.example.org/first.txt"}
DELETED = object()


NONE = object()


def payload(*, attachments=NONE, **headers):
    """A payload that translates, with these headers added or replaced."""
    made = {"headers": {"date": DATE, **headers}, "plain": "text"}
    if attachments is not NONE:
        made["attachments"] = attachments
    return made


def raising(error):
    def raise_it(*args, **kwargs):
        raise error
    return raise_it


CLASS_METHODS = {"parse_attachment", "get_sender_dict"}


def subclass(**methods):
    """A subclass of PelornMail with these methods (the hooks as class methods)."""
    return type("Custom", (PelornMail,), {
        name: classmethod(value) if name in CLASS_METHODS else value
        for name, value in methods.items()
    })


class Entry:
    """An attachment entry read through its own keys() and item lookup."""

    def __init__(self, items, keys=None):
        self._items = dict(items)
        self._keys = keys

    def keys(self):
        return self._keys() if self._keys else list(self._items)

    def __getitem__(self, key):
        return self._items[key]


def failing_iteration():
    yield "filename"
    raise ValueError("keys iteration failed")


class StrictDisplay:
    """A from_display that checks its keywords in its own code."""

    @classmethod
    def from_display(cls, **fields):
        unknown = sorted(set(fields) - {"filename", "url", "content"})
        if unknown:
            raise TypeError(f"from_display() got an unexpected keyword argument {unknown[0]!r}")
        return cls()


class FadingHeader(dict):
    """A header mapping whose get is gone after `uses` lookups."""

    def __init__(self, uses):
        super().__init__(date=DATE)
        self.uses = uses

    def __getattribute__(self, name):
        if name == "get":
            uses = object.__getattribute__(self, "uses")
            if uses == 0:
                raise AttributeError("'FadingHeader' object has no attribute 'get'")
            object.__setattr__(self, "uses", uses - 1)
        return super().__getattribute__(name)


class WithoutMembership:
    """A payload with item lookup and pop, but no `in`."""

    __iter__ = None

    def __getitem__(self, key):
        return {"date": DATE}

    def pop(self, key, default):
        return default


class WithoutGet(WithoutMembership):
    def __contains__(self, key):
        return False


def message_of(operation):
    """The message of the exception that `operation()` raises on this
    interpreter, as a pattern of that very text: the words of the
    interpreter's own errors change with the version."""
    try:
        operation()
    except Exception as error:
        return re.escape(str(error))
    raise AssertionError("the operation did not raise")


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def containing_itself():
    made = payload()
    made["self"] = made
    return made


@dataclasses.dataclass
class Case:
    call: object  # takes nothing, makes the failing call
    line: int
    field: object
    origin: str
    callee: object
    error: type
    message: str  # the exception's str(), a regular expression
    patch: dict = dataclasses.field(default_factory=dict)  # pelorn.mail globals


def case(id, call, line, field, origin, callee, error, message, patch=None):
    return pytest.param(Case(call, line, field, origin, callee, error, message, patch or {}), id=id)


# Attachment entries that parse_attachment rejects: (id, entry factory,
# origin, callee, exception, message, module globals, fails for any entry).
# From 3.15 on the interpreter's ** names no callee, and lets what keys() raises propagate.
MAPPING = not_a_mapping_pattern()
ENTRIES = [
    ("entry-a-list", lambda: ["filename", "a"], "payload", None, TypeError, MAPPING + "list", {}, False),
    ("entry-a-string", lambda: "a.txt", "payload", None, TypeError, MAPPING + "str", {}, False),
    ("entry-none", lambda: None, "payload", None, TypeError, MAPPING + "NoneType", {}, False),
    ("keys-raise-attribute-error", lambda: Entry({}, keys=raising(AttributeError("keys"))),
     "payload", None, *((AttributeError, "keys") if KWARGS_VALUE_ERRORS else (TypeError, MAPPING + "Entry")),
     {}, False),
    ("keys-raise", lambda: Entry({}, keys=raising(LookupError("keys failed"))),
     "payload", None, LookupError, "keys failed", {}, False),
    ("keys-not-iterable", lambda: Entry({}, keys=lambda: 3),
     "payload", None, TypeError, "'int' object is not iterable", {}, False),
    ("keys-iteration-raises", lambda: Entry({"filename": "a"}, keys=failing_iteration),
     "payload", None, ValueError, "keys iteration failed", {}, False),
    ("key-unhashable", lambda: Entry({}, keys=lambda: [["filename"]]),
     "payload", None, TypeError, message_of(lambda: ["filename"] in {}), {}, False),
    ("key-given-twice", lambda: Entry({"filename": "a"}, keys=lambda: ["filename", "filename"]),
     "payload", None, TypeError,
     r"\S*from_display\(\) got multiple values for keyword argument 'filename'", {}, False),
    ("item-lookup-fails", lambda: Entry({"filename": "a"}, keys=lambda: ["filename", "size"]),
     "payload", None, KeyError, "'size'", {}, False),
    ("key-not-text", lambda: {"filename": "a", 1: "b"},
     "payload", None, TypeError, "keywords must be strings", {}, False),
    ("key-not-text-of-a-mapping", lambda: Entry({"filename": "a", 1: "b"}),
     "payload", None, TypeError, "keywords must be strings", {}, False),
    ("keyword-not-accepted", lambda: {"filename": "a", "url": "u", "colour": "red"},
     "payload", None, TypeError,
     r"\S*from_display\(\) got an unexpected keyword argument 'colour'", {}, False),
    ("keyword-missing", lambda: {"url": "u"}, "payload", None, TypeError,
     r"\S*from_display\(\) missing 1 required keyword-only argument: 'filename'", {}, False),
    ("value-rejected", lambda: {"filename": "a", "content": "@@"}, "callee", "from_display",
     ValueError, "content of 'a' is not base64: .*", {}, False),
    ("neither-content-nor-url", lambda: {"filename": "a"}, "callee", "from_display",
     ValueError, "an attachment needs exactly one of content and url", {}, False),
    ("keyword-rejected-by-its-code", lambda: {"filename": "a", "colour": "red"},
     "callee", "from_display", TypeError,
     "from_display\\(\\) got an unexpected keyword argument 'colour'",
     {"MailAttachment": StrictDisplay}, False),
    ("from-display-not-callable", lambda: {"filename": "a"}, "callee", "from_display",
     TypeError, "'int' object is not callable",
     {"MailAttachment": type("NotCallable", (), {"from_display": 3})}, True),
    ("no-mail-attachment", lambda: {"filename": "a"}, "callee", "MailAttachment",
     NameError, "name 'MailAttachment' is not defined", {"MailAttachment": DELETED}, True),
    ("no-from-display", lambda: {"filename": "a"}, "callee", "MailAttachment",
     AttributeError, "type object 'Bare' has no attribute 'from_display'",
     {"MailAttachment": type("Bare", (), {})}, True),
]


def attachment_cases():
    for id, entry, origin, callee, error, message, patch, always in ENTRIES:
        yield case(f"11-{id}", lambda entry=entry: PelornMail.parse_attachment(entry()),
                   11, "attachment", origin, callee, error, message, patch)
        yield case(f"27-{id}",
                   lambda entry=entry: PelornMail.parse_payload(payload(attachments=[dict(GOOD_ENTRY), entry()])),
                   27, f"attachments[{0 if always else 1}]", origin, callee, error, message, patch)


def override_raising(cls, attachment):
    if attachment.get("filename") == "bad":
        raise RuntimeError("the store is down")
    return super(cls, cls).parse_attachment(attachment)


def override_copying(cls, attachment):
    # A copy: the module's entry no longer holds the payload's own entry.
    return PelornMail.parse_attachment.__func__(cls, dict(attachment))


def sender_failing_for(address, error):
    def get_sender_dict(cls, text):
        if text == address:
            raise error
        return {"email": text}
    return get_sender_dict


def sender_without_email_for(address):
    def get_sender_dict(cls, text):
        return {} if text == address else {"email": text}
    return get_sender_dict


def init_rejecting(self, **fields):
    raise ValueError("mail_date: before the epoch")


def init_without_recipients(self, **fields):
    if "mail_recipients" in fields:
        raise TypeError("Custom() got an unexpected keyword argument 'mail_recipients'")


def json_dumps_failing(*args, **kwargs):
    raise OSError("the encoder's cache is gone")


def date_parser_failing(text):
    raise ValueError(f"cannot read {text!r}")


TEXT_REQUIRED = r"a bytes-like object is required, not 'str'"

CASES = [
    # The rows of the README's table of bad inputs.
    case("16-not-subscriptable", lambda: PelornMail.parse_payload(None), 16, "headers", "payload", None,
         TypeError, "'NoneType' object is not subscriptable"),
    case("16-a-list", lambda: PelornMail.parse_payload([]), 16, "headers", "payload", None,
         TypeError, "list indices must be integers or slices, not str"),
    case("16-no-headers", lambda: PelornMail.parse_payload({"attachments": []}), 16, "headers", "payload", None,
         KeyError, "'headers'"),
    case("17-no-pop", lambda: PelornMail.parse_payload(types.MappingProxyType({"headers": {}})),
         17, "attachments", "payload", None, AttributeError, "'mappingproxy' object has no attribute 'pop'"),
    case("19-headers-none", lambda: PelornMail.parse_payload({"headers": None}),
         19, 'headers["subject"]', "payload", None, AttributeError, "'NoneType' object has no attribute 'get'"),
    *[case(f"{line}-{name}-not-text", lambda name=name, value=value: PelornMail.parse_payload(payload(**{name: value})),
           line, f'headers["{name}"]', "payload", None, AttributeError,
           f"'{type(value).__name__}' object has no attribute 'split'")
      for line, name, value in [(23, "to", None), (24, "cc", 5), (25, "bcc", None)]],
    *[case(f"{line}-{name}-bytes", lambda name=name: PelornMail.parse_payload(payload(**{name: b"a@example.com"})),
           line, f'headers["{name}"]', "payload", None, TypeError, TEXT_REQUIRED)
      for line, name in [(23, "to"), (24, "cc"), (25, "bcc")]],
    case("26-no-date", lambda: PelornMail.parse_payload({"headers": {}}), 26, 'headers["date"]', "payload", None,
         KeyError, "'date'"),
    *[case(f"26-date-{value!r}", lambda value=value: PelornMail.parse_payload(payload(date=value)),
           26, 'headers["date"]', "payload", None, ValueError, f'Invalid date value or format "{value}"')
      for value in ["soon", "", None]],
    case("27-attachments-null", lambda: PelornMail.parse_payload(payload(attachments=None)),
         27, "attachments", "payload", None, TypeError, "'NoneType' object is not iterable"),
    case("27-attachments-an-object", lambda: PelornMail.parse_payload(payload(attachments={"filename": "a"})),
         27, "attachments", "payload", None, TypeError, MAPPING + "str"),
    *attachment_cases(),
    case("28-bytes", lambda: PelornMail.parse_payload({**payload(), "raw": b"\0"}),
         28, "payload", "payload", None, TypeError, "Object of type bytes is not JSON serializable"),
    case("28-contains-itself", lambda: PelornMail.parse_payload(containing_itself()),
         28, "payload", "payload", None, ValueError, "Circular reference detected"),
    # From 3.14 on the message tells how much stack was in use, which depends
    # on where the limit is met: only that number is left open.
    case("28-too-deep", lambda: PelornMail.parse_payload({**payload(), "deep": nested(100_000)}),
         28, "payload", "payload", None, RecursionError,
         re.sub(r"\d+", r"\\d+", message_of(
             lambda: json.dumps({**payload(), "deep": nested(100_000)}, ensure_ascii=False)))),
    case("34-sender-fails",
         lambda: subclass(get_sender_dict=sender_failing_for("c@example.com", LookupError("no such user")))
         .parse_payload(payload(to="a@example.com", cc="c@example.com")),
         34, 'headers["cc"]', "callee", "get_sender_dict", LookupError, "no such user"),
    case("34-sender-fails-on-bcc",
         lambda: subclass(get_sender_dict=sender_failing_for("b@example.com", LookupError("no such user")))
         .parse_payload(payload(to="a@example.com", bcc="b@example.com")),
         34, 'headers["bcc"]', "callee", "get_sender_dict", LookupError, "no such user"),
    case("34-no-email-to-only",
         lambda: subclass(get_sender_dict=sender_without_email_for("a@example.com"))
         .parse_payload(payload(to="a@example.com")),
         34, 'headers["to"]', "result", "get_sender_dict", KeyError, "'email'"),
    # Only 3.11's loop entry shows which address the result without "email"
    # was for: no frame of get_sender_dict is left to hold it.
    case("34-no-email",
         lambda: subclass(get_sender_dict=sender_without_email_for("a@example.com"))
         .parse_payload(payload(to="a@example.com", cc="c@example.com")),
         34, 'headers["to"]' if LISTCOMP else 'headers["to"] or headers["cc"]',
         "result", "get_sender_dict", KeyError, "'email'"),
    case("35-keyword-rejected", lambda: subclass(__init__=init_without_recipients).parse_payload(payload()),
         35, None, "callee", "construction", TypeError,
         r"Custom\(\) got an unexpected keyword argument 'mail_recipients'"),
    # Rejected by the binding of the arguments: no frame of the class's code.
    case("35-keyword-not-accepted", lambda: subclass(__init__=lambda self, *, subject: None).parse_payload(payload()),
         35, None, "callee", "construction", TypeError, r".*\(\) got an unexpected keyword argument 'is_html'"),
    case("35-value-rejected", lambda: subclass(__init__=init_rejecting).parse_payload(payload()),
         35, None, "callee", "construction", ValueError, "mail_date: before the epoch"),
    *[case(f"36-{field}-not-text", lambda key=key: PelornMail.parse_payload(
              {**payload(), key: 7} if key == "plain" else payload(**{key: 7})),
           36, None, "callee", "validate", ValueError, f"{field}: expected str, got int")
      for field, key in [("subject", "subject"), ("mail_from", "from"), ("content", "plain")]],

    # Conditions that no JSON document makes: payloads and header mappings
    # without the methods the steps call, and replaced callees.
    *[case(f"{line}-header-without-get", lambda uses=uses: PelornMail.parse_payload({"headers": FadingHeader(uses)}),
           line, field, "payload", None, AttributeError, "'FadingHeader' object has no attribute 'get'")
      for uses, (line, field) in enumerate([
          (19, 'headers["subject"]'), (22, 'headers["from"]'),
          (23, 'headers["to"]'), (24, 'headers["cc"]'), (25, 'headers["bcc"]')])],
    case("20-without-membership", lambda: PelornMail.parse_payload(WithoutMembership()),
         20, "html", "payload", None, TypeError, message_of(lambda: "html" in WithoutMembership())),
    case("21-without-get", lambda: PelornMail.parse_payload(WithoutGet()),
         21, "plain", "payload", None, AttributeError, "'WithoutGet' object has no attribute 'get'"),
    case("26-parser-replaced", lambda: PelornMail.parse_payload(payload()),
         26, 'headers["date"]', "callee", "parsedate_to_datetime", ValueError, f"cannot read '{re.escape(DATE)}'",
         {"parsedate_to_datetime": date_parser_failing}),
    case("26-parser-replaced-no-date", lambda: PelornMail.parse_payload({"headers": {}}),
         26, 'headers["date"]', "payload", None, KeyError, "'date'",
         {"parsedate_to_datetime": date_parser_failing}),
    case("26-parser-replaced-by-a-builtin", lambda: PelornMail.parse_payload(payload()),
         26, 'headers["date"]', "callee", "parsedate_to_datetime", ValueError, "could not convert string to float: .*",
         {"parsedate_to_datetime": float}),
    case("27-override-raises",
         lambda: subclass(parse_attachment=override_raising)
         .parse_payload(payload(attachments=[dict(GOOD_ENTRY), {"filename": "bad"}])),
         27, "attachments[1]", "callee", "parse_attachment", RuntimeError, "the store is down"),
    case("27-override-delegates",
         lambda: subclass(parse_attachment=override_raising)
         .parse_payload(payload(attachments=[dict(GOOD_ENTRY), {"filename": "a"}])),
         27, "attachments[1]", "callee", "from_display", ValueError,
         "an attachment needs exactly one of content and url"),
    case("27-override-passes-a-copy",
         lambda: subclass(parse_attachment=override_copying)
         .parse_payload(payload(attachments=[dict(GOOD_ENTRY), {"filename": "a", "colour": "red"}])),
         27, "attachments[1]", "payload", None, TypeError,
         r"\S*from_display\(\) got an unexpected keyword argument 'colour'"),
    case("28-json-replaced", lambda: PelornMail.parse_payload(payload()),
         28, "payload", "callee", "json.dumps", OSError, "the encoder's cache is gone",
         {"json": types.SimpleNamespace(dumps=json_dumps_failing)}),
]


@pytest.mark.parametrize("case", CASES)
def test_a_failure_is_explained(case, monkeypatch):
    for name, value in case.patch.items():
        if value is DELETED:
            monkeypatch.delattr(pelorn.mail, name)
        else:
            monkeypatch.setattr(pelorn.mail, name, value)
    with pytest.raises(case.error) as caught:
        case.call()
    assert re.fullmatch(case.message, str(caught.value)), str(caught.value)
    failure = pelorn.explain(caught.value)
    assert failure is not None
    assert (failure.line, failure.field, failure.origin, failure.callee) == (
        case.line, case.field, case.origin, case.callee)
    assert failure.step == STEPS[case.line].does
    assert failure.error is caught.value
    assert str(failure).startswith(f"line {case.line}, {failure.step}")
    assert str(failure).endswith(": " + exception_line(caught.value))


@pytest.mark.parametrize(
    "call, text",
    [
        pytest.param(
            lambda: PelornMail.parse_payload({"headers": {"date": "soon"}}),
            'line 26, the Date header as a timestamp, headers["date"]: '
            'ValueError: Invalid date value or format "soon"',
            id="payload",
        ),
        pytest.param(
            lambda: PelornMail.parse_payload(payload(attachments=[dict(GOOD_ENTRY), {"filename": "a"}])),
            "line 27, converting the attachment entries, attachments[1], raised by from_display: "
            "ValueError: an attachment needs exactly one of content and url",
            id="callee",
        ),
        pytest.param(
            lambda: PelornMail.parse_payload(payload(subject=["Re:", "hello"])),
            "line 36, validating the mail, raised by validate: ValueError: subject: expected str, got list",
            id="no-field",
        ),
        pytest.param(
            lambda: PelornMail.parse_payload(payload(date="last\nTuesday")),
            'line 26, the Date header as a timestamp, headers["date"]: '
            'ValueError: Invalid date value or format "last\\nTuesday"',
            id="one-line",
        ),
    ],
)
def test_the_explanation_reads_as_one_line(call, text):
    with pytest.raises(Exception) as caught:
        call()
    assert str(pelorn.explain(caught.value)) == text


def test_a_failure_is_frozen():
    with pytest.raises(KeyError) as caught:
        PelornMail.parse_payload({})
    failure = pelorn.explain(caught.value)
    assert isinstance(failure, pelorn.Failure)
    with pytest.raises(dataclasses.FrozenInstanceError):
        failure.line = 17


def test_every_callee_of_a_step_is_in_the_explainer_s_table():
    """A step whose callee the table lacks would never be explained."""
    assert {step.callee for step in STEPS.values()} - {None} <= set(_CALLEES)


def test_the_same_entry_twice_is_found_by_the_loop_or_not_at_all():
    """An entry that stands twice in the list cannot be told apart by its
    identity: only 3.11's loop entry says which of the two failed."""
    bad = {"filename": "a"}
    with pytest.raises(ValueError) as caught:
        PelornMail.parse_payload(payload(attachments=[bad, bad]))
    assert pelorn.explain(caught.value).field == ("attachments[0]" if LISTCOMP else "attachments")


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: ValueError("raised by hand"), id="no-traceback"),
        pytest.param(lambda: raised(lambda: {}["headers"]), id="raised-elsewhere"),
        pytest.param(lambda: raised(rewrapped), id="a-new-exception-from-the-module-s"),
    ],
)
def test_an_exception_not_from_the_module_is_not_explained(make):
    assert pelorn.explain(make()) is None


def raised(call):
    try:
        call()
    except Exception as error:
        return error
    raise AssertionError("did not raise")


def rewrapped():
    try:
        PelornMail.parse_payload({})
    except KeyError as error:
        raise RuntimeError("the worker gave up") from error


def test_the_listing_is_the_file_that_the_entries_name():
    assert LISTING == PelornMail.parse_payload.__func__.__code__.co_filename
    assert LISTING == PelornMail.parse_attachment.__func__.__code__.co_filename


def test_the_step_table_has_the_lines_of_the_module():
    """Every line that a traceback entry of the two methods can report has a
    step, and no other: the listing's lines of the module past the
    definition of parse_attachment, without parse_payload's decorator and
    definition."""
    constants = {name: line.line for name, line in LINES.items()}
    definitions = {constants["parse_payload_decorator"], constants["parse_payload_def"]}
    reported = {line for line in constants.values() if line > constants["parse_attachment_def"]} - definitions
    assert set(STEPS) == reported


@pytest.mark.parametrize("step", STEPS.values(), ids=lambda step: str(step.line))
def test_each_step_stands_on_its_line_of_the_listing(step):
    text = (ROOT / "src" / "pelorn" / "_source" / "mail.py").read_text(encoding="utf-8").splitlines()[step.line - 1]
    assert step.code in text, (step.line, text)
    # The field is what the line reads, as a user writes it.
    key = re.fullmatch(r'headers\["(\w+)"\]', step.field or "")
    if key and step.line != 34:
        assert f'header.get("{key[1]}"' in text or f'header["{key[1]}"]' in text
    elif step.field in ("html", "plain", "attachments", "headers"):
        assert f'"{step.field}"' in text


def test_explain_imports_neither_the_extension_nor_the_base_library(run_python):
    """A receiver that only explains can import pelorn where kest_mail fails."""
    completed = run_python(
        """
        import json, sys
        import pelorn
        print(json.dumps([pelorn.explain(ValueError("by hand")) is None,
                          "pelorn.mail" in sys.modules, "kest_mail" in sys.modules]))
        """,
        packages={"kest_mail": "raise ImportError('not here')"},
    )
    assert completed.result == [True, False, False]


# ---------------------------------------------------------------- hostile objects


class ClassRaises:
    """An object whose __class__ raises: isinstance() would run it."""

    @property
    def __class__(self):
        raise RuntimeError("no class to tell")


class HostileAttachments(ClassRaises):
    def __iter__(self):
        return iter([{"filename": "a"}])


class FalsyRaises:
    """A callable whose truth value raises."""

    def __bool__(self):
        raise RuntimeError("no truth")

    def __call__(self, *args):
        raise ValueError("override failed")


class HostileParser(ClassRaises):
    def __call__(self, text):
        raise ValueError("parser failed")


class GetRaises(dict):
    def get(self, *args):
        raise RuntimeError("no get")


class ComparesBadly(str):
    def __eq__(self, other):
        raise RuntimeError("cannot compare")

    __hash__ = str.__hash__


ModuleComparesBadly = type("ModuleComparesBadly", (ValueError,), {})
ModuleComparesBadly.__module__ = ComparesBadly("hostile")


class StrExits(ValueError):
    def __str__(self):
        raise SystemExit("no text")


def listing_frame_raising(filename, content):
    """An exception from a parse_payload of `filename` at line 34, whose
    frame holds `content` (a traceback that the module did not make)."""
    namespace = {}
    source = "def parse_payload(cls, content, total_recipients):\n" + "\n" * 32 + "    raise ValueError('recipient')\n"
    exec(compile(source, str(filename), "exec"), namespace)
    return raised(lambda: namespace["parse_payload"](PelornMail, content, ["a@example.com"]))


def parser_raising(error):
    def parse(text):
        raise error
    return parse


@pytest.mark.parametrize(
    "make, line, text",
    [
        pytest.param(lambda: raised(lambda: PelornMail.parse_payload(payload(attachments=HostileAttachments()))),
                     27, "line 27, converting the attachment entries, attachments, raised by from_display: "
                     "ValueError: an attachment needs exactly one of content and url", id="attachments-class-raises"),
        pytest.param(lambda: raised(lambda: subclass(parse_attachment=FalsyRaises()).parse_payload(
                         payload(attachments=[dict(GOOD_ENTRY)]))),
                     27, None, id="override-truth-raises"),
        pytest.param(lambda: raised(lambda: PelornMail.parse_payload(payload(to="a@example.com"))),
                     26, None, id="date-parser-class-raises"),
        pytest.param(lambda: listing_frame_raising(LISTING, GetRaises(mail_bcc=[], mail_to=["a"], mail_cc=["b"])),
                     34, None, id="content-get-raises"),
        pytest.param(lambda: raised(lambda: PelornMail.parse_payload(payload())), 26,
                     'line 26, the Date header as a timestamp, headers["date"], raised by parsedate_to_datetime: '
                     "ModuleComparesBadly: bad", id="exception-module-compares-badly"),
        pytest.param(lambda: raised(lambda: PelornMail.parse_payload(payload())), 26,
                     'line 26, the Date header as a timestamp, headers["date"], raised by parsedate_to_datetime: '
                     f"{StrExits.__module__}.StrExits: <exception str() failed>", id="exception-str-exits"),
    ],
)
def test_hostile_objects_are_explained(make, line, text, monkeypatch, request):
    """explain() and str(failure) return, whatever the objects that they read do."""
    parsers = {
        "date-parser-class-raises": HostileParser(),
        "exception-module-compares-badly": parser_raising(ModuleComparesBadly("bad")),
        "exception-str-exits": parser_raising(StrExits()),
    }
    if request.node.callspec.id in parsers:
        monkeypatch.setattr(pelorn.mail, "parsedate_to_datetime", parsers[request.node.callspec.id])
    failure = pelorn.explain(make())
    assert failure is not None and failure.line == line
    shown = str(failure)
    assert shown.startswith(f"line {line}, ")
    if text is not None:
        assert shown == text


def test_the_listing_is_known_by_its_content_wherever_it_is(tmp_path):
    content = {"mail_bcc": [], "mail_to": ["a"], "mail_cc": []}
    elsewhere = tmp_path / "mail.py"
    elsewhere.write_bytes(pathlib.Path(LISTING).read_bytes())
    failure = pelorn.explain(listing_frame_raising(elsewhere, content))
    assert (failure.line, failure.field) == (34, 'headers["to"]')
    other = tmp_path / "other.py"
    other.write_text("# not the listing\n")
    assert pelorn.explain(listing_frame_raising(other, content)) is None



def sender_directory_down(cls, address):
    raise LookupError("the directory is down")


@pytest.mark.parametrize(
    "call, patch, invalid",
    [
        pytest.param(lambda: PelornMail.parse_payload({}), {}, True, id="payload"),
        pytest.param(lambda: PelornMail.parse_payload(payload(attachments=[{"filename": "a"}])), {}, True,
                     id="from-display-rejects-a-value"),
        pytest.param(lambda: PelornMail.parse_payload(payload(subject=["Re:", "hi"])), {}, True,
                     id="validate-rejects-a-value"),
        pytest.param(lambda: subclass(get_sender_dict=sender_directory_down).parse_payload(payload(to="a@example.com")),
                     {}, False, id="callee-fails-otherwise"),
        pytest.param(lambda: PelornMail.parse_payload(payload(attachments=[dict(GOOD_ENTRY)])),
                     {"MailAttachment": DELETED}, False, id="base-library-lacks-a-name"),
        pytest.param(lambda: PelornMail.parse_payload(payload()),
                     {"json": types.SimpleNamespace(dumps=raising(OSError("disk gone")))}, False,
                     id="replaced-callee-os-error"),
    ],
)
def test_invalid_tells_a_payload_that_can_never_translate(call, patch, invalid, monkeypatch):
    for name, value in patch.items():
        if value is DELETED:
            monkeypatch.delattr(pelorn.mail, name)
        else:
            monkeypatch.setattr(pelorn.mail, name, value)
    failure = pelorn.explain(raised(call))
    assert failure is not None and failure.invalid is invalid


def strict_sender(base):
    class Custom(base):
        @classmethod
        def get_sender_dict(cls, address):
            return super().get_sender_dict(address, strict=True)  # a keyword the base does not take
    return Custom


def sender_giving(result):
    return lambda base: subclass_of(base, get_sender_dict=classmethod(lambda cls, address: result))


def subclass_of(base, **members):
    return type("Custom", (base,), members)


def own_validate(self):
    raise ValueError("the subject is too long for our archive")


def own_attachment(cls, attachment):
    raise ValueError("our store takes no URLs")


def delegating_attachment(cls, attachment):
    return super(cls, cls).parse_attachment(attachment)


def json_dumps_rejecting(*args, **kwargs):
    raise TypeError("our encoder takes no payload")


TO = {"to": "a@example.com"}

# (id, class from the PelornMail of mail, payload, globals of mail
# replaced, exception, invalid, text the failure shows).
VERDICTS = [
    ("no-headers", lambda base: base, {}, {}, KeyError, True, None),
    ("date-unparseable", lambda base: base, payload(date="soon"), {}, ValueError, True, None),
    ("not-base64", lambda base: base, payload(attachments=[{"filename": "a", "content": "@@"}]), {},
     ValueError, True, "raised by from_display"),
    ("neither-content-nor-url", lambda base: base, payload(attachments=[{"filename": "a"}]), {},
     ValueError, True, "raised by from_display"),
    ("entry-with-an-unknown-key", lambda base: base, payload(attachments=[{"filename": "a", "colour": "red"}]),
     {}, TypeError, True, None),
    ("validate-rejects", lambda base: base, payload(subject=7), {}, ValueError, True, "raised by validate"),
    ("override-delegates-to-the-library",
     lambda base: subclass_of(base, parse_attachment=classmethod(delegating_attachment)),
     payload(attachments=[{"filename": "a"}]), {}, ValueError, True, "raised by from_display"),
    ("override-passes-a-wrong-keyword", strict_sender, payload(**TO), {}, TypeError, False,
     "raised by get_sender_dict"),
    ("sender-gives-none", sender_giving(None), payload(**TO), {}, TypeError, False,
     "the result of get_sender_dict('a@example.com') cannot be subscripted with 'email'"),
    ("sender-gives-text", sender_giving("a@example.com"), payload(**TO), {}, TypeError, False,
     "the result of get_sender_dict('a@example.com') cannot be subscripted with 'email'"),
    ("sender-gives-no-email", sender_giving({}), payload(**TO), {}, KeyError, False,
     "the result of get_sender_dict('a@example.com') cannot be subscripted with 'email'"),
    ("directory-down", lambda base: subclass_of(base, get_sender_dict=classmethod(sender_directory_down)),
     payload(**TO), {}, LookupError, False, "raised by get_sender_dict"),
    ("own-validate", lambda base: subclass_of(base, validate=own_validate), payload(), {}, ValueError, False,
     "raised by validate"),
    ("own-construction", lambda base: subclass_of(base, __init__=init_rejecting), payload(), {}, ValueError,
     False, "raised by construction"),
    ("own-attachment-code", lambda base: subclass_of(base, parse_attachment=classmethod(own_attachment)),
     payload(attachments=[dict(GOOD_ENTRY)]), {}, ValueError, False, "raised by parse_attachment"),
    ("own-constructor-not-called-right", lambda base: subclass_of(base, __init__=lambda self, *, subject: None),
     payload(), {}, TypeError, False, "raised by construction"),
    ("date-parser-replaced", lambda base: base, payload(), {"parsedate_to_datetime": date_parser_failing},
     ValueError, False, "raised by parsedate_to_datetime"),
    ("json-replaced", lambda base: base, payload(), {"json": types.SimpleNamespace(dumps=json_dumps_rejecting)},
     TypeError, False, "raised by json.dumps"),
    ("from-display-not-callable", lambda base: base, payload(attachments=[dict(GOOD_ENTRY)]),
     {"MailAttachment": type("NotCallable", (), {"from_display": 3})}, TypeError, False, None),
]


@pytest.mark.listing_too
@pytest.mark.parametrize("make, body, patch, error, invalid, shown",
                         [pytest.param(*row[1:], id=row[0]) for row in VERDICTS])
def test_the_verdict_goes_by_where_the_fault_lies(mail, make, body, patch, error, invalid, shown,
                                                  monkeypatch):
    """invalid only for the payload's data as a library reads it; never for
    the caller's own code, the step's operation on a result, or what cannot
    be placed: the module and the listing alike."""
    for name, value in patch.items():
        monkeypatch.setattr(mail, name, value)
    with pytest.raises(error) as caught:
        make(mail.PelornMail).parse_payload(json.loads(json.dumps(body)))
    failure = pelorn.explain(caught.value)
    assert failure is not None
    assert failure.invalid is invalid, str(failure)
    if shown is not None:
        assert shown in str(failure)
    if shown is not None and "result of" in shown:
        assert "raised by" not in str(failure)
