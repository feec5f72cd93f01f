"""Many threads translating at once get what a lone call gets.

The interpreter switches threads as often as it can, and the base-library
hooks of the subclasses below hand the interpreter lock over in the middle of
a call (a sleep, a little file I/O) or raise, so that calls interleave at
every step where the module lets another thread run.
"""

import base64
import itertools
import random
import threading
import time
import traceback

from pelorn.mail import PelornMail

from fakes import Boom, Entry, payload
from tracebacks import MODULE_FILE

THREADS = 16
ROUNDS = 12


class Yielding:
    """What the hooks do to let other threads run: sleep, then a small file
    written and read back."""

    folder = None
    counter = itertools.count()

    @classmethod
    def pause(cls, text):
        time.sleep(0)
        path = cls.folder / f"{threading.get_ident()}-{next(cls.counter)}.txt"
        path.write_text(text, encoding="utf-8")
        assert path.read_text(encoding="utf-8") == text
        path.unlink()


class ReleasingMail(PelornMail):
    """Hooks that release the interpreter lock before doing the real work."""

    @classmethod
    def parse_attachment(cls, attachment):
        Yielding.pause(repr(attachment))
        return super().parse_attachment(attachment)

    @classmethod
    def get_sender_dict(cls, address):
        Yielding.pause(address)
        return super().get_sender_dict(address)


class RaisingMail(ReleasingMail):
    """Releases the lock, then rejects one recipient."""

    @classmethod
    def get_sender_dict(cls, address):
        Yielding.pause(address)
        if address.startswith("reject"):
            raise Boom(f"rejected {address}")
        return super().get_sender_dict(address)


class SlowEntry(Entry):
    """An attachment entry of the caller's own type that sleeps in each item
    lookup, so that other threads run while its keywords are collected."""

    def __getitem__(self, key):
        time.sleep(0)
        return super().__getitem__(key)


def content(text):
    return base64.b64encode(text.encode()).decode()


def own_payload(index, **header):
    """A payload of the thread `index`'s own: its index is in every part."""
    return payload(
        {
            "subject": f"Nachricht {index} — Grüße",
            "from": f'"Sender, No. {index}" <sender{index}@example.org>',
            "to": ", ".join(f"Person {index}.{k} <p{index}.{k}@example.org>" for k in range(4)),
            "cc": f"List (thread {index}) <list{index}@example.org>",
            **header,
        },
        plain=f"plain {index}",
        html=f"<p>html {index}</p>",
        attachments=[
            {"filename": f"a{index}.txt", "content_type": "text/plain", "content": content(f"text {index}")},
            SlowEntry({"filename": f"b{index}.bin", "content": content("x" * index), "disposition": "inline"}),
            {"filename": f"c{index}.pdf", "url": f"https://files.example.org/{index}.pdf"},
        ],
    )


# (name, call): each call builds its input anew and returns it with the outcome.
CASES = [
    ("plain class", lambda i: (PelornMail.parse_payload, own_payload(i))),
    ("releasing hooks", lambda i: (ReleasingMail.parse_payload, own_payload(i))),
    ("bcc", lambda i: (ReleasingMail.parse_payload, own_payload(i, bcc=f"hidden{i}@example.org, h2@example.org"))),
    ("hook raises", lambda i: (RaisingMail.parse_payload, own_payload(i, cc=f"reject{i}@example.org"))),
    ("entry rejected", lambda i: (ReleasingMail.parse_payload, own_payload(i) | {"attachments": [SlowEntry({"filename": f"n{i}"})]})),
    ("bad date", lambda i: (ReleasingMail.parse_payload, own_payload(i, date="not a date"))),
    ("attachment", lambda i: (PelornMail.parse_attachment, SlowEntry({"filename": f"d{i}.txt", "content": content(str(i))}))),
    ("attachment rejected", lambda i: (ReleasingMail.parse_attachment, SlowEntry({"filename": f"e{i}", "content": "%%%"}))),
]


def outcome(name, index):
    """What one call gives, in a form that compares equal between calls."""
    function, argument = dict(CASES)[name](index)
    try:
        result = function(argument)
    except Exception as error:
        entries = [
            (frame.name, frame.lineno)
            for frame in traceback.extract_tb(error.__traceback__)
            if frame.filename == MODULE_FILE
        ]
        kept = isinstance(argument, dict) and "attachments" in argument
        return ("raised", type(error).__name__, str(error), entries, kept)
    if isinstance(result, PelornMail):
        fields = result.fields()
        fields["attachments"] = [vars(attachment) for attachment in fields["attachments"]]
        return ("mail", type(result).__name__, fields, "attachments" in argument)
    return ("attachment", vars(result))


def test_concurrent_calls_match_lone_calls(tmp_path, fast_switching):
    Yielding.folder = tmp_path
    indexes = range(THREADS)
    names = [name for name, _ in CASES]
    # Every thread has its own inputs: its index goes into each of them.
    expected = {(name, index): outcome(name, index) for name in names for index in indexes}
    assert {result[0] for result in expected.values()} == {"mail", "raised", "attachment"}

    start = threading.Barrier(THREADS)
    mismatches = []
    crashed = []
    calls = []

    def work(index):
        try:
            order = random.Random(index)
            start.wait()
            done = 0
            for _ in range(ROUNDS):
                for name in order.sample(names, len(names)):
                    got = outcome(name, index)
                    done += 1
                    if got != expected[name, index]:
                        mismatches.append((name, index, got, expected[name, index]))
            calls.append(done)
        except BaseException as error:  # noqa: BLE001 - reported below
            crashed.append((index, repr(error)))

    threads = [threading.Thread(target=work, args=(index,)) for index in indexes]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not crashed
    assert not mismatches, mismatches[:3]
    assert sum(calls) == THREADS * ROUNDS * len(CASES)
