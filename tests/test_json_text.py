"""raw_content as the module makes it: the text of
json.dumps(payload, ensure_ascii=False), character for character, written by
the module where that call would run the interpreter's own json code on
plain data, and the real call everywhere else.

Which one ran shows to a profiler: the real call's frames are those of
json's Python files; the module's own text has none. The tables that change
what the call reads run with the listing as well (the `mail` fixture): both
give the text that json.dumps gives with the change, and the module then
makes the real call.
"""

import _json
import builtins
import enum
import json
import json.encoder
import os
import re
import sys
import threading
import time
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pelorn.mail
from pelorn._steps import LINES

import json_payloads
from fakes import DATE, payload
from tracebacks import entries_of, raised_by
from versions import LEGACY_STRINGS

RAW_CONTENT_LINE = LINES["raw_content"].line
JSON_DIRECTORY = os.path.dirname(json.__file__) + os.sep
EXAMPLES = 300


def made_by(call):
    """(what `call()` returns, whether json's Python code ran inside it: the
    real call, which starts in dumps whatever else changed)."""
    ran = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and (code.co_filename.startswith(JSON_DIRECTORY) or code in DUMPS_CODES):
            ran.append(code.co_name)

    sys.setprofile(profile)
    try:
        result = call()
    finally:
        sys.setprofile(None)
    return result, bool(ran)


def depth(value):
    """How deep containers nest in `value` (a scalar: 0)."""
    if isinstance(value, dict):
        return 1 + max(map(depth, value.values()), default=0)
    if isinstance(value, (list, tuple)):
        return 1 + max(map(depth, value), default=0)
    return 0


def nested(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


# ---------------------------------------------------------------- the text


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.randoms(use_true_random=False))
def test_text_is_json_dumps_text(rnd):
    message = json_payloads.payload(rnd, DATE)
    expected = json.dumps(message, ensure_ascii=False)
    mail, real = made_by(lambda: pelorn.mail.PelornMail.parse_payload(message))
    assert mail.raw_content == expected
    # Plain data nested as mail payloads are: the module's own text.
    if depth(message) <= 12:
        assert not real


EVERY_KIND = {
    "ascii": "plain text, 'quoted' and \"double-quoted\", back\\slash",
    "controls": "".join(map(chr, range(0x20))) + "\x7f",
    "latin-1": "Grüße aus Malmö, ½ × ÿ",
    "ucs-2": "Ωmega — 日本語 \ufeff\uffff",
    "ucs-4": "😀 \U00010000 \U0010ffff",
    "surrogates": "\ud800 \udfff \udbff\udc00",
    "ints": [0, -1, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64, 10**40],
    "floats": [0.0, -0.0, 5e-324, 1e16, 0.1, 1e22, float("nan"), float("inf"), float("-inf")],
    "constants": [True, False, None],
    "keys": {"s": 1, 7: 2, -(2**70): 3, 2.5: 4, float("nan"): 5, -0.0: 6, True: 7, False: 8, None: 9},
    "containers": [[], {}, (), ([1, (2,)], {"x": {"y": []}})],
}


@pytest.mark.parametrize("value", [pytest.param(v, id=k) for k, v in EVERY_KIND.items()] + [
    pytest.param(EVERY_KIND, id="all-together"),
    pytest.param("x" * 100_000 + "\n" + "é" * 1000, id="long"),
])
def test_every_kind_of_value(value):
    message = payload(extra=value)
    expected = json.dumps(message, ensure_ascii=False)
    mail, real = made_by(lambda: pelorn.mail.PelornMail.parse_payload(message))
    assert (mail.raw_content, real) == (expected, False)


def test_int_digit_limit():
    # A long int is written as int.__repr__ writes it, under the same limit.
    limit = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(5000)
        message = payload(extra=[10**4999, -(10**4999)])
        mail, real = made_by(lambda: pelorn.mail.PelornMail.parse_payload(message))
        assert (mail.raw_content, real) == (json.dumps(message, ensure_ascii=False), False)
    finally:
        sys.set_int_max_str_digits(limit)


@pytest.mark.skipif(not LEGACY_STRINGS, reason="strings of the legacy API exist before 3.12")
def test_legacy_strings():
    legacy = pytest.importorskip("_testcapi").unicode_legacy_string
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # its argument format, not the string
        message = payload(extra={legacy("kéy"): [legacy("välue\n"), legacy("😀")]})
    # The module first: json.dumps would make the strings ready.
    mail, real = made_by(lambda: pelorn.mail.PelornMail.parse_payload(message))
    assert (mail.raw_content, real) == (json.dumps(message, ensure_ascii=False), False)


# ---------------------------------------------------------------- what the call reads

ORIGINAL_DUMPS = json.dumps


def sorting_dumps(obj, **options):
    return ORIGINAL_DUMPS(obj, sort_keys=True, **options)


def dumps_of_another_body(obj, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True,
                          cls=None, indent=None, separators=None, default=None, sort_keys=False, **kw):
    return "another body"


#: Codes that stand for json.dumps's in the tables below (made_by counts them).
DUMPS_CODES = {dumps_of_another_body.__code__, sorting_dumps.__code__}


class SortingEncoder(json.JSONEncoder):
    def __init__(self, **options):
        super().__init__(**dict(options, sort_keys=True))


ORIGINAL_INIT = json.JSONEncoder.__init__


def sorting_init(self, **options):
    ORIGINAL_INIT(self, **dict(options, sort_keys=True))


def init_sorting_keys(self, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True,
                      sort_keys=False, indent=None, separators=None, default=None):
    # A body for JSONEncoder.__init__.__code__: it reads no globals.
    self.skipkeys, self.ensure_ascii, self.check_circular = skipkeys, ensure_ascii, check_circular
    self.allow_nan, self.sort_keys, self.indent = allow_nan, True, indent


ORIGINAL_ISINSTANCE = isinstance


def counting_isinstance(obj, kinds):
    return ORIGINAL_ISINSTANCE(obj, kinds)


def upper_encoder(text):
    return '"' + text.upper() + '"'


def shadow(module, name, value):
    """A change that binds `name` in `module`, absent or not."""
    return lambda monkeypatch: monkeypatch.setattr(module, name, value, raising=False)


# (id, change(monkeypatch)): each changes one thing that the real call reads.
CHANGES = [
    ("json.dumps replaced", shadow(json, "dumps", sorting_dumps)),
    ("dumps.__code__", shadow(json.dumps, "__code__", dumps_of_another_body.__code__)),
    ("dumps.__defaults__", shadow(json.dumps, "__defaults__", ({},))),
    ("dumps.__kwdefaults__ item", lambda monkeypatch: monkeypatch.setitem(json.dumps.__kwdefaults__, "sort_keys", True)),
    ("dumps.__kwdefaults__ replaced", shadow(json.dumps, "__kwdefaults__", dict(json.dumps.__kwdefaults__, indent=1))),
    ("json.JSONEncoder replaced", shadow(json, "JSONEncoder", SortingEncoder)),
    ("item_separator", shadow(json.JSONEncoder, "item_separator", ";")),
    ("key_separator", shadow(json.JSONEncoder, "key_separator", "=")),
    ("__init__", shadow(json.JSONEncoder, "__init__", sorting_init)),
    ("__init__.__code__", shadow(json.JSONEncoder.__init__, "__code__", init_sorting_keys.__code__)),
    ("encode", shadow(json.JSONEncoder, "encode", lambda self, o: "encoded")),
    ("iterencode", shadow(json.JSONEncoder, "iterencode", lambda self, o, _one_shot=False: ["iterencoded"])),
    ("default", shadow(json.JSONEncoder, "default", lambda self, o: None)),
    ("a data descriptor", shadow(json.JSONEncoder, "sort_keys", property(lambda self: True, lambda self, v: None))),
    ("__getattribute__", shadow(json.JSONEncoder, "__getattribute__",
                                lambda self, name: ";" if name == "item_separator" else object.__getattribute__(self, name))),
    ("a finalizer", shadow(json.JSONEncoder, "__del__", lambda self: None)),
    ("c_make_encoder off", shadow(json.encoder, "c_make_encoder", None)),
    ("encode_basestring", shadow(json.encoder, "encode_basestring", upper_encoder)),
    ("INFINITY, another inf", shadow(json.encoder, "INFINITY", float("inf"))),
    ("isinstance in json.encoder", shadow(json.encoder, "isinstance", counting_isinstance)),
    ("float in json.encoder", shadow(json.encoder, "float", float)),
    ("isinstance in builtins", shadow(builtins, "isinstance", counting_isinstance)),
    ("the C encoder's __call__", shadow(_json.make_encoder, "__call__", lambda self, o, level: ("called",))),
    ("the C encoder's class", shadow(_json.make_encoder, "extra", 1)),
]


class ItemsDict(dict):
    def items(self):
        return [("its own", "items")]


class Str(str):
    pass


class Int(int):
    pass


class Float(float):
    def __repr__(self):
        return "its own repr"


class Colour(enum.IntEnum):
    RED = 1


class List(list):
    def __iter__(self):
        return iter(["its own"])


# (id, value): a value of a type other than the plain ones, somewhere in the payload.
OTHER_TYPES = [
    ("dict subclass with its own items()", ItemsDict(a=1)),
    ("str subclass", ["x", Str("text")]),
    ("int subclass", {"n": Int(5)}),
    ("float subclass", (Float(2.5),)),
    ("IntEnum", [[Colour.RED]]),
    ("list subclass", List([1])),
    ("str subclass key", {Str("key"): 1}),
    ("IntEnum key", {Colour.RED: 1}),
]


@pytest.mark.listing_too
@pytest.mark.parametrize("change", [pytest.param(c, id=i) for i, c in CHANGES])
def test_changed_call_gives_its_own_text(mail, monkeypatch, change):
    message = payload(extra={"b": [1, 2.5, "ü\n", None, float("inf")], "a": {"x": True}})
    change(monkeypatch)
    expected = json.dumps(message, ensure_ascii=False)
    result, real = made_by(lambda: mail.PelornMail.parse_payload(message))
    monkeypatch.undo()
    assert (result.raw_content, real) == (expected, True)
    # Undone, the change leaves nothing behind: the module's own text again.
    again, real = made_by(lambda: mail.PelornMail.parse_payload(dict(message)))
    assert (again.raw_content, real) == (json.dumps(message, ensure_ascii=False), mail is not pelorn.mail)


@pytest.mark.listing_too
@pytest.mark.parametrize("value", [pytest.param(v, id=i) for i, v in OTHER_TYPES])
def test_other_types_take_the_real_call(mail, value):
    message = payload(extra=value)
    expected = json.dumps(message, ensure_ascii=False)
    result, real = made_by(lambda: mail.PelornMail.parse_payload(message))
    assert (result.raw_content, real) == (expected, True)


# ---------------------------------------------------------------- errors


def cycle():
    value = {"a": []}
    value["a"].append(value)
    return value


# (id, make the value, whether the notes are compared: a recursion's are as
# deep as each call got)
ERRORS = [
    ("a cycle", cycle, True),
    ("bytes", lambda: [b"bytes"], True),
    ("an object", lambda: {"k": object()}, True),
    ("a tuple key", lambda: {(1, 2): "v"}, True),
    ("an int over the digit limit", lambda: [10**5000], True),
    ("nesting past the recursion limit", lambda: nested(200_000), False),
]


def described_error(error, notes):
    # The stack that 3.14 reports using differs between two calls.
    message = re.sub(r"\(used \d+ kB\)", "(used N kB)", str(error))
    return type(error), message, getattr(error, "__notes__", None) if notes else None


@pytest.mark.listing_too
@pytest.mark.parametrize("make, notes", [pytest.param(*rest, id=i) for i, *rest in ERRORS])
def test_errors_are_the_real_call(mail, make, notes):
    message = payload(extra=make())
    expected = raised_by(lambda: json.dumps(message, ensure_ascii=False))
    error = raised_by(lambda: mail.PelornMail.parse_payload(message))
    assert described_error(error, notes) == described_error(expected, notes)
    lines = [tb.tb_lineno for tb in entries_of(error) if tb.tb_frame.f_code.co_name == "parse_payload"]
    assert lines[0] == RAW_CONTENT_LINE


# ---------------------------------------------------------------- the recursion limit


def outcome(call):
    """The text, or the kind of error and the line of parse_payload's entry."""
    try:
        return ("text", call().raw_content)
    except RecursionError as error:
        lines = [tb.tb_lineno for tb in entries_of(error) if tb.tb_frame.f_code.co_name == "parse_payload"]
        return ("raised", lines[:1])


def both_ways(message):
    """outcome() of the module's text and of the real call (made by a guard
    that fails, with the same frames), at the same depth."""
    call = lambda: pelorn.mail.PelornMail.parse_payload(dict(message))  # noqa: E731
    native = outcome(call)
    infinity = json.encoder.INFINITY
    json.encoder.INFINITY = float("inf")
    try:
        real = outcome(call)
    finally:
        json.encoder.INFINITY = infinity
    return native, real


def descend(levels, through_c, at_each):
    """Recurses `levels` deep (through a C call at each level, with
    `through_c`), calling at_each(level) on the way down, until a
    RecursionError stops it; the deepest level reached."""
    if levels == 0:
        return 0
    at_each(levels)
    try:
        if through_c:
            return next(map(lambda _: descend(levels - 1, through_c, at_each), [None]))
        return descend(levels - 1, through_c, at_each)
    except RecursionError:
        return levels


@pytest.mark.parametrize("through_c", [False, True], ids=["python-frames", "c-calls"])
def test_recursion_limit_near(through_c):
    # Near the limit, the module's text is made only where the real call
    # would give it too: at every depth, both ways give the same outcome.
    message = payload(extra=nested(20))
    checked, differ = [], []

    def check(level):
        native, real = both_ways(message)
        checked.append(native[0])
        if native != real:
            differ.append((level, native, real))

    def run():
        # Find the deepest level first, then compare the last 400 above it.
        deepest = descend(10**6, through_c, lambda level: None)
        descend(10**6, through_c, lambda level: check(level) if level <= deepest + 400 else None)

    limit = sys.getrecursionlimit()
    stack = threading.stack_size()
    try:
        # Through C calls the C levels run out before the Python frames do
        # (from 3.12 on they count apart; from 3.14 on the machine stack is
        # measured), in a thread whose stack holds them.
        sys.setrecursionlimit(50_000 if through_c else 1000)
        threading.stack_size(16 * 1024 * 1024)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(stack)
        sys.setrecursionlimit(limit)
    assert not differ, differ[:3]
    assert "text" in checked and "raised" in checked


# ---------------------------------------------------------------- threads

LIST_STATES = [[1, "a"], ["b", {"c": None}, 2.5], []]
DICT_STATES = [{"k": 1, "v": "x"}, {"k": "two", "v": ["y", 3.5]}, {"k": None, "v": {}}]
ROUNDS = 300
DEADLINE = 2.0


def test_payloads_that_other_threads_change(fast_switching):
    # Containers shared by every payload, which other threads switch between
    # known states, each change atomic for its container: every text holds
    # one state of each, and nothing crashes.
    shared_list, shared_dict, box = list(LIST_STATES[0]), dict(DICT_STATES[0]), {"l": [1]}
    both = [shared_dict, shared_list, box]
    stop = threading.Event()
    failures, counts = [], {"native": 0, "real": 0}

    def switch_list():
        for i in range(10**6):
            if stop.is_set():
                break
            shared_list[:] = LIST_STATES[i % len(LIST_STATES)]

    def switch_dict():
        for i in range(10**6):
            if stop.is_set():
                break
            shared_dict.update(DICT_STATES[i % len(DICT_STATES)])
            box["l"] = list(LIST_STATES[i % len(LIST_STATES)])

    def translate(index):
        try:
            deadline = time.monotonic() + DEADLINE
            for _ in range(ROUNDS):
                if time.monotonic() > deadline:
                    break
                message = payload(extra={"l": shared_list, "d": shared_dict, "both": both, "i": index})
                mail, real = made_by(lambda: pelorn.mail.PelornMail.parse_payload(message))
                counts["real" if real else "native"] += 1
                extra = json.loads(mail.raw_content)["extra"]
                lists, dicts = extra["l"], extra["d"]
                if (lists not in LIST_STATES or dicts not in DICT_STATES or extra["both"][0] not in DICT_STATES
                        or extra["both"][1] not in LIST_STATES or extra["both"][2]["l"] not in LIST_STATES + [[1]]):
                    failures.append(mail.raw_content)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))

    mutators = [threading.Thread(target=switch_list), threading.Thread(target=switch_dict)]
    translators = [threading.Thread(target=translate, args=(i,)) for i in range(6)]
    for thread in mutators + translators:
        thread.start()
    for thread in translators:
        thread.join()
    stop.set()
    for thread in mutators:
        thread.join()
    assert not failures, failures[:3]
    assert counts["native"] > 0, counts

