"""Arbitrary payloads and attachment entries end in a result or an exception.

Hypothesis writes recipes (support/fuzz_worker.py says how they read) for
inputs of any shape: JSON-like values, wrong types at every level, mapping,
iterable and text types of the caller's own whose methods raise or return
odd things, huge and deeply nested values. A worker interpreter builds each
input and calls the module with it, so that a crash shows as a failed example
(and shrinks to a small one) instead of ending the test run. Every outcome
must be a result or an ordinary exception, never a SystemError, and a failed
parse_payload leaves the payload its attachments.
"""

import collections
import json
import pathlib
import selectors
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

WORKER = pathlib.Path(__file__).resolve().parent / "support" / "fuzz_worker.py"
EXAMPLES = 300
#: Seconds one case may take before the worker counts as hung.
CASE_TIMEOUT = 120


class Worker:
    """The worker interpreter, started again after a crash."""

    def __init__(self, cwd):
        self.cwd = cwd
        self.process = None
        self.outcomes = collections.Counter()
        self.crashes = 0

    def start(self):
        self.process = subprocess.Popen(
            [sys.executable, "-X", "dev", str(WORKER)],
            cwd=self.cwd,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def run(self, case):
        """The worker's reply to `case`, or a description of its crash."""
        if self.process is None or self.process.poll() is not None:
            self.start()
        try:
            self.process.stdin.write(json.dumps(case) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            ready = selector.select(CASE_TIMEOUT)
        line = self.process.stdout.readline() if ready else ""
        if line:
            reply = json.loads(line)
            self.outcomes[reply["outcome"]] += 1
            return reply
        # No answer: the worker crashed or hangs.
        if self.process.poll() is None:
            self.process.kill()
        status = self.process.wait()
        stderr = self.process.stderr.read()
        self.close()
        self.crashes += 1
        return {"outcome": "crash", "problem": f"the worker ended with status {status}:\n{stderr[-4000:]}"}

    def close(self):
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass
        self.process = None

    def stop(self):
        if self.process is not None:
            self.process.stdin.close()
            self.process.wait(timeout=60)
            self.close()


@pytest.fixture(scope="module")
def worker(request, tmp_path_factory):
    worker = Worker(tmp_path_factory.mktemp("fuzz"))
    yield worker
    worker.stop()
    total = sum(worker.outcomes.values())
    with request.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
        print(f"\nfuzz: {total} cases, {worker.crashes} crashes, outcomes {dict(sorted(worker.outcomes.items()))}")


# ---------------------------------------------------------------- recipes

EXCEPTIONS = [
    "ValueError", "TypeError", "KeyError", "IndexError", "LookupError", "RuntimeError",
    "AttributeError", "StopIteration", "RecursionError", "MemoryError", "Boom",
]

texts = st.text(max_size=20) | st.text(st.characters(blacklist_categories=()), max_size=8)
address_texts = st.lists(
    st.sampled_from(
        ['"Doe, J"', "<a@example.org>", "(c, d)", ",", " ", "\\", '"', "(", ")", "<", ">",
         "b@example.org", "Zoë", "\t", "\u3000", "\n", ";", "@", ":", "[", "]", "<>"]
    ),
    max_size=12,
).map("".join)
def weighted(*choices):
    """A strategy that draws from each of `choices` (weight, strategy) as often
    as its weight says (one_of would count a strategy given twice once)."""
    total = sum(weight for weight, _ in choices)

    def pick(index):
        for weight, strategy in choices:
            if index < weight:
                return strategy
            index -= weight

    return st.integers(0, total - 1).flatmap(pick)


valid_dates = st.sampled_from(
    ["Thu, 17 Dec 2026 09:15:02 +0100", "Thu, 17 Dec 2026 09:15:02", "17 Dec 2026 09:15:02 -0000"]
)
date_texts = weighted(
    (3, valid_dates),
    (1, st.sampled_from(["Thu, 31 Feb 2026 25:61:61 +9999", "", " ", "yesterday", "Thu, 17 Dec 10000 09:15:02 +0100"])),
    (1, texts),
)

scalars = st.one_of(
    st.just(["none"]),
    st.booleans().map(lambda b: ["bool", b]),
    st.integers().map(lambda n: ["int", n]),
    st.sampled_from([2**64, -(2**100), 10**400]).map(lambda n: ["int", n]),
    st.floats().map(lambda x: ["float", repr(x)]),
    texts.map(lambda s: ["str", s]),
    st.binary(max_size=12).map(lambda b: ["bytes", b.hex()]),
)
keys = st.one_of(
    st.sampled_from(["headers", "attachments", "html", "plain", "to", "date", "filename"]).map(lambda s: ["str", s]),
    texts.map(lambda s: ["str", s]),
    st.integers(-3, 3).map(lambda n: ["int", n]),
    st.just(["none"]),
    st.just(["float", "1.0"]),
)
special = st.one_of(
    st.tuples(st.sampled_from([0, 1, 1000, 100_000]), scalars).map(lambda t: ["many", t[0], t[1]]),
    st.tuples(st.sampled_from([1, 1000, 100_000]), texts).map(lambda t: ["repeated text", t[0], t[1]]),
    st.tuples(st.sampled_from([10, 999, 1001, 5000, 100_000]), st.sampled_from(["list", "dict"])).map(
        lambda t: ["deep", t[0], t[1]]
    ),
    st.just(["circular"]),
)


def flaws(values, names):
    flaw = st.one_of(
        st.sampled_from(EXCEPTIONS).map(lambda e: ["raise", e]),
        values.map(lambda r: ["return", r]),
    )
    return st.dictionaries(st.sampled_from(names), flaw, max_size=3)


MAPPING_METHODS = ["keys", "__getitem__", "__contains__", "__iter__", "__len__", "get", "pop", "__setitem__"]
DICT_METHODS = ["keys", "items", "get", "pop", "__getitem__", "__setitem__", "__contains__", "__iter__"]
STR_METHODS = ["split", "strip", "__hash__", "__eq__", "__bool__", "__str__"]
OBJECT_METHODS = [
    "split", "strip", "timestamp", "utcoffset", "replace", "keys", "get", "pop", "validate",
    "__bool__", "__hash__", "__eq__", "__iter__", "__len__", "__getitem__", "__contains__", "__str__",
]


def containers(children):
    pair_lists = st.lists(st.tuples(keys, children).map(list), max_size=4)
    return st.one_of(
        st.lists(children, max_size=4).map(lambda xs: ["list", xs]),
        st.lists(children, max_size=4).map(lambda xs: ["tuple", xs]),
        pair_lists.map(lambda ps: ["dict", ps]),
        st.tuples(pair_lists, flaws(children, DICT_METHODS)).map(lambda t: ["dict subclass", *t]),
        st.tuples(pair_lists, flaws(children, MAPPING_METHODS)).map(lambda t: ["mapping", *t]),
        st.tuples(texts, flaws(children, STR_METHODS)).map(lambda t: ["str subclass", *t]),
        flaws(children, OBJECT_METHODS).map(lambda f: ["object", f]),
        st.tuples(st.lists(children, max_size=4), st.none() | st.integers(0, 4), st.sampled_from(EXCEPTIONS)).map(
            lambda t: ["iterable", *t]
        ),
    )


anything = st.recursive(scalars | special, containers, max_leaves=10)
json_scalars = st.one_of(
    st.just(["none"]),
    st.booleans().map(lambda b: ["bool", b]),
    st.integers().map(lambda n: ["int", n]),
    st.floats().map(lambda x: ["float", repr(x)]),
    texts.map(lambda s: ["str", s]),
)
json_values = st.recursive(
    json_scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=4).map(lambda xs: ["list", xs]),
        st.lists(st.tuples(texts.map(lambda s: ["str", s]), children).map(list), max_size=4).map(
            lambda ps: ["dict", ps]
        ),
    ),
    max_leaves=10,
)
#: Values for a payload: what the JSON encoder can write, more often than not.
values = weighted((2, json_values), (1, anything))


def mapping_of(fields, value_kinds, required=()):
    """Recipes of mostly an exact dict, else a dict subclass, a mapping of its
    own or anything at all, holding `required` and some of `fields`, each with
    a value of its kind, and now and then a stray key."""
    items = st.fixed_dictionaries(
        {name: value_kinds[name] for name in required},
        optional={name: value_kinds[name] for name in fields if name not in required},
    ).map(lambda d: [[["str", k], v] for k, v in d.items()])
    stray = st.lists(st.tuples(keys, values).map(list), max_size=1)
    pair_lists = st.tuples(items, stray).map(lambda t: t[0] + t[1])
    exact = pair_lists.map(lambda ps: ["dict", ps])
    return weighted(
        (6, exact),
        (1, st.tuples(pair_lists, flaws(anything, DICT_METHODS)).map(lambda t: ["dict subclass", *t])),
        (1, st.tuples(pair_lists, flaws(anything, MAPPING_METHODS)).map(lambda t: ["mapping", *t])),
        (1, anything),
    )


def text_or(strategy, other=values):
    """Mostly text drawn from `strategy`, sometimes anything else."""
    return weighted((4, strategy.map(lambda s: ["str", s])), (1, other))


ENTRY_FIELDS = ["filename", "content_type", "size", "disposition", "content_id", "content", "url"]
entries = mapping_of(
    ENTRY_FIELDS,
    {
        "filename": text_or(texts),
        "content_type": text_or(st.just("text/plain")),
        "size": st.one_of(st.none().map(lambda _: ["none"]), st.just(["int", 2]), anything),
        "disposition": text_or(st.sampled_from(["attachment", "inline"])),
        "content_id": text_or(texts),
        "content": text_or(st.sampled_from(["aGk=", "", "!!", "aGk", "aGVsbG8gd29ybGQ="])),
        "url": text_or(st.just("https://files.example.org/f")),
    },
    required=["filename"],
)
addresses = weighted(
    (6, address_texts.map(lambda s: ["str", s])),
    (1, st.tuples(address_texts, flaws(anything, STR_METHODS)).map(lambda t: ["str subclass", *t])),
    (1, st.just(["repeated text", 1000, "a@example.org, "])),
    (1, values),
)
headers = mapping_of(
    ["subject", "from", "to", "cc", "bcc", "date"],
    {
        "subject": text_or(texts),
        "from": text_or(address_texts),
        "to": addresses,
        "cc": addresses,
        "bcc": addresses,
        "date": text_or(date_texts),
    },
    required=["date"],
)
attachment_lists = weighted(
    (4, st.lists(entries, max_size=3).map(lambda xs: ["list", xs])),
    (1, st.tuples(st.lists(entries, max_size=3), st.none() | st.integers(0, 3), st.sampled_from(EXCEPTIONS)).map(
        lambda t: ["iterable", *t]
    )),
    (1, st.tuples(st.sampled_from([2, 1000]), entries).map(lambda t: ["many", *t])),
    (1, anything),
)
payloads = mapping_of(
    ["headers", "html", "plain", "attachments", "extra"],
    {
        "headers": headers,
        "html": text_or(texts),
        "plain": text_or(texts),
        "attachments": attachment_lists,
        "extra": values,
    },
    required=["headers"],
)
cases = weighted((3, payloads.map(lambda r: ["payload", r])), (1, entries.map(lambda r: ["attachment", r])))


@settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
@given(case=cases)
def test_any_input_ends_in_a_result_or_an_exception(worker, case):
    reply = worker.run(case)
    assert reply["problem"] is None, reply["problem"]
