"""Translations that run while other threads change what the module reads.

Eight threads translate their own payloads in a loop and compare every
result with what a lone call gave before the threads started, while other
threads at the same time

* rebind the module's globals json, MailAttachment and parsedate_to_datetime
  to wrappers that give the same results, and back;
* override parse_attachment on the subclass that the translating threads
  call, and remove the override again: each attachment of a result is the
  one or the other's;
* set the functions' __name__, __qualname__ and __annotations__, and read
  them back, through repr() and through the messages of calls that bind no
  arguments.

On a free-threaded interpreter these run truly at once; with the GIL the
interpreter switches threads as often as it can. Every loop is bounded both in
rounds and by a deadline, so the test stops by itself either way.

A last test checks that on a free-threaded interpreter importing the module
leaves the GIL off and warns nothing.
"""

import functools
import json
import re
import sysconfig
import threading
import time
import traceback
import types

import pytest

import pelorn.mail
from pelorn.mail import PelornMail

from fakes import Boom, full_payload, payload
from tracebacks import MODULE_FILE

TRANSLATORS = 8
ROUNDS = 200
#: Seconds after which every thread stops, whatever round it is in.
DEADLINE = 3.0
#: Rounds of a disturbing thread at most, should the translators hang.
MAX_CHANGES = 10**6

FUNCTIONS = {name: vars(PelornMail)[name].__func__ for name in ("parse_payload", "parse_attachment")}
#: The names that the renaming thread sets, the functions' own first.
NAMES = {name: (name, f"{name}_renamed", "x" * 40) for name in FUNCTIONS}
QUALNAMES = {name: (f"PelornMail.{name}", f"Elsewhere.{name}", "Q.<locals>.q") for name in FUNCTIONS}
ANNOTATIONS = {"parse_payload": {"payload": dict}, "parse_attachment": {"attachment": dict}}


class Toggled(PelornMail):
    """The class that the translating threads call: its parse_attachment is
    PelornMail's, or for a while the override below; get_sender_dict rejects
    the addresses that start with "reject"."""

    @classmethod
    def get_sender_dict(cls, address):
        if address.startswith("reject"):
            raise Boom(f"rejected {address}")
        return super().get_sender_dict(address)


def overriding_parse_attachment(cls, attachment):
    """PelornMail's parse_attachment, with the attachment marked."""
    parsed = FUNCTIONS["parse_attachment"](cls, attachment)
    parsed.disposition = "overridden"
    return parsed


OVERRIDE = classmethod(overriding_parse_attachment)


# ---------------------------------------------------------------- the wrappers of the globals

ORIGINALS = {
    "json": pelorn.mail.json,
    "MailAttachment": pelorn.mail.MailAttachment,
    "parsedate_to_datetime": pelorn.mail.parsedate_to_datetime,
}


def wrapped_parsedate(text):
    return ORIGINALS["parsedate_to_datetime"](text)


class WrappedAttachment:
    @classmethod
    def from_display(cls, **fields):
        return ORIGINALS["MailAttachment"].from_display(**fields)


WRAPPERS = {
    "json": types.SimpleNamespace(dumps=functools.partial(json.dumps)),
    "MailAttachment": WrappedAttachment,
    "parsedate_to_datetime": wrapped_parsedate,
}


# ---------------------------------------------------------------- the translations


def recipients(index):
    return ", ".join(f'"Person {index}, No. {k}" <p{index}.{k}@example.org>' for k in range(3))


# (name, call): each call builds its input anew from the thread's index and
# returns (function, argument).
CASES = [
    ("mail", lambda i: (Toggled.parse_payload, full_payload({"subject": f"thread {i}", "to": recipients(i)}))),
    ("bcc", lambda i: (Toggled.parse_payload, full_payload({"bcc": f"hidden{i}@example.org, h@example.org"}))),
    ("minimal", lambda i: (Toggled.parse_payload, payload({"subject": f"minimal {i}"}))),
    ("bad date", lambda i: (Toggled.parse_payload, full_payload({"date": f"not a date {i}"}))),
    ("entry rejected", lambda i: (Toggled.parse_payload, full_payload(attachments=[
        {"filename": f"a{i}.txt", "content": "aGk="}, {"filename": f"none{i}"}]))),
    ("recipient rejected", lambda i: (Toggled.parse_payload, full_payload({"cc": f"reject{i}@example.org"}))),
    ("attachment", lambda i: (Toggled.parse_attachment, {"filename": f"d{i}.txt", "content": "aGk="})),
    ("attachment rejected", lambda i: (Toggled.parse_attachment, {"filename": f"e{i}", "content": "%%%"})),
]
CALLS = dict(CASES)


def attachment_fields(attachment):
    return dict(vars(attachment))


def outcome(name, index):
    """What one call gives, comparable between calls: the mail's fields or
    the attachment's, or the error's type, message and the module's traceback
    entries; and for a payload, whether it holds its own attachments
    afterwards."""
    function, argument = CALLS[name](index)
    attachments = argument.get("attachments")
    try:
        result = function(argument)
    except Exception as error:
        entries = [
            (frame.name, frame.lineno)
            for frame in traceback.extract_tb(error.__traceback__)
            if frame.filename == MODULE_FILE
        ]
        return ("raised", type(error).__name__, str(error), entries, argument.get("attachments") is attachments)
    if isinstance(result, PelornMail):
        fields = result.fields()
        fields["attachments"] = [attachment_fields(item) for item in fields["attachments"]]
        return ("mail", type(result).__name__, fields, "attachments" in argument)
    return ("attachment", attachment_fields(result))


def attachments_of(result):
    if result[0] == "mail":
        return result[2]["attachments"]
    if result[0] == "attachment":
        return [result[1]]
    return []


def without_attachments(result):
    if result[0] == "mail":
        fields = dict(result[2], attachments=len(result[2]["attachments"]))
        return (*result[:2], fields, *result[3:])
    if result[0] == "attachment":
        return ("attachment",)
    return result


def consistent(got, plain, overridden):
    """Whether `got` is what a lone call gives, each attachment parsed by
    PelornMail's parse_attachment or by the override (which may come or go
    between two attachments of one payload)."""
    if got in (plain, overridden):
        return True
    if not without_attachments(got) == without_attachments(plain) == without_attachments(overridden):
        return False
    return all(item in pair for item, pair in zip(attachments_of(got), zip(attachments_of(plain),
                                                                        attachments_of(overridden))))


def lone_outcomes():
    """(name, index) -> (plain, overridden): each call alone, without and
    with the override."""
    plain = {(name, index): outcome(name, index) for name, _ in CASES for index in range(TRANSLATORS)}
    Toggled.parse_attachment = OVERRIDE
    try:
        overridden = {key: outcome(*key) for key in plain}
    finally:
        del Toggled.parse_attachment
    return {key: (plain[key], overridden[key]) for key in plain}


# ---------------------------------------------------------------- the disturbing threads


def rebinding(stop):
    """Swaps each global of the module for its wrapper and back."""
    changes = 0
    try:
        while not stop.is_set() and changes < MAX_CHANGES:
            for name, wrapper in WRAPPERS.items():
                setattr(pelorn.mail, name, wrapper)
                setattr(pelorn.mail, name, ORIGINALS[name])
            changes += 1
    finally:
        for name, original in ORIGINALS.items():
            setattr(pelorn.mail, name, original)
    return changes


def overriding(stop):
    """Puts the override of parse_attachment on Toggled and takes it away."""
    changes = 0
    try:
        while not stop.is_set() and changes < MAX_CHANGES:
            Toggled.parse_attachment = OVERRIDE
            del Toggled.parse_attachment
            changes += 1
    finally:
        if "parse_attachment" in vars(Toggled):
            del Toggled.parse_attachment
    return changes


def renaming(stop):
    """Sets the functions' names, qualified names and annotations in turn."""
    changes = 0
    try:
        while not stop.is_set() and changes < MAX_CHANGES:
            step = changes % 3
            for name, function in FUNCTIONS.items():
                function.__name__ = NAMES[name][step]
                function.__qualname__ = QUALNAMES[name][step]
                function.__annotations__ = dict(ANNOTATIONS[name])
            changes += 1
    finally:
        for name, function in FUNCTIONS.items():
            function.__name__ = NAMES[name][0]
            function.__qualname__ = QUALNAMES[name][0]
            function.__annotations__ = dict(ANNOTATIONS[name])
    return changes


# A call that binds no arguments, with what its message says first.
BAD_CALLS = [
    (lambda: PelornMail.parse_payload(), re.compile(r"(.*)\(\) missing 1 required positional argument: 'payload'")),
    (lambda: PelornMail.parse_attachment(1, 2), re.compile(r"(.*)\(\) takes 2 positional arguments but 3 were given")),
    (lambda: PelornMail.parse_payload(payload=1, other=2),
     re.compile(r"(.*)\(\) got an unexpected keyword argument 'other'")),
]
BAD_CALL_FUNCTION = ["parse_payload", "parse_attachment", "parse_payload"]


def reading(stop):
    """Reads the functions' attributes as the renaming thread sets them;
    returns the number of reads and what was read that was never set."""
    reads, wrong = 0, []
    while not stop.is_set() and reads < MAX_CHANGES:
        for name, function in FUNCTIONS.items():
            if function.__name__ not in NAMES[name]:
                wrong.append(("__name__", function.__name__))
            qualname = function.__qualname__
            if qualname not in QUALNAMES[name]:
                wrong.append(("__qualname__", qualname))
            shown = re.fullmatch(r"<function (.*) at 0x[0-9a-f]+>", repr(function))
            if shown is None or shown[1] not in QUALNAMES[name]:
                wrong.append(("repr", repr(function)))
            if function.__annotations__ != ANNOTATIONS[name]:
                wrong.append(("__annotations__", function.__annotations__))
        for (call, message), name in zip(BAD_CALLS, BAD_CALL_FUNCTION):
            try:
                call()
            except TypeError as error:
                said = message.fullmatch(str(error))
                if said is None or said[1] not in QUALNAMES[name]:
                    wrong.append(("message", str(error)))
            else:
                wrong.append(("no error", name))
        reads += 1
    return reads, wrong


DISTURBERS = {"rebinding": rebinding, "overriding": overriding, "renaming": renaming, "reading": reading}


def test_translations_while_globals_methods_and_names_change(fast_switching):
    expected = lone_outcomes()
    kinds = {result[0] for pair in expected.values() for result in pair}
    assert kinds == {"mail", "raised", "attachment"}
    # The override shows in every attachment that was parsed.
    assert all(plain != overridden for (plain, overridden) in expected.values() if attachments_of(plain))

    start = threading.Barrier(TRANSLATORS + len(DISTURBERS))
    stop = threading.Event()
    deadline = time.monotonic() + DEADLINE
    mismatches, crashed, rounds, reports = [], [], [], {}

    def translate(index):
        try:
            start.wait()
            done = 0
            while done < ROUNDS and time.monotonic() < deadline:
                for name, _ in CASES:
                    got = outcome(name, index)
                    if not consistent(got, *expected[name, index]):
                        mismatches.append((name, index, got, expected[name, index]))
                done += 1
            rounds.append(done)
        except BaseException as error:  # noqa: BLE001 - reported below
            crashed.append(("translator", index, "".join(traceback.format_exception(error))))

    def disturb(name, work):
        try:
            start.wait()
            reports[name] = work(stop)
        except BaseException as error:  # noqa: BLE001 - reported below
            crashed.append((name, "".join(traceback.format_exception(error))))

    translators = [threading.Thread(target=translate, args=(index,)) for index in range(TRANSLATORS)]
    disturbers = [threading.Thread(target=disturb, args=item) for item in DISTURBERS.items()]
    for thread in translators + disturbers:
        thread.start()
    for thread in translators:
        thread.join(DEADLINE + 60)
    stop.set()
    for thread in disturbers:
        thread.join(60)
    assert not any(thread.is_alive() for thread in translators + disturbers)

    assert not crashed, crashed[0]
    assert not mismatches, mismatches[:3]
    assert len(rounds) == TRANSLATORS and min(rounds) >= 1
    reads, wrong = reports.pop("reading")
    assert not wrong, wrong[:5]
    assert reads >= 1 and all(changes >= 1 for changes in reports.values()), reports
    # Everything is as it was.
    assert {name: getattr(pelorn.mail, name) for name in ORIGINALS} == ORIGINALS
    assert "parse_attachment" not in vars(Toggled)
    for name, function in FUNCTIONS.items():
        assert (function.__name__, function.__qualname__) == (NAMES[name][0], QUALNAMES[name][0])
    assert {key: outcome(*key) for key in expected} == {key: plain for key, (plain, _) in expected.items()}


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter")
def test_import_leaves_the_gil_off(run_python, monkeypatch):
    # The child decides on the GIL by itself, not by this process's setting.
    monkeypatch.delenv("PYTHON_GIL", raising=False)
    child = run_python(
        """
        import json, sys, warnings
        before = sys._is_gil_enabled()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import pelorn.mail
            pelorn.mail.PelornMail.parse_attachment({"filename": "a.txt", "content": "aGk="})
        print(json.dumps({"before": before, "after": sys._is_gil_enabled(),
                          "warnings": [f"{w.category.__name__}: {w.message}" for w in caught]}))
        """
    )
    assert child.result == {"before": False, "after": False, "warnings": []}
    assert child.stderr == ""


def test_an_entry_that_other_threads_change(run_python):
    # Eight threads translate one attachment entry, through parse_attachment
    # and inside payloads, while two others add and remove its keys. Each
    # call must pass on the keywords of one state of the entry, read under
    # its lock into a private dict as Python's ** reads it: CPython's call
    # machinery walks a keyword dict without a lock, and crashed when the
    # entry itself was handed to it.
    completed = run_python(
        """
        import json, threading, time
        import kest_mail
        import pelorn.mail
        from pelorn.mail import PelornMail

        class Counting:
            @classmethod
            def from_display(cls, **keywords):
                return kest_mail.MailAttachment.from_display(filename=str(len(keywords)), url="https://x.example/")

        pelorn.mail.MailAttachment = Counting
        entry = {f"k{i}": i for i in range(42)}
        deadline = time.monotonic() + 3.0
        stop = threading.Event()
        seen, failed, rounds = set(), [], []

        def translate():
            done = 0
            try:
                while time.monotonic() < deadline and done < 5000:
                    seen.add(PelornMail.parse_attachment(entry).filename)
                    mail = PelornMail.parse_payload({"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000"},
                                                     "attachments": [entry, entry]})
                    seen.update(attachment.filename for attachment in mail.attachments)
                    done += 1
            except BaseException as error:
                failed.append(repr(error))
            rounds.append(done)

        def change(tag):
            changes = 0
            while not stop.is_set() and changes < 10**6:
                for i in range(50):
                    entry[f"{tag}{i}"] = i
                for i in range(50):
                    del entry[f"{tag}{i}"]
                changes += 1

        translators = [threading.Thread(target=translate) for _ in range(8)]
        changers = [threading.Thread(target=change, args=(tag,)) for tag in "ab"]
        for thread in translators + changers:
            thread.start()
        for thread in translators:
            thread.join()
        stop.set()
        for thread in changers:
            thread.join()
        print(json.dumps([sorted(int(n) for n in seen), failed, min(rounds)]))
        """
    )
    seen, failed, rounds = completed.result
    assert not failed and rounds >= 1
    assert all(42 <= n <= 142 for n in seen)
