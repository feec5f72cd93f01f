"""Child interpreter of the adversarial tests (tests/test_hostile.py).

    python hostile_child.py IMPLEMENTATION CASE ARGUMENT

IMPLEMENTATION is "module" (the installed pelorn.mail) or "listing" (the
Python that it performs); CASE names a function of CASES, called with the
implementation's name and ARGUMENT decoded from JSON. The last line printed is
what the case observed, as JSON: values, or an exception's type, message,
context and traceback entries. A crash ends the process with a signal or a
non-zero status instead, which the parent reports with this process's stderr.

Sub-interpreters import this file too (sub_main), so that they load an
implementation the same way.
"""

import collections.abc
import contextlib
import copy
import functools
import gc
import importlib
import inspect
import json
import os
import pathlib
import pickle
import re
import sys
import sysconfig
import threading
import types
import warnings

from fakes import Entry  # this script's folder comes first on sys.path
import listing
from lines import LOOP_VARIABLE, TABLES
from tracebacks import TRANSLATED_CODE


class _Imported:
    """A module imported at its first use. The sub-interpreter cases need a
    main interpreter that has not yet imported datetime (which email.utils
    and kest_mail import) when its first sub-interpreter does."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, attribute):
        return getattr(importlib.import_module(self._name), attribute)


datetime = _Imported("datetime")
email_utils = _Imported("email.utils")
kest_mail = _Imported("kest_mail")

def collect_often():
    """Makes the collector start at (nearly) every allocation of a container.
    A free-threaded interpreter also waits for a quarter of its long-lived
    objects to be allocated, unless the next generation's threshold is 0."""
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        gc.set_threshold(1, 0)
    else:
        gc.set_threshold(1)


# ---------------------------------------------------------------- the two implementations

# The implementations are the twins of listing.py, loaded as it loads them.
load = listing.load


# ---------------------------------------------------------------- what a case reports

# The locals that a traceback entry of the module shows; the listing's
# frames hold a few helpers of their own besides.
SHOWN_LOCALS = (
    "cls", "payload", "header", "attachments", "content", "total_recipients", "parsed_mail",
    "attachment", "parsed",
)


def own_file(impl):
    """The file name that the implementation's own traceback entries bear."""
    return impl.PelornMail.__dict__["parse_attachment"].__func__.__code__.co_filename


def canon(value):
    """`value` as JSON that two processes can compare: no addresses, dict
    items in order, mails and attachments by their fields."""
    if value is None or type(value) in (bool, int, str):
        return value
    if type(value) is float:
        return value if value == value and abs(value) != float("inf") else repr(value)
    if isinstance(value, kest_mail.Mail) or isinstance(value, kest_mail.MailAttachment):
        fields = {}
        for field in type(value).__fields__:
            fields[field.name] = canon(value.__dict__.get(field.name, "<unset>"))
        return {"object": type(value).__name__, "fields": fields}
    if isinstance(value, dict):
        return {"dict": type(value).__name__, "items": [[canon(k), canon(v)] for k, v in dict.items(value)]}
    if isinstance(value, list):
        return [canon(item) for item in list.__iter__(value)]
    if isinstance(value, tuple):
        return {"tuple": [canon(item) for item in value]}
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    return {"object": type(value).__name__}


def entries(error, impl):
    """(code name, line, {local: type name}) of the implementation's own
    traceback entries of the compared code."""
    found = []
    filename = own_file(impl)
    traceback = error.__traceback__
    while traceback is not None:
        code = traceback.tb_frame.f_code
        if code.co_filename == filename and code.co_name in TRANSLATED_CODE:
            local = traceback.tb_frame.f_locals
            names = (LOOP_VARIABLE[traceback.tb_lineno],) if code.co_name == "<listcomp>" else SHOWN_LOCALS
            shown = {name: type(local[name]).__name__ for name in names if name in local}
            found.append([code.co_name, traceback.tb_lineno, shown])
        traceback = traceback.tb_next
    return found


def raised(error, impl, with_entries=True):
    report = {
        "type": type(error).__name__,
        "message": str(error),
        "context": None if error.__context__ is None else type(error.__context__).__name__,
    }
    if with_entries:
        report["entries"] = entries(error, impl)
    return {"raised": report}


def outcome(impl, run, with_entries=True):
    """{"returned": canon(result)} or {"raised": ...} of run()."""
    try:
        result = run()
    except Exception as error:
        return raised(error, impl, with_entries)
    return {"returned": canon(result)}


def in_thread(run, stack_kib=0):
    """run() in a new thread of a stack of `stack_kib` KiB, or of the
    platform's default size."""
    result = []
    thread = threading.Thread(target=lambda: result.append(run()))
    default = threading.stack_size(stack_kib * 1024)
    try:
        thread.start()
    finally:
        threading.stack_size(default)
    thread.join()
    return result[0] if result else {"thread": "ended without a result"}


# ---------------------------------------------------------------- payload pieces

DATE = "Mon, 2 Mar 2026 10:00:00"  # no zone: Universal Time
OTHER_DATE = "Tue, 3 Mar 2026 11:30:00 +0100"
ENTRY_A = {"filename": "a.txt", "content": "aGVsbG8=", "size": 5}
ENTRY_B = {"filename": "b.txt", "url": "https://files.example/b.txt"}
ENTRY_C = {"filename": "c.txt", "url": "https://files.example/c.txt"}


def base_header(**changes):
    header = {
        "subject": "Quarterly figures",
        "from": "Ann Example <ann@example.org>",
        "to": "a@example.com, Bo <bo@example.com>",
        "cc": "c@example.com",
        "date": DATE,
    }
    header.update(changes)
    return header


class Hooked(dict):
    """A dict whose get() and item lookup first run the hook of the key, once."""

    def __init__(self, items, on_get=None, on_item=None):
        super().__init__(items)
        self.on_get = dict(on_get or {})
        self.on_item = dict(on_item or {})

    def get(self, key, default=None):
        hook = self.on_get.pop(key, None)
        if hook is not None:
            hook(self)
        return dict.get(self, key, default)

    def __getitem__(self, key):
        hook = self.on_item.pop(key, None)
        if hook is not None:
            hook(self)
        return dict.__getitem__(self, key)


def records():
    """The dicts that hold a mail's fields by name, other than a class's
    namespace, the interpreter's table of interned strings and the tests'
    tables of the listing's lines (TABLES, by the names of the steps): the
    record of a translation under way.

    The interned table maps each string to itself, and from 3.14 on the
    collector tracks it (a dict of strings alone is no longer untracked), so
    that gc.get_objects() lists it, "mail_bcc" and all; the tests' tables
    alike.
    """
    return [
        o for o in gc.get_objects()
        if type(o) is dict and "mail_bcc" in o and "__module__" not in o and not maps_each_key_to_itself(o)
        and not any(o is table for table in TABLES)
    ]


def maps_each_key_to_itself(mapping):
    return all(key is value for key, value in dict.items(mapping))


CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


# ---------------------------------------------------------------- recursion


@contextlib.contextmanager
def recursion_limit(limit):
    """The recursion limit set to `limit` for a while (None: left as it is)."""
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(limit or old)
    try:
        yield
    finally:
        sys.setrecursionlimit(old)


@case
def nested_payload(implementation, argument):
    """parse_payload whose parse_attachment is parse_payload again, `depth` levels."""
    impl = load(implementation)

    class Nested(impl.PelornMail):
        parse_attachment = impl.PelornMail.__dict__["parse_payload"]

        def validate(self):
            pass  # its attachments are mails, not attachments

    payload = {"headers": {"date": DATE}}
    for _ in range(argument["depth"]):
        payload = {"headers": {"date": DATE}, "attachments": [payload]}

    def run():
        try:
            with recursion_limit(argument.get("limit")):
                mail = Nested.parse_payload(payload)
        except Exception as error:
            return raised(error, impl, with_entries=False)
        depth = 0
        while mail.attachments:
            mail = mail.attachments[0]
            depth += 1
        return {"returned": {"depth": depth, "innermost": canon(mail)}}

    return in_thread(run, argument.get("stack", 0)) if argument["thread"] else run()


@case
def nested_entry(implementation, argument):
    """parse_attachment through a from_display that is parse_attachment again."""
    impl = load(implementation)
    entry = {}
    for _ in range(argument["depth"]):
        entry = {"attachment": entry}
    saved = kest_mail.MailAttachment.__dict__["from_display"]
    kest_mail.MailAttachment.from_display = impl.PelornMail.parse_attachment
    try:
        # Traceback entries of a shallow chain only: a deep one's go as deep
        # as each implementation's recursion went.
        def parse():
            with recursion_limit(argument.get("limit")):
                return impl.PelornMail.parse_attachment(entry)

        run = functools.partial(outcome, impl, parse, argument["depth"] <= 100)
        return in_thread(run, argument.get("stack", 0)) if argument["thread"] else run()
    finally:
        kest_mail.MailAttachment.from_display = saved


# ---------------------------------------------------------------- borrowed references


class Payload(dict):
    pass


@case
def dropped_by_caller(implementation, argument):
    """A functools.partial holds the one reference to an argument, the class
    or the function of the call, and a callee replaces it mid-call."""
    impl = load(implementation)
    PelornMail = impl.PelornMail
    what = argument["what"]
    pressure = argument["pressure"]
    if pressure:
        collect_often()

    def drop(replacement):
        call.__setstate__((replacement, (None,), {}, None))
        if pressure or what == "cls":  # a class lives in cycles: only a collection frees it
            gc.collect()

    class Header(dict):
        def get(self, key, default=None):
            if key == "subject":
                if what == "function":
                    drop(print)
                    del Sub.parse_payload
                else:
                    drop(PelornMail.parse_payload)
            return dict.get(self, key, default)

    class Dropping(dict):
        def keys(self):
            drop(PelornMail.parse_attachment)
            return list(dict.keys(self))

    if what == "payload":
        call = functools.partial(PelornMail.parse_payload, Payload(headers=Header(date=DATE), plain="hi"))
    elif what == "cls":
        class Sub(PelornMail):
            pass

        payload = {"headers": Header(date=DATE), "plain": "hi"}  # kept: only the class goes
        call = functools.partial(Sub.parse_payload, payload)
        del Sub  # the partial's bound method is now its one holder outside its own cycles
    elif what == "function":
        class Sub(PelornMail):
            parse_payload = PelornMail.__dict__["parse_payload"]

        del PelornMail.parse_payload  # Sub's namespace holds the function's last classmethod
        call = functools.partial(Sub.parse_payload, {"headers": Header(date=DATE), "plain": "hi"})
    elif what == "entry":
        call = functools.partial(PelornMail.parse_attachment, Dropping(ENTRY_B))
    elif what == "failing entry":
        call = functools.partial(PelornMail.parse_attachment, Dropping(url="https://files.example/b.txt"))
    return outcome(impl, call)


# ---------------------------------------------------------------- the record under construction


class DropsItself:
    """A sequence to the concatenation of the To and Cc recipients whose __add__ takes it out
    of the record that held the last reference to it."""

    def __init__(self, record):
        self.record = record

    def __getitem__(self, index):
        raise IndexError(index)

    def __add__(self, other):
        del self.record["mail_to"]
        return list(other)


@case
def record_unseen(implementation, argument):
    """A callee that runs before the keyword dict of the mail exists looks
    for it and changes whatever it finds."""
    impl = load(implementation)
    found = []

    def meddle():
        for record in records():
            found.append(sorted(record))
            if argument["action"] == "delete bcc":
                del record["mail_bcc"]
            else:
                record["mail_to"] = DropsItself(record)

    callee = argument["callee"]
    if callee == "dumps":
        impl.json = types.SimpleNamespace(dumps=lambda obj, **options: (meddle(), "{}")[1])
    elif callee == "parsedate_to_datetime":
        impl.parsedate_to_datetime = lambda text: (meddle(), email_utils.parsedate_to_datetime(text))[1]

    class Meddling(impl.PelornMail):
        @classmethod
        def parse_attachment(cls, attachment):
            if callee == "parse_attachment":
                meddle()
            return super().parse_attachment(attachment)

    header = base_header()
    if argument["action"] == "delete bcc":
        header["bcc"] = "b@example.com"
    payload = {"headers": header, "plain": "hi", "attachments": [dict(ENTRY_B)]}
    return {"found": found, "outcome": outcome(impl, lambda: Meddling.parse_payload(payload))}


MUTATIONS = {
    "drop cc, change to": lambda record: (record.pop("mail_cc"), record.update(mail_to=["z@example.com"])),
    "move subject last": lambda record: record.update(subject=record.pop("subject")),
    "add a key": lambda record: record.update(extra="extra"),
    "clear": dict.clear,
}


@case
def record_mutated(implementation, argument):
    """get_sender_dict finds the record, which exists by then, and changes
    it: the construction gets what the record then holds. The translation
    that follows, with no callee of that kind, is untouched by the change."""
    impl = load(implementation)
    seen = {}

    class Keywords(impl.PelornMail):
        def __init__(self, **keywords):
            seen.setdefault("keywords", []).append(canon(list(keywords.items())))
            super().__init__(**keywords)

    class Recording(Keywords):
        @classmethod
        def get_sender_dict(cls, address):
            for record in records():
                seen.setdefault("records", []).append(list(record))
                MUTATIONS[argument](record)
            return super().get_sender_dict(address)

    # One recipient: the record is changed once.
    payload = {"headers": base_header(to="a@example.com", cc=""), "plain": "hi"}
    changed = outcome(impl, lambda: Recording.parse_payload(payload))
    payload = {"headers": base_header(to="a@example.com", cc=""), "plain": "hi"}
    return {"outcome": changed, "next": outcome(impl, lambda: Keywords.parse_payload(payload)), "seen": seen}


# ---------------------------------------------------------------- callees that change things mid-call

SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__.replace("_", " ")] = function
    return function


class Renamed:
    """A MailAttachment stand-in whose attachments bear a changed name."""

    @staticmethod
    def from_display(filename, **fields):
        return kest_mail.MailAttachment.from_display(filename="renamed-" + filename, **fields)


def epoch_2000(text):
    return datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


# Each scenario: (the call, what to report afterwards, the attachment list
# that the payload held or None).


@scenario
def header_get_deletes_headers(impl, Sub):
    payload = {"plain": "hi", "attachments": [dict(ENTRY_B)]}
    payload["headers"] = Hooked(base_header(), on_get={"subject": lambda h: payload.pop("headers")})
    return lambda: Sub.parse_payload(payload), payload, payload["attachments"]


@scenario
def header_get_adds_attachments(impl, Sub):
    payload = {"plain": "hi", "attachments": [dict(ENTRY_B)]}
    payload["headers"] = Hooked(base_header(), on_get={"from": lambda h: payload.update(attachments=[dict(ENTRY_C)])})
    return lambda: Sub.parse_payload(payload), payload, payload["attachments"]


@scenario
def header_get_empties_removed_attachments(impl, Sub):
    attachments = [dict(ENTRY_A), dict(ENTRY_B)]
    header = Hooked(base_header(), on_get={"subject": lambda h: attachments.clear()})
    payload = {"headers": header, "attachments": attachments}
    return lambda: Sub.parse_payload(payload), payload, attachments


@scenario
def header_get_clears_header(impl, Sub):
    payload = {"headers": Hooked(base_header(), on_get={"to": dict.clear}), "attachments": [dict(ENTRY_B)]}
    return lambda: Sub.parse_payload(payload), payload, payload["attachments"]


@scenario
def header_get_changes_date(impl, Sub):
    header = Hooked(base_header(), on_get={"bcc": lambda h: h.update(date=OTHER_DATE)})
    payload = {"headers": header}
    return lambda: Sub.parse_payload(payload), payload, None


@scenario
def own_mapping_header_deletes_body(impl, Sub):
    class Header(collections.abc.Mapping):
        def __init__(self, items):
            self.items = items

        def __getitem__(self, key):
            if key == "subject":
                payload.pop("plain", None)
            return self.items[key]

        def __iter__(self):
            return iter(self.items)

        def __len__(self):
            return len(self.items)

    payload = {"headers": Header(base_header()), "plain": "hi", "attachments": [dict(ENTRY_B)]}
    return lambda: Sub.parse_payload(payload), payload, payload["attachments"]


def _attachment_hook(Sub, hook):
    """Sub with a parse_attachment that runs hook(call number) first."""
    calls = []

    class Hooking(Sub):
        @classmethod
        def parse_attachment(cls, attachment):
            calls.append(attachment)
            hook(len(calls))
            return super().parse_attachment(attachment)

    return Hooking


@scenario
def attachment_list_appended(impl, Sub):
    attachments = [dict(ENTRY_A), dict(ENTRY_B)]
    Hooking = _attachment_hook(Sub, lambda n: n == 1 and attachments.append(dict(ENTRY_C)))
    payload = {"headers": base_header(), "attachments": attachments}
    return lambda: Hooking.parse_payload(payload), payload, attachments


@scenario
def attachment_list_cleared(impl, Sub):
    attachments = [dict(ENTRY_A), dict(ENTRY_B), dict(ENTRY_C)]
    Hooking = _attachment_hook(Sub, lambda n: n == 1 and attachments.clear())
    payload = {"headers": base_header(), "attachments": attachments}
    return lambda: Hooking.parse_payload(payload), payload, attachments


@scenario
def attachment_list_item_replaced(impl, Sub):
    attachments = [dict(ENTRY_A), dict(ENTRY_B)]

    def replace(n):
        if n == 1:
            attachments[0] = None  # the item under way loses its last other holder
            attachments[1] = dict(ENTRY_C)

    Hooking = _attachment_hook(Sub, replace)
    payload = {"headers": base_header(), "attachments": attachments}
    return lambda: Hooking.parse_payload(payload), payload, attachments


@scenario
def attachment_list_shrunk_then_failing(impl, Sub):
    attachments = [dict(ENTRY_A), dict(ENTRY_B), dict(ENTRY_C)]

    def shrink(n):
        if n == 2:
            del attachments[0]
            raise LookupError("second entry refused")

    Hooking = _attachment_hook(Sub, shrink)
    payload = {"headers": base_header(), "attachments": attachments}
    return lambda: Hooking.parse_payload(payload), payload, attachments


@scenario
def entry_keys_rebind_MailAttachment(impl, Sub):
    # The first entry's from_display is looked up before its keys() runs.
    first = Entry(ENTRY_A, on_keys=lambda e: setattr(impl, "MailAttachment", Renamed))
    payload = {"headers": base_header(), "attachments": [first, dict(ENTRY_B)]}
    return lambda: Sub.parse_payload(payload), payload, payload["attachments"]


@scenario
def entry_keys_delete_MailAttachment(impl, Sub):
    first = Entry(ENTRY_A, on_keys=lambda e: delattr(impl, "MailAttachment"))
    payload = {"headers": base_header(), "attachments": [first, dict(ENTRY_B)]}
    return lambda: Sub.parse_payload(payload), payload, payload["attachments"]


@scenario
def attachment_rebinds_json(impl, Sub):
    rebound = types.SimpleNamespace(dumps=lambda obj, ensure_ascii: "rebound json")
    Hooking = _attachment_hook(Sub, lambda n: setattr(impl, "json", rebound))
    payload = {"headers": base_header(), "attachments": [dict(ENTRY_B)]}
    return lambda: Hooking.parse_payload(payload), payload, payload["attachments"]


@scenario
def header_get_deletes_json(impl, Sub):
    payload = {"headers": Hooked(base_header(), on_get={"subject": lambda h: delattr(impl, "json")})}
    payload["attachments"] = [dict(ENTRY_B)]
    return lambda: Sub.parse_payload(payload), payload, payload["attachments"]


@scenario
def date_lookup_rebinds_parsedate(impl, Sub):
    # parsedate_to_datetime is looked up before header["date"] is read.
    header = Hooked(base_header(), on_item={"date": lambda h: setattr(impl, "parsedate_to_datetime", epoch_2000)})
    payload = {"headers": header}
    return lambda: Sub.parse_payload(payload), payload, None


@scenario
def header_get_rebinds_parsedate(impl, Sub):
    header = Hooked(base_header(), on_get={"bcc": lambda h: setattr(impl, "parsedate_to_datetime", epoch_2000)})
    payload = {"headers": header}
    return lambda: Sub.parse_payload(payload), payload, None


@scenario
def header_get_rebinds_parse_attachment(impl, Sub):
    swapped = classmethod(lambda cls, a: kest_mail.MailAttachment.from_display(filename="swapped.txt", url="u"))
    header = Hooked(base_header(), on_get={"subject": lambda h: setattr(Sub, "parse_attachment", swapped)})
    payload = {"headers": header, "attachments": [dict(ENTRY_A), dict(ENTRY_B)]}
    return lambda: Sub.parse_payload(payload), payload, payload["attachments"]


@scenario
def sender_rebinds_get_sender_dict(impl, Sub):
    class Rebinding(Sub):
        @classmethod
        def get_sender_dict(cls, address):
            cls.get_sender_dict = classmethod(lambda cls, address: {"email": "rebound@example.com"})
            return super().get_sender_dict(address)

    payload = {"headers": base_header()}
    return lambda: Rebinding.parse_payload(payload), payload, None


class Sender:
    """A get_sender_dict that is no descriptor: cls.get_sender_dict is the
    object itself, which a lookup may keep while no type changes."""

    def __init__(self, action=None, email=None):
        self.action, self.email, self.calls = action, email, 0

    def __call__(self, address):
        self.calls += 1
        # The second call: the first lookups may have given the types their
        # version tags, the second could keep what it found.
        if self.calls == 2 and self.action is not None:
            self.action()
        return {"email": self.email or address.upper()}


def _rebinding_sender(impl, Sub, rebind, kind=Sender):
    """Four recipients; the second call of get_sender_dict, an instance of
    `kind` on the class's base, runs rebind(Class)."""

    class Meta(type(impl.PelornMail)):
        pass

    class Base(Sub, metaclass=Meta):
        pass

    class Class(Base):
        pass

    Base.get_sender_dict = kind(lambda: rebind(Class))
    payload = {"headers": base_header(bcc="a@example.com, b@example.com, c@example.com, d@example.com")}
    return lambda: Class.parse_payload(payload), payload, None


def _rebound(email):
    return Sender(email=email)


@scenario
def plain_sender_rebound_on_class(impl, Sub):
    return _rebinding_sender(impl, Sub, lambda cls: setattr(cls, "get_sender_dict", _rebound("class@example.com")))


@scenario
def plain_sender_rebound_on_base(impl, Sub):
    return _rebinding_sender(impl, Sub, lambda cls: setattr(cls.__base__, "get_sender_dict", _rebound("base@example.com")))


@scenario
def plain_sender_shadowed_by_metaclass_property(impl, Sub):
    return _rebinding_sender(impl, Sub, lambda cls: setattr(
        type(cls), "get_sender_dict", property(lambda cls: _rebound("meta@example.com"))))


@scenario
def plain_sender_deleted(impl, Sub):
    return _rebinding_sender(impl, Sub, lambda cls: delattr(cls.__base__, "get_sender_dict"))


@scenario
def plain_sender_gains_get(impl, Sub):
    # No type that the lookup reads changes: the attribute's own class
    # becomes a descriptor, so that the next lookup binds it.
    class Gaining(Sender):
        pass

    def gain(cls):
        Gaining.__get__ = lambda self, instance, owner: _rebound("bound@example.com")

    return _rebinding_sender(impl, Sub, gain, Gaining)


def _classmethod_sender(action):
    """A get_sender_dict that is a classmethod, whose second call runs action()."""
    calls = []

    def get_sender_dict(cls, address):
        calls.append(address)
        if len(calls) == 2:
            action()
        return {"email": address.upper()}

    return classmethod(get_sender_dict)


@scenario
def classmethod_sender_rebound_on_class(impl, Sub):
    return _rebinding_sender(impl, Sub, lambda cls: setattr(
        cls, "get_sender_dict", classmethod(lambda cls, address: {"email": "class@example.com"})),
        _classmethod_sender)


@scenario
def classmethod_sender_shadowed_by_metaclass_property(impl, Sub):
    return _rebinding_sender(impl, Sub, lambda cls: setattr(
        type(cls), "get_sender_dict", property(lambda cls: _rebound("meta@example.com"))), _classmethod_sender)


@scenario
def classmethod_sender_reinitialised(impl, Sub):
    # The class keeps the same classmethod, which now wraps another function.
    return _rebinding_sender(impl, Sub, lambda cls: vars(cls.__base__)["get_sender_dict"].__init__(
        lambda cls, address: {"email": "again@example.com"}), _classmethod_sender)


@scenario
def sender_appends_to_recipient_list(impl, Sub):
    # The list being made is an ordinary list to a callee that finds it: it
    # holds the items so far, and what is appended to it stays.
    returned = []

    def get_sender_dict(cls, address):
        if len(returned) == 2:
            for found in gc.get_objects():
                if type(found) is list and found is not returned and found == returned:
                    repr(found)
                    found.append("FOUND@EXAMPLE.COM")
        returned.append(address.upper())
        return {"email": address.upper()}

    class Finding(Sub):
        pass

    Finding.get_sender_dict = classmethod(get_sender_dict)
    payload = {"headers": base_header(bcc="a@example.com, b@example.com, c@example.com")}
    return lambda: Finding.parse_payload(payload), payload, None


@scenario
def constructor_rebinds_validate(impl, Sub):
    def refuse(self):
        raise ValueError("validate rebound")

    class Rebinding(Sub):
        def __init__(self, **keywords):
            type(self).validate = refuse
            super().__init__(**keywords)

    payload = {"headers": base_header(), "attachments": [dict(ENTRY_B)]}
    return lambda: Rebinding.parse_payload(payload), payload, payload["attachments"]


@scenario
def entry_item_lookup_deletes_key(impl, Sub):
    entry = Entry(ENTRY_B, on_item={"filename": lambda e: e.items.pop("url")})
    return lambda: Sub.parse_attachment(entry), entry.items, None


@scenario
def entry_item_lookup_grows_live_keys(impl, Sub):
    entry = Entry(ENTRY_B, on_item={"filename": lambda e: e.items.update(size=None)}, live_keys=True)
    return lambda: Sub.parse_attachment(entry), entry.items, None


@scenario
def payload_get_rebinds_own_get(impl, Sub):
    # payload.get("html", payload.get("plain")): the outer get is looked up
    # before the inner call rebinds it.
    class Rebinding(dict):
        def get(self, key, default=None):
            if key == "plain":
                type(self).get = lambda self, key, default=None: "rebound"
            return dict.get(self, key, default)

    payload = Rebinding(headers={"date": DATE}, plain="hi")
    return lambda: Sub.parse_payload(payload), payload, None


@case
def reentrant(implementation, name):
    impl = load(implementation)

    class Sub(impl.PelornMail):
        pass

    run, subject, attachments = SCENARIOS[name](impl, Sub)
    result = {"outcome": outcome(impl, run), "after": canon(subject)}
    if attachments is not None:
        result["same attachments"] = isinstance(subject, dict) and dict.get(subject, "attachments") is attachments
    return result


# ---------------------------------------------------------------- garbage collection


class CollectingHeader(dict):
    def get(self, key, default=None):
        gc.collect()
        return dict.get(self, key, default)

    def __getitem__(self, key):
        gc.collect()
        return dict.__getitem__(self, key)


@case
def collected_everywhere(implementation, fail_at):
    """A collection in every callee and a threshold of one."""
    impl = load(implementation)

    def check(point):
        gc.collect()
        if fail_at == point:
            raise LookupError(f"failing at {point}")

    impl.json = types.SimpleNamespace(dumps=lambda obj, **options: (check("dumps"), json.dumps(obj, **options))[1])
    impl.parsedate_to_datetime = lambda text: (check("date"), email_utils.parsedate_to_datetime(text))[1]

    class Collecting(impl.PelornMail):
        @classmethod
        def parse_attachment(cls, attachment):
            check("parse_attachment")
            return super().parse_attachment(attachment)

        @classmethod
        def get_sender_dict(cls, address):
            check("get_sender_dict")
            return super().get_sender_dict(address)

        def __init__(self, **keywords):
            check("init")
            super().__init__(**keywords)

        def validate(self):
            check("validate")
            return super().validate()

    entry = Entry(ENTRY_C, on_keys=lambda e: gc.collect(), on_item={"url": lambda e: check("entry")})
    payload = {
        "headers": CollectingHeader(base_header(bcc="x@example.com, y@example.com")),
        "html": "<p>hi</p>",
        "attachments": [dict(ENTRY_A), entry, dict(ENTRY_B)],
    }
    collect_often()
    result = outcome(impl, lambda: Collecting.parse_payload(payload))
    return {"outcome": result, "after": canon(payload)}


GC_PAYLOADS = {
    "succeeding": lambda: {"headers": base_header(), "attachments": [dict(ENTRY_A), dict(ENTRY_B)]},
    "failing at the date": lambda: {"headers": base_header(date="no date"), "attachments": [dict(ENTRY_B)]},
    "failing at an attachment": lambda: {"headers": base_header(), "attachments": [dict(ENTRY_A), {"url": "u"}]},
}


@case
def collection_reenters(implementation, outer):
    """A gc callback translates a failing payload whenever a collection
    starts, while the outer translation runs, fails and builds its traceback."""
    impl = load(implementation)
    inner = GC_PAYLOADS["failing at an attachment"]

    def translate_inner():
        got = outcome(impl, lambda: impl.PelornMail.parse_payload(inner()))
        # A collection inside the listing's handler that restores the
        # attachments gives the inner error that handler's as its context.
        got["raised"].pop("context")
        return got

    expected = translate_inner()
    state = {"active": False, "calls": 0, "odd": []}

    def callback(phase, info):
        if phase != "start" or state["active"]:
            return
        state["active"] = True
        try:
            got = translate_inner()
            state["calls"] += 1
            if got != expected and len(state["odd"]) < 3:
                state["odd"].append(got)
        finally:
            state["active"] = False

    payload = GC_PAYLOADS[outer]()
    thresholds = gc.get_threshold()
    gc.callbacks.append(callback)
    collect_often()
    try:
        result = outcome(impl, lambda: impl.PelornMail.parse_payload(payload))
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*thresholds)
    return {"outcome": result, "after": canon(payload), "reentered": state["calls"] > 0, "odd": state["odd"]}


# ---------------------------------------------------------------- sub-interpreters


def _interpreters():
    """create(kind), run(id, code) and destroy(id) of this version's
    sub-interpreter module; kind is "legacy" (shared GIL) or "isolated"."""
    try:
        import _interpreters as api  # 3.13
    except ImportError:
        import _xxsubinterpreters as api  # 3.11, 3.12

        def create(kind):
            return api.create(isolated=kind == "isolated")

        return create, api.run_string, api.destroy

    def run(interpreter, code):
        failure = api.exec(interpreter, code)
        if failure is not None:
            raise RuntimeError(failure.formatted)

    return api.create, run, api.destroy


def translate(impl, rebind_json=False):
    """One translation of a payload without zone: what an interpreter sees."""
    if rebind_json:
        impl.json = types.SimpleNamespace(dumps=lambda obj, **options: "json of this interpreter")
    mail = impl.PelornMail.parse_payload({"headers": {"date": DATE}, "attachments": [dict(ENTRY_A)]})
    return {
        "date": mail.mail_date,
        "raw": mail.raw_content,
        "is mail": isinstance(mail, kest_mail.Mail),
        "attachment": isinstance(mail.attachments[0], kest_mail.MailAttachment),
        "class": id(impl.PelornMail),
    }


def sub_main(implementation, action, path):
    """Runs in a sub-interpreter: loads the implementation and translates,
    appending what it saw to the file at `path`."""
    try:
        impl = load(implementation)
    except ImportError as error:
        report = {"import error": str(error), "names it": listing.NAMES[implementation] in str(error)}
    else:
        try:
            report = translate(impl, rebind_json=action == "rebind json")
        except Exception as error:
            report = raised(error, impl, with_entries=False)
    with open(path, "a", encoding="utf-8") as file:
        file.write(json.dumps(report) + "\n")


ORDERS = {
    # (step, interpreter): interpreter 0 is main, whose steps are "use" and
    # "failing"; a sub is made by "create:KIND", then "use", "rebind json"
    # (use, with a json of its own) and "destroy".
    "sub first, then main": [("create:legacy", 1), ("use", 1), ("destroy", 1), ("use", 0)],
    "main first, then sub": [("use", 0), ("create:legacy", 1), ("rebind json", 1), ("destroy", 1), ("use", 0)],
    "two subs interleaved": [
        ("use", 0), ("create:legacy", 1), ("create:legacy", 2), ("use", 1), ("rebind json", 2),
        ("use", 1), ("destroy", 1), ("use", 2), ("destroy", 2), ("use", 0),
    ],
    "sub destroyed while main goes on": [
        ("use", 0), ("create:legacy", 1), ("use", 1), ("destroy", 1), ("use", 0), ("failing", 0), ("use", 0),
    ],
    # Main loads the implementation first: CPython 3.12.1 itself frees memory
    # twice when a single-phase extension is first loaded in an isolated
    # interpreter, fails there, and is then imported elsewhere.
    "isolated sub": [("use", 0), ("create:isolated", 1), ("use", 1), ("destroy", 1), ("use", 0)],
}


@case
def subinterpreters(implementation, order):
    create, run, destroy = _interpreters()
    path = os.path.abspath("sub-reports.jsonl")
    support = str(pathlib.Path(__file__).resolve().parent)
    interpreters = {}
    steps = []
    # The class each live interpreter reported last, by id: ids compare only
    # while both objects live.
    classes = {}

    def record(where, report):
        if "class" in report:
            own = report.pop("class")
            report["shares class with"] = sorted(w for w, c in classes.items() if w != where and c == own)
            classes[where] = own
        steps.append([where, report])

    for step, where in ORDERS[order]:
        if where == 0:
            impl = load(implementation)
            if step == "use":
                record("main", translate(impl))
            else:
                failing = {"headers": {}, "attachments": [{}]}
                record("main", outcome(impl, lambda: impl.PelornMail.parse_payload(failing)))
        elif step.startswith("create:"):
            if not interpreters and not steps:
                # A sub that comes first must also be the first to import datetime.
                steps.append(["main", {"datetime imported": "datetime" in sys.modules}])
            interpreters[where] = create(step.partition(":")[2])
        elif step == "destroy":
            destroy(interpreters.pop(where))
            classes.pop(f"sub {where}", None)
        else:
            code = (
                f"import sys\nsys.path.insert(0, {support!r})\nimport hostile_child\n"
                f"hostile_child.sub_main({implementation!r}, {step!r}, {path!r})\n"
            )
            run(interpreters[where], code)
            with open(path, encoding="utf-8") as file:
                record(f"sub {where}", json.loads(file.readlines()[-1]))
    return steps


# ---------------------------------------------------------------- Python's call rules and lifetimes

# Callees of `from_display(**entry)` that have a vectorcall of their own, and
# a class, which has none: Python calls each as PyObject_Call does.
KEYWORD_CALLEES = {
    "list": list, "set": set, "tuple": tuple, "dict": dict, "enumerate": enumerate, "map": map, "type": type,
    "class": type("Plain", (), {}),
}


@case
def keyword_expansion(implementation, argument):
    """parse_attachment of an entry through a from_display that is a type."""
    impl = load(implementation)
    impl.MailAttachment = types.SimpleNamespace(from_display=KEYWORD_CALLEES[argument["callee"]])
    items = {int(key) if key.isdigit() else key: value for key, value in argument["entry"].items()}
    entry = Entry(items) if argument["mapping"] else items
    return outcome(impl, lambda: impl.PelornMail.parse_attachment(entry))


@case
def restore_reraises(implementation, how):
    """A failed translation puts the attachments back into a payload whose
    __setitem__ raises: the failure itself again, or another error. The
    failure's final traceback shows where it went."""
    impl = load(implementation)

    class Payload(dict):
        def __setitem__(self, key, value):
            if how == "bare raise":
                raise
            if how == "the handled error":
                raise sys.exc_info()[1]
            raise ValueError("refused")

    payload = Payload(headers={}, attachments=[dict(ENTRY_B)])
    try:
        impl.PelornMail.parse_payload(payload)
    except Exception as error:
        names = []
        traceback = error.__traceback__
        while traceback is not None:
            name = traceback.tb_frame.f_code.co_name
            if name in TRANSLATED_CODE or name == "__setitem__":
                names.append(name)
            traceback = traceback.tb_next
        return {"raised": raised(error, impl)["raised"], "frames": names}
    return {"returned": True}


class Noted(dict):
    """A sender dict that notes when its "email" is read."""

    def __init__(self, log, **items):
        super().__init__(items)
        self.log = log

    def __getitem__(self, key):
        self.log.append("read " + key)
        return dict.__getitem__(self, key)


@case
def sender_lifetime(implementation, argument):
    """A get_sender_dict that is no descriptor and puts another in its place
    on the class: it is freed when its call returns, before its result is
    read."""
    impl = load(implementation)
    log = []

    class Leaving:
        made = 0

        def __init__(self):
            Leaving.made += 1
            self.name = f"sender {Leaving.made}"

        def __call__(self, address):
            log.append("call " + self.name)
            Class.get_sender_dict = Leaving()
            return Noted(log, email=address)

        def __del__(self):
            log.append("del " + self.name)

    class Class(impl.PelornMail):
        pass

    Class.get_sender_dict = Leaving()
    payload = {"headers": base_header(to="a@example.com, b@example.com", cc="")}
    return {"outcome": outcome(impl, lambda: Class.parse_payload(payload)), "log": log}


@case
def replaced_method_freed(implementation, name):
    """The class statement's method, replaced on the class, is freed."""
    import weakref

    impl = load(implementation)
    function = vars(impl.PelornMail)[name].__func__
    reference = weakref.ref(function)
    setattr(impl.PelornMail, name, classmethod(lambda cls, value: value))
    del function
    gc.collect()
    return {"freed": reference() is None}


@case
def changed_behind_proxy(implementation, argument):
    """get_sender_dict rebinds itself in the class's own dict, behind its
    mapping proxy (no type change is announced), and clears the type cache,
    which could otherwise still point at what it replaced: the next
    recipient's lookup finds what the dict then holds."""
    impl = load(implementation)

    class Class(impl.PelornMail):
        @classmethod
        def get_sender_dict(cls, address):
            namespace = next(o for o in gc.get_referents(cls.__dict__) if type(o) is dict)
            namespace["get_sender_dict"] = classmethod(lambda cls, address: {"email": "behind@example.com"})
            sys._clear_type_cache()
            return {"email": address}

    payload = {"headers": base_header(bcc="a@example.com, b@example.com, c@example.com")}
    return outcome(impl, lambda: Class.parse_payload(payload))


@case
def module_referents_changed(implementation, argument):
    """Whatever dict the collector hands out from the module and its
    functions is changed like a record: keys added, reordered, cleared. The
    translations after it are untouched."""
    impl = load(implementation)
    module = sys.modules[listing.NAMES[implementation]]
    reached = list(gc.get_referents(module))
    for method in (impl.PelornMail.parse_payload, impl.PelornMail.parse_attachment):
        reached += gc.get_referents(method.__func__)
    reached += records()
    touched = 0
    for found in reached:
        if type(found) is dict and "mail_bcc" in found and "__module__" not in found:
            touched += 1
            MUTATIONS[argument](found)
    seen = {}

    class Keywords(impl.PelornMail):
        def __init__(self, **keywords):
            seen["keywords"] = list(keywords)
            super().__init__(**keywords)

    payload = {"headers": base_header(to="a@example.com", cc=""), "plain": "hi"}
    return {"touched": touched, "outcome": outcome(impl, lambda: Keywords.parse_payload(payload)), "seen": seen}


# ---------------------------------------------------------------- legacy strings


@case
def legacy_string(implementation, argument):
    import _testcapi

    impl = load(implementation)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # its argument format, not the string
        to = _testcapi.unicode_legacy_string("a@example.com, b@example.com")
        cc = _testcapi.unicode_legacy_string("Zoë <zoe@example.net>")
    payload = {"headers": {"date": DATE, "to": to, "cc": cc}}
    return outcome(impl, lambda: impl.PelornMail.parse_payload(payload))


# ---------------------------------------------------------------- a failed import

FAKE_KEST_MAIL = '''
import os, sys

class Mail:
    pass

class MailAttachment:
    pass

if os.environ.get("FAKE_FIXED"):
    class MailField:
        pass
else:
    # The importing module's statements are running: change its name, then
    # let its import fail for want of MailField.
    IMPORTING = sys.modules["__main__"].IMPORTING = sys.modules[os.environ["FAKE_IMPORTER"]]
    ACTION = os.environ["FAKE_ACTION"]
    if ACTION == "delete":
        del IMPORTING.__name__
    else:
        IMPORTING.__name__ = {"rename": "elsewhere", "not text": 5, "name kest_mail": "kest_mail"}[ACTION]
'''


@case
def stale_after_failed_import(implementation, action):
    folder = pathlib.Path("fake").resolve()
    (folder / "kest_mail").mkdir(parents=True)
    (folder / "kest_mail" / "__init__.py").write_text(FAKE_KEST_MAIL)
    sys.path.insert(0, str(folder))
    sys.modules.pop("kest_mail", None)  # the stand-in, where something imported it already
    name = listing.NAMES[implementation]
    os.environ.update(FAKE_IMPORTER=name, FAKE_ACTION=action)
    try:
        load(implementation)
    except ImportError as error:
        first = {"type": type(error).__name__, "message": str(error).replace(str(folder), "<fake>")}
    else:
        first = "imported"
    failed = sys.modules["__main__"].IMPORTING
    after_failure = {"registered": name in sys.modules, "kest_mail registered": "kest_mail" in sys.modules}
    os.environ["FAKE_FIXED"] = "1"
    fake = sys.modules.get("kest_mail")
    if fake is not None:
        fake.MailField = type("MailField", (), {})
    try:
        retried = load(implementation)
    except Exception as error:
        second = {"type": type(error).__name__, "message": str(error).replace(str(folder), "<fake>")}
    else:
        import kest_mail as fixed

        second = {
            "new module": retried is not failed,
            "has PelornMail": hasattr(retried, "PelornMail"),
            "current MailField": retried.__dict__.get("MailField") is fixed.MailField,
            "registered": sys.modules.get(name) is retried,
        }
    return {"first": first, "after failure": after_failure, "retry": second}


# ---------------------------------------------------------------- function objects


@case
def function_attributes(implementation, argument):
    impl = load(implementation)
    functions = [impl.PelornMail.parse_payload.__func__, impl.PelornMail.parse_attachment.__func__]
    names = ["__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"]
    return {name: [hasattr(function, name) for function in functions] for name in names}



def _wide_code():
    """A code object of 26 local names."""
    namespace = {}
    exec("def wide(" + ", ".join(f"a{i}" for i in range(26)) + "): pass", namespace)
    return namespace["wide"].__code__


class _SplitsIntoNumbers:
    """A To header whose pieces are no text: its line fails in its comprehension."""

    def split(self, *args):
        return [5]


@case
def entry_codes(implementation, poison):
    """Every dict that the collector hands out, from the function's referents
    or its list of objects, that maps lines to code objects gets `poison` at
    every line; then translations fail on the header mapping's line and
    inside the comprehension of the To header's."""
    impl = load(implementation)
    value = {"str": "not a code", "wide code": _wide_code()}[poison]
    function = impl.PelornMail.__dict__["parse_payload"].__func__
    failing = [
        lambda: {"headers": {"date": DATE, "to": _SplitsIntoNumbers()}},
        lambda: {"plain": "no headers"},
    ]
    first = [outcome(impl, lambda make=make: impl.PelornMail.parse_payload(make())) for make in failing]
    found = 0
    for candidate in gc.get_referents(function) + gc.get_objects():
        if type(candidate) is dict and candidate and all(type(key) is int for key in candidate) and \
                any(isinstance(item, types.CodeType) for item in candidate.values()):
            found += 1
            for line in range(-40, 41):
                candidate[line] = value
    again = [outcome(impl, lambda make=make: impl.PelornMail.parse_payload(make())) for make in failing]
    return {"found": found, "first": first, "again": again}


def _without_addresses(text, impl):
    return re.sub(r" at 0x[0-9a-fA-F]+", "", text).replace(impl.__name__, "<module>")


@case
def function_copies(implementation, argument):
    """copy, deepcopy and pickle (by both picklers) of the two functions, as
    they are and once their qualified name resolves to them."""
    impl = load(implementation)
    seen = {}
    for name in ("parse_payload", "parse_attachment"):
        function = impl.PelornMail.__dict__[name].__func__
        report = {
            "copy": copy.copy(function) is function,
            "deepcopy": copy.deepcopy([function])[0] is function,
        }
        for how, dumps in [("pickle", pickle.dumps), ("python pickle", pickle._dumps)]:
            try:
                report[how] = pickle.loads(dumps(function)) is function
            except Exception as error:
                report[how] = [type(error).__name__, _without_addresses(str(error), impl)]
        saved = function.__qualname__
        function.__qualname__ = f"resolvable_{name}"
        setattr(impl, function.__qualname__, function)
        try:
            report["resolvable"] = [pickle.loads(pickle.dumps(function, protocol)) is function
                                    for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
        finally:
            delattr(impl, function.__qualname__)
            function.__qualname__ = saved
        seen[name] = report
    return seen


@case
def frame_source(implementation, argument):
    """Where the code of each method starts, and the source that inspect
    gives for the frame of a failed translation."""
    impl = load(implementation)
    try:
        impl.PelornMail.parse_payload({"plain": "no headers"})
    except KeyError as error:
        traceback = error.__traceback__
    frames = []
    while traceback is not None:
        if traceback.tb_frame.f_code.co_name == "parse_payload":
            frames.append(traceback.tb_frame)
        traceback = traceback.tb_next
    return {
        # The listing's parse_payload is its wrapper's __wrapped__.
        "first lines": [inspect.unwrap(impl.PelornMail.__dict__[name].__func__).__code__.co_firstlineno
                        for name in ("parse_attachment", "parse_payload")],
        "frame source": [inspect.getsource(frame) for frame in frames[-1:]],
        "function source": [inspect.getsource(inspect.unwrap(impl.PelornMail.__dict__[name].__func__).__code__)
                            for name in ("parse_attachment", "parse_payload")],
    }


def main():
    implementation, name, argument = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    result = CASES[name](implementation, argument)
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
