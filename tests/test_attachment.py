"""PelornMail.parse_attachment and the keyword expansion call behind it.

parse_attachment does what `MailAttachment.from_display(**attachment)` does
in Python, at line 11 of the Python that the module stands for, so most
checks compare with the interpreter doing the same thing.
"""

import builtins
import collections
import functools
import pathlib
import sysconfig

import pytest

from fakes import (
    BadHash,
    Boom,
    Entry,
    KeysProperty,
    KeysRaisesSubclass,
    Nameless,
    NoKeys,
    NotAnIterator,
    ReadOnly,
    StopsExplicitly,
    Undescribable,
    keys_then_boom,
    replacement,
)
from tracebacks import MODULE_FILE, entries_of, raised_by
from versions import KWARGS_VALUE_ERRORS, kwargs_type_name, not_a_mapping

LINE = 11
FIRST_LINE = 9  # the decorator's, where Python's code of the method starts


def function_str(callee):
    """How the interpreter describes a callee in its call errors."""
    try:
        qualname = callee.__qualname__
    except AttributeError:
        return str(callee)
    module = getattr(callee, "__module__", None)
    if module is None or module == "builtins":
        return f"{qualname}()"
    return f"{module}.{qualname}()"


def twin(f, m):
    """The interpreter's own keyword expansion call."""
    return f(**m)


def entries_after_parse_attachment(error, cls, attachment):
    """Checks the parse_attachment traceback entry of `error`; returns the code
    names of the entries after it (the callees that raised), outermost first."""
    found = entries_of(error)
    names = [tb.tb_frame.f_code.co_name for tb in found]
    assert names.count("parse_attachment") == 1, names
    index = names.index("parse_attachment")
    entry = found[index]
    code = entry.tb_frame.f_code
    assert entry.tb_lineno == LINE
    assert (code.co_name, code.co_filename, code.co_firstlineno) == (
        "parse_attachment",
        MODULE_FILE,
        FIRST_LINE,
    )
    frame_locals = entry.tb_frame.f_locals
    assert sorted(frame_locals) == ["attachment", "cls"]
    assert frame_locals["cls"] is cls
    assert frame_locals["attachment"] is attachment
    return names[index + 1 :]


# ---------------------------------------------------------------- mappings


class ReversedKeys(dict):
    """A dict whose keys() runs backwards: its own keys() must decide the order."""

    def keys(self):
        return list(reversed(list(super().keys())))


class Wrapped(dict):
    """A dict whose item lookup wraps every value."""

    def __getitem__(self, key):
        return ("wrapped", super().__getitem__(key))


class Bare:
    """Only keys() and item lookup, nothing else of a mapping."""

    def __init__(self, items):
        self._items = dict(items)

    def keys(self):
        return list(self._items)

    def __getitem__(self, key):
        return self._items[key]


class BadStr:
    """Hashable and equal to itself, but cannot be rendered."""

    def __str__(self):
        raise Boom("str broke")


class RenamedMeta(type):
    @property
    def __name__(cls):
        return "Renamed"


class Renamed(metaclass=RenamedMeta):
    """Its type's __name__ differs from the type's own name."""


class CLookup:
    """keys() names a key that its item lookup, a dict's own, lacks."""

    def keys(self):
        return ["filename"]

    __getitem__ = {}.__getitem__


ITEMS = [("filename", "report.pdf"), ("size", 3), ("url", "https://files.example/1")]


def moved_to_end():
    entry = collections.OrderedDict(ITEMS)
    entry.move_to_end("filename")  # the dict's storage order stays as inserted
    return entry


# ---------------------------------------------------------------- fixtures


@pytest.fixture
def recorder(mail, monkeypatch):
    """A MailAttachment replacement that records the calls of its from_display."""

    class Recorder:
        calls = []
        result = object()

        @classmethod
        def from_display(cls, *args, **kwargs):
            cls.calls.append((args, list(kwargs.items())))
            return cls.result

    monkeypatch.setattr(mail, "MailAttachment", Recorder)
    return Recorder


# ---------------------------------------------------------------- success


@pytest.mark.parametrize(
    "make_entry, expected",
    [
        pytest.param(lambda: dict(ITEMS), ITEMS, id="dict"),
        pytest.param(lambda: type("Sub", (dict,), {})(ITEMS), ITEMS, id="dict-subclass"),
        pytest.param(lambda: ReversedKeys(ITEMS), ITEMS[::-1], id="dict-subclass-keys"),
        pytest.param(
            lambda: Wrapped(ITEMS),
            [(key, ("wrapped", value)) for key, value in ITEMS],
            id="dict-subclass-getitem",
        ),
        pytest.param(moved_to_end, ITEMS[1:] + ITEMS[:1], id="OrderedDict"),
        pytest.param(lambda: ReadOnly(ITEMS), ITEMS, id="abc-Mapping"),
        pytest.param(lambda: Bare(ITEMS), ITEMS, id="bare-keys-getitem"),
        pytest.param(
            lambda: Entry(ITEMS, keys=StopsExplicitly(["url", "size"])),
            [ITEMS[2], ITEMS[1]],
            id="explicit-StopIteration",
        ),
        pytest.param(dict, [], id="empty-dict"),
        pytest.param(lambda: Entry(keys=[]), [], id="empty-mapping"),
    ],
)
def test_entry_items_become_the_keywords(PelornMail, recorder, make_entry, expected):
    entry = make_entry()
    assert PelornMail.parse_attachment(entry) is recorder.result
    assert recorder.calls == [((), expected)]


def test_item_lookup_runs_once_per_key_in_keys_order(PelornMail, recorder):
    entry = Entry(ITEMS, keys=["url", "filename"], record=True)
    PelornMail.parse_attachment(entry)
    assert entry.lookups == ["url", "filename"]
    assert recorder.calls == [((), [("url", ITEMS[2][1]), ("filename", ITEMS[0][1])])]


def test_result_is_returned_as_it_is(PelornMail, recorder):
    recorder.result = None
    assert PelornMail.parse_attachment(attachment=dict(ITEMS)) is None
    assert recorder.calls == [((), ITEMS)]


def test_stand_in_attachment(mail, PelornMail):
    attachment = PelornMail.parse_attachment({"filename": "a.txt", "content": "aGk=", "size": 2})
    assert type(attachment) is mail.MailAttachment
    assert (attachment.filename, attachment.data, attachment.size) == ("a.txt", b"hi", 2)


@pytest.mark.parametrize("wrap", [lambda f: f, functools.partial], ids=["function", "partial"])
def test_the_callee_gets_a_new_dict(mail, PelornMail, monkeypatch, wrap):
    # get_kwargs is a C function that returns the keyword dictionary it was
    # called with, so the object that reaches the callee can be seen. As
    # with Python's **, it is never the caller's entry, which the callee
    # could keep; a partial has a call slot of its own and gets none either.
    testcapi = pytest.importorskip("_testcapi", exc_type=ImportError)
    monkeypatch.setattr(mail, "MailAttachment", replacement(wrap(testcapi.get_kwargs)))
    for entry in (dict(ITEMS), moved_to_end()):
        keywords = PelornMail.parse_attachment(entry)
        assert type(keywords) is dict and keywords is not entry
        assert list(keywords.items()) == list(entry.items())


def test_a_finalizer_that_changes_the_entry_during_the_call(run_python):
    # With a collection at every allocation, a finalizer grows and shrinks
    # the entry by 3,000 keys while its keywords are being passed on; some
    # rounds put a collection into the call machinery's own allocation, after
    # it has sized the keywords. The callee must get the keywords of one
    # state of the entry (of a private copy, as Python's ** gives it), and
    # the process must survive (it crashed when the entry itself was lent).
    completed = run_python(
        """
        import gc, json
        import pelorn.mail
        from pelorn.mail import PelornMail

        class Counting:
            @classmethod
            def from_display(cls, **keywords):
                return len(keywords)

        pelorn.mail.MailAttachment = Counting
        entry = {f"k{i}": i for i in range(42)}
        finalized = []

        class Churn:
            def __init__(self):
                self.cycle = self

            def __del__(self):
                finalized.append(len(entry))
                Churn()
                if len(entry) == 42:
                    entry.update((f"g{i}", i) for i in range(3000))
                else:
                    for i in range(3000):
                        del entry[f"g{i}"]

        class Allocated:
            pass

        kept, seen = [], set()
        Churn()
        gc.set_threshold(1)
        for round in range(600):
            kept.extend(Allocated() for _ in range(round % 3))
            seen.add(PelornMail.parse_attachment(entry))
        gc.set_threshold(700)
        print(json.dumps([sorted(seen), len(finalized)]))
        """
    )
    seen, finalized = completed.result
    assert set(seen) <= {42, 3042}
    # A free-threaded build's collector does not run at every allocation
    # (the stress tests of test_free_threading.py cover it there).
    assert finalized > 100 or sysconfig.get_config_var("Py_GIL_DISABLED")


@pytest.mark.parametrize(
    "make_entry",
    [
        pytest.param(lambda: dict(ITEMS), id="dict"),
        pytest.param(lambda: {"filename": "a.txt", "bogus": 1}, id="dict-rejected"),
        pytest.param(lambda: {1: 2, "filename": "a.txt"}, id="dict-non-string-key"),
        pytest.param(moved_to_end, id="OrderedDict"),
        pytest.param(
            lambda: collections.OrderedDict(filename="a.txt", content="!!"), id="OrderedDict-rejected"
        ),
    ],
)
def test_entry_is_left_unchanged(PelornMail, make_entry):
    entry = make_entry()
    before = list(entry.items())
    try:
        PelornMail.parse_attachment(entry)
    except (TypeError, ValueError):
        pass
    assert list(entry.items()) == before


# ---------------------------------------------------------------- failures


def entry_not_a_mapping(cls):
    """The "must be a mapping" message for an entry of type `cls`. Where
    KWARGS_VALUE_ERRORS holds, the interpreter's ** names no callee, takes
    only what has no keys for no mapping, and lets what keys() raises
    propagate."""
    return lambda ma: not_a_mapping(kwargs_type_name(cls), lambda: function_str(ma.from_display))


def until_value_errors(before, since):
    """The row's exception, message and callee entries before
    KWARGS_VALUE_ERRORS and since."""
    return since if KWARGS_VALUE_ERRORS else before


def repeated(key):
    return lambda ma: (
        f"{function_str(ma.from_display)} got multiple values for keyword argument '{key}'"
    )


def message_of(call):
    """The message of the exception that `call(MailAttachment)` raises in plain Python."""
    return lambda ma: str(raised_by(lambda: call(ma)))


# Each row: the entry, a MailAttachment replacement (None: the stand-in), the
# exception and its message (given the MailAttachment in use), the code names
# of the callee entries expected after parse_attachment's, and whether the
# interpreter's own `f(**m)` raises the very same.
ERRORS = [
    pytest.param(lambda: [("filename", "a")], None, TypeError, entry_not_a_mapping(list), [], True,
                 id="list-of-pairs"),
    pytest.param(lambda: "filename", None, TypeError, entry_not_a_mapping(str), [], True, id="str"),
    pytest.param(lambda: None, None, TypeError, entry_not_a_mapping(type(None)), [], True, id="None"),
    pytest.param(lambda: 5, None, TypeError, entry_not_a_mapping(int), [], True, id="int"),
    pytest.param(KeysProperty, None, TypeError, entry_not_a_mapping(KeysProperty), [], True,
                 id="keys-lookup-AttributeError"),
    pytest.param(KeysRaisesSubclass, None,
                 *until_value_errors((TypeError, entry_not_a_mapping(KeysRaisesSubclass), []),
                                     (NoKeys, lambda ma: "keys", ["keys"])),
                 True, id="keys-call-AttributeError-subclass"),
    # Up to 3.14, the module names the type by its __name__, the interpreter
    # by its tp_name.
    pytest.param(Renamed, None, TypeError, entry_not_a_mapping(Renamed), [], False,
                 id="type-__name__"),
    pytest.param(Nameless, None,
                 *until_value_errors((Boom, lambda ma: "type name broke", ["__name__"]),
                                     (TypeError, entry_not_a_mapping(Nameless), [])),
                 False, id="type-__name__-fails"),
    pytest.param(lambda: [], replacement(Undescribable()),
                 *until_value_errors((Boom, lambda ma: "qualname broke", ["__getattr__"]),
                                     (TypeError, entry_not_a_mapping(list), [])),
                 True, id="description-fails"),
    pytest.param(lambda: Entry(keys=ValueError("keys broke")), None, ValueError,
                 lambda ma: "keys broke", ["keys"], True, id="keys-raises"),
    # The interpreter words these two as "Entry.keys() returned a non-iterable";
    # the module leaves them in the words of iter().
    pytest.param(lambda: Entry(keys=5), None, TypeError, lambda ma: "'int' object is not iterable",
                 [], False, id="keys-not-iterable"),
    pytest.param(lambda: Entry(keys=NotAnIterator()), None, TypeError,
                 message_of(lambda ma: iter(NotAnIterator())), [], False,
                 id="keys-non-iterator"),
    pytest.param(lambda: Entry(ITEMS, keys=keys_then_boom()), None, Boom,
                 lambda ma: "iterator broke", ["keys_then_boom"], True, id="iterator-raises"),
    # The words of a dict lookup with that key, which change with the version.
    pytest.param(lambda: Entry(keys=[["filename"]]), None, TypeError,
                 message_of(lambda ma: ["filename"] in {}), [], True, id="unhashable"),
    pytest.param(lambda: Entry(keys=[BadHash()]), None, Boom, lambda ma: "hash broke", ["__hash__"],
                 True, id="hash-raises"),
    pytest.param(lambda: Entry(ITEMS, keys=["filename", "filename"]), None, TypeError,
                 repeated("filename"), [], True, id="repeated-key"),
    pytest.param(lambda: Entry({1: "a", 1.0: "b"}, keys=[1, 1.0]), None, TypeError, repeated("1.0"),
                 [], True, id="repeated-1-then-1.0"),
    pytest.param(lambda: Entry({True: "a"}, keys=[True, 1]), None, TypeError, repeated("1"), [],
                 True, id="repeated-True-then-1"),
    pytest.param(lambda: (lambda key: Entry({key: 1}, keys=[key, key]))(BadStr()), None, Boom,
                 lambda ma: "str broke", ["__str__"], False, id="repeated-key-str-fails"),
    # The interpreter's own ** turns a KeyError carrying one argument into a
    # "got multiple values" TypeError; the module passes the KeyError on as
    # the item lookup raised it, so these rows deliberately differ from f(**m).
    pytest.param(lambda: Entry(keys=["filename"]), None, KeyError, lambda ma: "'filename'",
                 ["__getitem__"], False, id="missing-key"),
    pytest.param(CLookup, None, KeyError, lambda ma: "'filename'", [], False,
                 id="missing-key-C-lookup"),
    pytest.param(lambda: {1: 2}, None, TypeError,
                 message_of(lambda ma: ma.from_display(**{1: 2})), [], True,
                 id="dict-non-string-key"),
    pytest.param(lambda: Entry({1: 2}, keys=[1]), None, TypeError,
                 message_of(lambda ma: ma.from_display(**{1: 2})), [], True,
                 id="mapping-non-string-key"),
    pytest.param(lambda: dict(ITEMS), replacement(5), TypeError,
                 lambda ma: "'int' object is not callable", [], True, id="not-callable"),
    pytest.param(lambda: Entry(ITEMS, keys=["url"]), replacement(5), TypeError,
                 lambda ma: "'int' object is not callable", [], True,
                 id="mapping-not-callable"),
    pytest.param(lambda: dict(ITEMS), type("Replacement", (), {}), AttributeError,
                 message_of(lambda ma: ma.from_display), [], False, id="no-from_display"),
    pytest.param(lambda: {"filename": "a.txt", "bogus": 1}, None, TypeError,
                 message_of(lambda ma: ma.from_display(filename="a.txt", bogus=1)), [], True,
                 id="unknown-keyword"),
    pytest.param(lambda: {"filename": "a.txt"}, None, ValueError,
                 message_of(lambda ma: ma.from_display(filename="a.txt")), ["from_display"],
                 True, id="from_display-raises"),
]


@pytest.mark.parametrize("make_entry, attachment_class, expected, message, callees, as_python",
                         ERRORS)
def test_error(mail, PelornMail, monkeypatch, make_entry, attachment_class, expected, message,
               callees, as_python):
    if attachment_class is not None:
        monkeypatch.setattr(mail, "MailAttachment", attachment_class)
    attachment_class = mail.MailAttachment
    entry = make_entry()
    error = raised_by(lambda: PelornMail.parse_attachment(entry))
    assert type(error) is expected
    assert str(error) == message(attachment_class)
    # Nothing is being handled: no context, not even a dropped AttributeError.
    assert error.__context__ is None
    assert entries_after_parse_attachment(error, PelornMail, entry) == callees
    if as_python:
        python_error = raised_by(lambda: twin(attachment_class.from_display, make_entry()))
        assert type(python_error) is expected
        assert str(python_error) == str(error)


def test_missing_from_display_is_an_ordinary_attribute_error(mail, PelornMail, monkeypatch):
    attachment_class = type("Replacement", (), {})
    monkeypatch.setattr(mail, "MailAttachment", attachment_class)
    error = raised_by(lambda: PelornMail.parse_attachment({}))
    assert type(error) is AttributeError
    assert (error.name, error.obj) == ("from_display", attachment_class)


def test_missing_key_error_is_the_lookups_own(PelornMail):
    entry = Entry(keys=["filename"], record=True)
    error = raised_by(lambda: PelornMail.parse_attachment(entry))
    assert type(error) is KeyError and error.args == ("filename",)
    assert entry.lookups == ["filename"]


@pytest.mark.parametrize(
    "make_entry, key, lookups",
    [
        pytest.param(lambda: Entry(ITEMS, keys=["size", "filename", "size"], record=True), "size",
                     ["size", "filename"], id="str"),
        pytest.param(lambda: Entry({1: "a", 1.0: "b"}, keys=[1, 1.0], record=True), "1.0", [1],
                     id="1-then-1.0"),
    ],
)
def test_repeated_key_is_not_looked_up_again(PelornMail, recorder, make_entry, key, lookups):
    entry = make_entry()
    error = raised_by(lambda: PelornMail.parse_attachment(entry))
    assert str(error) == (
        f"{function_str(recorder.from_display)} got multiple values for keyword argument '{key}'"
    )
    assert entry.lookups == lookups
    assert recorder.calls == []


def custom_function(**kwargs):
    return kwargs


def no_module(**kwargs):
    return kwargs


no_module.__module__ = None


class Callable:
    def __call__(self, **kwargs):
        return kwargs

    def __repr__(self):
        return "<a Callable>"


@pytest.mark.parametrize(
    "callee",
    [
        pytest.param(dict, id="builtins-type"),
        pytest.param(custom_function, id="function"),
        pytest.param(no_module, id="module-None"),
        pytest.param(Callable(), id="no-qualname"),
        pytest.param(Callable().__call__, id="bound-method"),
    ],
)
def test_description_of_the_callee(mail, PelornMail, monkeypatch, callee):
    monkeypatch.setattr(mail, "MailAttachment", replacement(callee))
    error = raised_by(lambda: PelornMail.parse_attachment([]))
    assert str(error) == entry_not_a_mapping(list)(mail.MailAttachment)
    assert str(error) == str(raised_by(lambda: twin(callee, [])))
    error = raised_by(lambda: PelornMail.parse_attachment(Entry({"a": 1}, keys=["a", "a"])))
    assert str(error) == f"{function_str(callee)} got multiple values for keyword argument 'a'"


def test_description_of_the_stand_in(mail, PelornMail):
    import kest_mail

    if pathlib.Path(kest_mail.__file__).resolve().parent.parent.name != "standin":
        pytest.skip("the maker's kest_mail is installed")
    error = raised_by(lambda: PelornMail.parse_attachment([("filename", "a")]))
    assert str(error) == (
        not_a_mapping("list", "kest_mail.MailAttachment.from_display()"))


class PelornMailTwin:
    @classmethod
    def parse_attachment(cls, attachment: dict):
        return attachment


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="no-argument"),
        pytest.param(({}, {}), {}, id="two-arguments"),
        pytest.param((), {"entry": {}}, id="unexpected-keyword"),
    ],
)
def test_argument_errors_have_no_parse_attachment_entry(PelornMail, args, kwargs):
    error = raised_by(lambda: PelornMail.parse_attachment(*args, **kwargs))
    expected = raised_by(lambda: PelornMailTwin.parse_attachment(*args, **kwargs))
    assert type(error) is TypeError
    assert str(error) == str(expected).replace("PelornMailTwin", "PelornMail")
    assert "parse_attachment" not in [tb.tb_frame.f_code.co_name for tb in entries_of(error)]


# ---------------------------------------------------------------- name resolution


def test_missing_name(mail, PelornMail, monkeypatch):
    monkeypatch.delattr(mail, "MailAttachment")
    entry = dict(ITEMS)
    error = raised_by(lambda: PelornMail.parse_attachment(entry))
    assert type(error) is NameError
    assert str(error) == "name 'MailAttachment' is not defined"
    assert error.name == "MailAttachment"
    assert error.__context__ is None
    assert entries_after_parse_attachment(error, PelornMail, entry) == []


def test_builtins_fallback(mail, PelornMail, recorder, monkeypatch):
    monkeypatch.delattr(mail, "MailAttachment")
    monkeypatch.setattr(builtins, "MailAttachment", recorder, raising=False)
    assert PelornMail.parse_attachment(dict(ITEMS)) is recorder.result
    assert recorder.calls == [((), ITEMS)]


def test_module_namespace_comes_before_builtins(mail, PelornMail, recorder, monkeypatch):
    monkeypatch.setattr(builtins, "MailAttachment", replacement(5), raising=False)
    assert PelornMail.parse_attachment({}) is recorder.result


def test_rebinding_takes_effect_at_the_next_call(mail, PelornMail, recorder, monkeypatch):
    original = recorder.result
    PelornMail.parse_attachment({"a": 1})
    other = type("Other", (), {"from_display": staticmethod(lambda **kwargs: ("other", kwargs))})
    monkeypatch.setattr(mail, "MailAttachment", other)
    assert PelornMail.parse_attachment({"a": 2}) == ("other", {"a": 2})
    monkeypatch.setattr(mail, "MailAttachment", recorder)
    assert PelornMail.parse_attachment({"a": 3}) is original
    assert recorder.calls == [((), [("a", 1)]), ((), [("a", 3)])]


def test_each_call_resolves_the_name_as_it_stands(mail, PelornMail):
    # The module and the builtins change between calls, each call after
    # another, in either dict: every call finds what a lookup would find then.
    def tagged(tag):
        return type(tag, (), {"from_display": staticmethod(lambda **kwargs: tag)})

    module_value = mail.MailAttachment
    steps = [
        (lambda: None, "MailAttachment"),
        (lambda: setattr(builtins, "MailAttachment", tagged("builtins")), "MailAttachment"),
        (lambda: delattr(mail, "MailAttachment"), "builtins"),
        (lambda: setattr(builtins, "MailAttachment", tagged("rebound")), "rebound"),
        (lambda: setattr(mail, "MailAttachment", tagged("module")), "module"),
        (lambda: setattr(mail, "unrelated", 1), "module"),
        (lambda: delattr(mail, "MailAttachment"), "rebound"),
        (lambda: delattr(builtins, "MailAttachment"), NameError),
        (lambda: setattr(mail, "MailAttachment", module_value), "MailAttachment"),
    ]
    try:
        for change, expected in steps:
            change()
            if expected is NameError:
                assert type(raised_by(lambda: PelornMail.parse_attachment({}))) is NameError
            else:
                found = PelornMail.parse_attachment({"filename": "a", "url": "u"})
                assert (found if isinstance(found, str) else type(found).__name__) == expected
    finally:
        mail.MailAttachment = module_value
        vars(builtins).pop("MailAttachment", None)
        vars(mail).pop("unrelated", None)


def test_subclass_uses_the_module_attachment_class(mail, PelornMail, recorder):
    class Sub(PelornMail):
        MailAttachment = replacement(5)

    assert Sub.parse_attachment(dict(ITEMS)) is recorder.result
    assert recorder.calls == [((), ITEMS)]
    entry = [("filename", "a")]
    error = raised_by(lambda: Sub.parse_attachment(entry))
    assert entries_after_parse_attachment(error, Sub, entry) == []
