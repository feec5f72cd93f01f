"""The objects of the tests' own that the module is called with or calls:
the exception of the tests, attachment entries and other mappings, header
values, payloads, and a smallest kest_mail.

Imported by the tests and by the child interpreters that they start, so it
imports nothing but the standard library, and never pelorn.mail: some
children test that import.
"""

import collections.abc

#: A header date with a zone.
DATE = "Mon, 01 Jan 2024 12:00:00 +0100"

#: As a value: leave the key out (of a payload, or of the module's namespace).
DROP = object()


class Boom(Exception):
    """An exception of the tests' own: raised only by their fakes and hooks,
    so that where it came from is never in doubt."""


# ---------------------------------------------------------------- attachment entries


class Entry:
    """An attachment entry of the caller's own mapping type, with nothing of
    a mapping but what keyword expansion uses.

    keys() returns `keys`, or the keys of `items` when that is None (a live
    view of them with `live_keys`); an exception given as `keys` is raised,
    and a callable is called at each keys() (a fresh iterator for each run).
    `on_keys(entry)` runs at each keys(), and `on_item[key](entry)` the first
    time that key is looked up: hooks of callers that change things mid-call.
    Item lookup raises `lookup` when that is given, else reads `items`. With
    `record` it notes every key it is asked for in `lookups`; without,
    `lookups` stays None, so that an entry's attributes stay as they were
    made, the same before and after a call.
    """

    def __init__(self, items=(), keys=None, lookup=None, record=False, *,
                 on_keys=None, on_item=None, live_keys=False):
        self.items = dict(items)
        self._keys = keys
        self.lookup = lookup
        self.lookups = [] if record else None
        self.on_keys = on_keys
        self.on_item = dict(on_item or {})
        self.live_keys = live_keys

    def keys(self):
        if self.on_keys is not None:
            self.on_keys(self)
        if self._keys is None:
            return self.items.keys() if self.live_keys else list(self.items)
        if isinstance(self._keys, BaseException):
            raise self._keys
        return self._keys() if callable(self._keys) else self._keys

    def __getitem__(self, key):
        hook = self.on_item.pop(key, None)
        if hook is not None:
            hook(self)
        if self.lookups is not None:
            self.lookups.append(key)
        if self.lookup is not None:
            raise self.lookup
        return self.items[key]

    def __repr__(self):
        return f"Entry({self.items!r}, keys={self._keys!r})"


class KeysProperty:
    """Its `keys` attribute lookup itself raises AttributeError."""

    @property
    def keys(self):
        raise AttributeError("keys is not available")


class NoKeys(AttributeError):
    pass


class KeysRaisesSubclass:
    """Its keys() raises a subclass of AttributeError."""

    def keys(self):
        raise NoKeys("keys")


class NotAnIterator:
    def __iter__(self):
        return 5


class StopsExplicitly:
    """An iterator of `keys` that ends by raising StopIteration itself."""

    def __init__(self, keys):
        self._keys = list(keys)

    def __iter__(self):
        return self

    def __next__(self):
        if not self._keys:
            raise StopIteration("no more keys")
        return self._keys.pop(0)


def keys_then_boom():
    yield "filename"
    raise Boom("iterator broke")


class BadHash:
    def __hash__(self):
        raise Boom("hash broke")


class NamelessMeta(type):
    @property
    def __name__(cls):
        raise Boom("type name broke")


class Nameless(metaclass=NamelessMeta):
    """Its type's name cannot be read, so the "must be a mapping" message fails."""


class ReadOnly(collections.abc.Mapping):
    """A mapping without pop(), item assignment or a JSON form."""

    def __init__(self, items):
        self.data = dict(items)

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


# ---------------------------------------------------------------- the module's callees


def replacement(from_display):
    """A replacement of MailAttachment whose from_display is `from_display`."""
    return type("Replacement", (), {"from_display": from_display})


class Undescribable:
    """A callee whose description for the call messages cannot be formed."""

    def __getattr__(self, name):
        if name == "__qualname__":
            raise Boom("qualname broke")
        raise AttributeError(name)

    def __call__(self, **kwargs):
        return kwargs


class Stamp:
    """A parsed date that is no datetime: its timestamp() is used as it is."""

    def timestamp(self):
        return 1.5


def rebind(monkeypatch, module, names):
    """Rebinds `names` (name: value, or DROP to remove the name) in `module`,
    through monkeypatch, so that the test leaves the module as it was."""
    for name, value in names.items():
        if value is DROP:
            monkeypatch.delattr(module, name)
        else:
            monkeypatch.setattr(module, name, value)


# ---------------------------------------------------------------- payloads and header values


def payload(header=(), **fields):
    """A fresh payload: its header mapping holds DATE and `header`, the
    payload `fields`; a value DROP leaves its key out (DATE's too)."""
    headers = {"date": DATE, **dict(header)}
    result = {"headers": {key: value for key, value in headers.items() if value is not DROP}}
    result.update((key, value) for key, value in fields.items() if value is not DROP)
    return result


def full_payload(header=(), **fields):
    """A fresh payload of every part: text beyond ASCII, addresses with quoted
    commas, comments and empty pieces, both bodies and two attachment entries;
    `header` and `fields` change it as for payload()."""
    return payload(
        {
            "subject": "Grüße aus Malmö",
            "from": '"Lindqvist, Åsa" <asa@example.org>',
            "to": '"Doe, John" <john@example.com>, Zoë <zoe@example.net>,, ',
            "cc": "Team (weekly, do not reply) <team@example.com>",
            **dict(header),
        },
        **{
            "plain": "hello",
            "html": "<p>hello</p>",
            "attachments": [
                {"filename": "a.txt", "content_type": "text/plain", "content": "aGk="},
                {"filename": "b.pdf", "url": "https://files.example.org/b.pdf"},
            ],
            **fields,
        },
    )


class NoContains(dict):
    __contains__ = None


class Text(str):
    """Header text of a str subclass, whose own methods must not be used."""

    def split(self, *args):
        raise Boom("split")

    def strip(self, *args):
        raise Boom("strip")

    def __iter__(self):
        raise Boom("iter")

    def __getitem__(self, index):
        raise Boom("getitem")


class Splits:
    """A header value that is not text: split(",") gives `pieces`, raised
    when it is an exception, called when it is callable; the arguments of
    each split are noted in `calls`."""

    def __init__(self, pieces):
        self.pieces = pieces
        self.calls = []

    def split(self, *args):
        self.calls.append(args)
        if isinstance(self.pieces, BaseException):
            raise self.pieces
        return self.pieces() if callable(self.pieces) else self.pieces


class Piece:
    """A piece of a header value that is not text: true when `text` is not
    empty, and strip() gives `text` stripped. `truth` and `stripped`, when
    given, take the place of either; an exception there is raised instead."""

    def __init__(self, text="", truth=None, stripped=None):
        self.text, self.truth, self.stripped = text, truth, stripped

    def __bool__(self):
        if isinstance(self.truth, BaseException):
            raise self.truth
        return bool(self.text) if self.truth is None else self.truth

    def strip(self):
        if isinstance(self.stripped, BaseException):
            raise self.stripped
        return self.text.strip() if self.stripped is None else self.stripped


# ---------------------------------------------------------------- the base library

#: The names that pelorn.mail imports from kest_mail.
KEST_MAIL_NAMES = ("Mail", "MailAttachment", "MailField")


def kest_mail_source(names=KEST_MAIL_NAMES):
    """The source of a smallest kest_mail: an empty class for each of
    `names`, after an import of sys for the code that a case adds."""
    return "import sys\n" + "".join(f"\nclass {name}:\n    pass\n" for name in names)
