"""Worker interpreter of the fuzz test (tests/test_fuzz.py).

Reads one case per line from standard input, a JSON array
["payload" | "attachment", recipe], builds the input that the recipe
describes, calls PelornMail.parse_payload or parse_attachment with it and
writes one JSON line: {"outcome": ..., "problem": None or what is wrong}.
A crash ends the worker; the test starts another one.

A recipe is a JSON array whose first item names what to build:

    ["none"] ["bool", b] ["int", n] ["float", "repr"] ["str", s] ["bytes", "hex"]
    ["list", [recipes]] ["tuple", [recipes]] ["dict", [[key, value], ...]]
    ["dict subclass", [[key, value], ...], flaws]
    ["mapping", [[key, value], ...], flaws]      a mapping class of its own
    ["str subclass", s, flaws]
    ["object", flaws]                            any method may misbehave
    ["iterable", [recipes], raise_after, exception]
    ["many", count, recipe]                      a list of one object, count times
    ["repeated text", count, s]
    ["deep", depth, "list" | "dict"]             nested that deep
    ["circular"]                                 a list that holds itself

flaws maps a method name to ["raise", exception name] or ["return", recipe].
"""

import builtins
import json
import sys

from pelorn.mail import PelornMail

# Run as a script, so its own folder, with the shared helpers, comes first on sys.path.
from fakes import Boom
from tracebacks import module_entries

EXCEPTIONS = {
    name: getattr(builtins, name)
    for name in (
        "ValueError",
        "TypeError",
        "KeyError",
        "IndexError",
        "LookupError",
        "RuntimeError",
        "AttributeError",
        "StopIteration",
        "RecursionError",
        "MemoryError",
    )
}
EXCEPTIONS["Boom"] = Boom


def behaviour(flaw):
    """A function that does what `flaw` says, whatever it is called with."""
    kind, what = flaw
    if kind == "raise":
        exception = EXCEPTIONS[what]

        def act(*args, **kwargs):
            raise exception(what)

    else:
        value = build(what)

        def act(*args, **kwargs):
            return value

    return act


class Flawed:
    """Mixin: a method named in `flaws` does what its flaw says."""

    def _flaw(self, name):
        flaws = object.__getattribute__(self, "_flaws")
        return behaviour(flaws[name]) if name in flaws else None


def flawed_method(name, fallback):
    def method(self, *args, **kwargs):
        act = self._flaw(name)
        if act is not None:
            return act(*args, **kwargs)
        return fallback(self, *args, **kwargs)

    method.__name__ = name
    return method


class Mapping(Flawed):
    """A mapping class of the caller's own, on a list of pairs."""

    def __init__(self, pairs, flaws):
        self._pairs = pairs
        self._flaws = flaws

    def _find(self, key):
        for k, v in self._pairs:
            if k == key:
                return v
        raise KeyError(key)

    keys = flawed_method("keys", lambda self: [k for k, _ in self._pairs])
    __getitem__ = flawed_method("__getitem__", _find)
    __contains__ = flawed_method("__contains__", lambda self, key: any(k == key for k, _ in self._pairs))
    __iter__ = flawed_method("__iter__", lambda self: iter([k for k, _ in self._pairs]))
    __len__ = flawed_method("__len__", lambda self: len(self._pairs))

    def _get(self, key, default=None):
        try:
            return self._find(key)
        except KeyError:
            return default

    def _pop(self, key, *default):
        for index, (k, v) in enumerate(self._pairs):
            if k == key:
                del self._pairs[index]
                return v
        if default:
            return default[0]
        raise KeyError(key)

    def _setitem(self, key, value):
        self._pairs.append((key, value))

    get = flawed_method("get", _get)
    pop = flawed_method("pop", _pop)
    __setitem__ = flawed_method("__setitem__", _setitem)


class DictSubclass(dict, Flawed):
    def __init__(self, pairs, flaws):
        super().__init__(pairs)
        self._flaws = flaws

    keys = flawed_method("keys", dict.keys)
    items = flawed_method("items", dict.items)
    get = flawed_method("get", dict.get)
    pop = flawed_method("pop", dict.pop)
    __getitem__ = flawed_method("__getitem__", dict.__getitem__)
    __setitem__ = flawed_method("__setitem__", dict.__setitem__)
    __contains__ = flawed_method("__contains__", dict.__contains__)
    __iter__ = flawed_method("__iter__", dict.__iter__)


class StrSubclass(str, Flawed):
    def __new__(cls, text, flaws):
        self = super().__new__(cls, text)
        self._flaws = flaws
        return self

    split = flawed_method("split", str.split)
    strip = flawed_method("strip", str.strip)
    __hash__ = flawed_method("__hash__", str.__hash__)
    __eq__ = flawed_method("__eq__", str.__eq__)
    __bool__ = flawed_method("__bool__", lambda self: len(self) > 0)
    __str__ = flawed_method("__str__", str.__str__)


class Object(Flawed):
    """An object whose every method may raise or return something odd; any
    other attribute named in its flaws is a method that does what it says."""

    def __init__(self, flaws):
        self._flaws = flaws

    def __getattr__(self, name):
        act = self._flaw(name)
        if act is None:
            raise AttributeError(name)
        return act

    __bool__ = flawed_method("__bool__", lambda self: True)
    __hash__ = flawed_method("__hash__", lambda self: id(self) >> 4)
    __eq__ = flawed_method("__eq__", lambda self, other: self is other)
    __iter__ = flawed_method("__iter__", lambda self: iter(()))
    __len__ = flawed_method("__len__", lambda self: 0)
    __getitem__ = flawed_method("__getitem__", lambda self, key: None)
    __contains__ = flawed_method("__contains__", lambda self, key: False)
    __str__ = flawed_method("__str__", lambda self: "<object>")
    __repr__ = __str__


class Iterable:
    """Iterable once or more, without a length; its iterator raises after
    `raise_after` items when that is given."""

    def __init__(self, items, raise_after, exception):
        self.items = items
        self.raise_after = raise_after
        self.exception = EXCEPTIONS[exception]

    def __iter__(self):
        for index, item in enumerate(self.items):
            if index == self.raise_after:
                raise self.exception("iteration")
            yield item
        if self.raise_after is not None and self.raise_after >= len(self.items):
            raise self.exception("iteration")


def pairs(recipe):
    return [(build(key), build(value)) for key, value in recipe]


def build(recipe):
    kind, *args = recipe
    if kind == "none":
        return None
    if kind in ("bool", "int", "str"):
        return args[0]
    if kind == "float":
        return float(args[0])
    if kind == "bytes":
        return bytes.fromhex(args[0])
    if kind == "list":
        return [build(item) for item in args[0]]
    if kind == "tuple":
        return tuple(build(item) for item in args[0])
    if kind == "dict":
        return dict(pairs(args[0]))
    if kind == "dict subclass":
        return DictSubclass(pairs(args[0]), args[1])
    if kind == "mapping":
        return Mapping(pairs(args[0]), args[1])
    if kind == "str subclass":
        return StrSubclass(args[0], args[1])
    if kind == "object":
        return Object(args[0])
    if kind == "iterable":
        return Iterable([build(item) for item in args[0]], args[1], args[2])
    if kind == "many":
        return [build(args[1])] * args[0]
    if kind == "repeated text":
        return args[1] * args[0]
    if kind == "deep":
        depth, shape = args
        value = [] if shape == "list" else {}
        for _ in range(depth):
            value = [value] if shape == "list" else {"headers": value}
        return value
    if kind == "circular":
        value = []
        value.append(value)
        return value
    raise ValueError(f"no recipe {kind!r}")


def chain(error):
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        yield error
        error = error.__cause__ or error.__context__


def attachments_of(argument):
    """Whether an exact dict holds "attachments", and its value; its keys may
    be objects of the fuzz whose comparison raises: then it counts as not."""
    if type(argument) is not dict:
        return False, None
    try:
        return "attachments" in argument, argument.get("attachments")
    except Exception:
        return False, None


def failing_line(error):
    """The line of the module's outermost traceback entry (None: it has none)."""
    ours = module_entries(error)
    return ours[0].tb_lineno if ours else None


def run(operation, recipe):
    try:
        argument = build(recipe)
    except Exception as error:
        return f"unbuildable: {type(error).__name__}", None
    had, removed = attachments_of(argument)
    try:
        if operation == "payload":
            result = PelornMail.parse_payload(argument)
        else:
            result = PelornMail.parse_attachment(argument)
    except Exception as error:
        if any(isinstance(link, SystemError) for link in chain(error)):
            return "SystemError", f"a SystemError: {error}"
        if operation == "payload" and had:
            kept, now = attachments_of(argument)
            if not kept or now is not removed:
                return type(error).__name__, "the payload lost its attachments"
        return f"{type(error).__name__} at line {failing_line(error)}", None
    except BaseException as error:
        return type(error).__name__, "not an ordinary exception"
    if operation == "payload":
        if not isinstance(result, PelornMail):
            return "result", f"a {type(result).__name__}, not a mail"
        if attachments_of(argument)[0]:
            return "result", "the attachments are still in the payload"
    return "result", None


def main():
    for line in sys.stdin:
        operation, recipe = json.loads(line)
        outcome, problem = run(operation, recipe)
        sys.stdout.write(json.dumps({"outcome": outcome, "problem": problem}) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
