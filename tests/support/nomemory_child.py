"""Child interpreter of the memory exhaustion tests (tests/test_nomemory.py).

    python nomemory_child.py OPERATION FIRST LAST

For each n from FIRST to LAST, runs OPERATION (a key of OPERATIONS) with the n-th memory allocation after the
start made to fail (``_testcapi.set_nomemory(n, n + 1)``), checks the
outcome, and prints one JSON line [n, outcome, problem] for it: outcome is
"ok" for a result, else the exception's type name (with " in a callee"
when the allocation that failed was made by Python code that the module
called); problem is None or what
is wrong. It stops early after a run of successes that shows that n lies past
the operation's last allocation (the line ["end", n, kept], with the number of
memory blocks that a run then allocates and keeps, a least number of its
allocations).

A crash ends the child with a signal or a non-zero status; the parent goes on
after the last n reported.

Under a debug interpreter each n whose failing allocation is the module's
own is run three times more, to see whether a failure at that point keeps
references or memory blocks.
"""

import array
import base64
import gc
import importlib.util
import json
import json.encoder
import sys
import types

import _testcapi

# Run as a script, so its own folder, with the shared helpers, comes first on sys.path.
from fakes import Entry
from tracebacks import entries_of, is_module_code
from versions import JSON_FAULTS_WITHOUT_MEMORY

LEAK_CHECKS = hasattr(sys, "gettotalrefcount")
#: Successes in a row after which n is taken to lie past the last allocation.
PAST_THE_END = 50


#: The items of the attachment entry of the caller's own mapping type.
NOTE = {"filename": "notiz.txt", "content": "aGFsbG8=", "disposition": "inline", "content_id": "<n1>"}


def rich_payload():
    return {
        "headers": {
            "subject": "Квартальный отчёт — Grüße",
            "from": '"Lindqvist, Åsa" <asa@example.org>',
            "to": '"Doe, John" <john@example.com>, Zoë Müller <zoe@example.net>',
            "cc": "Team (weekly, do not reply) <team@example.com>",
            "bcc": "archive@example.org, \"Audit (Ops)\" <audit@example.org>",
            "date": "Thu, 17 Dec 2026 09:15:02",
            "message-id": "<4711@example.org>",
        },
        "plain": "Hallo,\n\nder Entwurf hängt an. — Åsa",
        "html": "<p>Hallo,</p><p>der Entwurf hängt an. — Åsa</p>",
        "attachments": [
            {
                "filename": "bericht.txt",
                "content_type": "text/plain",
                "size": 9,
                "content": base64.b64encode("Grüße!\n".encode()).decode(),
            },
            {"filename": "figures.pdf", "content_type": "application/pdf", "url": "https://x.example/f.pdf"},
            Entry(NOTE),
        ],
    }


# CPython 3.12 and 3.13 (seen on 3.12.1 and 3.13.0) fault inside
# json.dumps(obj, ensure_ascii=False) when an allocation fails there, with
# no part of pelorn.mail involved:
# - MAKE_FUNCTION, when the function cannot be allocated, releases the code
#   object of the function once too often (its error exit both releases it
#   and leaves it on the stack to be released again), and
#   JSONEncoder.iterencode makes a function at each call: a later json.dumps
#   in the process makes a function of freed memory and crashes;
# - the C encoder (_json.c, encoder_call) stores the NULL of a failed final
#   resize of its output into its result tuple and returns the tuple with the
#   MemoryError set, which callers see as a SystemError.
# On those versions the parse_payload runs call, in the module's namespace,
# a stand-in of json whose dumps gives the same text for the payload's types
# without either path: it makes no function while it runs, and its text is
# put together by the string escaper of json and str.join. The module's own
# part, looking up json.dumps and calling it with ensure_ascii=False, and a
# failure inside the callee, are run as before.
JSON_STAND_IN = JSON_FAULTS_WITHOUT_MEMORY

escape_string = json.encoder.encode_basestring


def append_json(value, chunks):
    """Appends the chunks of json.dumps(value, ensure_ascii=False) for a
    value made of dicts with str keys, lists, str, int, bool and None."""
    if isinstance(value, str):
        chunks.append(escape_string(value))
    elif value is None:
        chunks.append("null")
    elif value is True:
        chunks.append("true")
    elif value is False:
        chunks.append("false")
    elif isinstance(value, int):
        chunks.append(int.__repr__(value))
    elif isinstance(value, dict):
        chunks.append("{")
        separator = ""
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError("keys must be str")
            chunks.append(separator)
            chunks.append(escape_string(key))
            chunks.append(": ")
            append_json(item, chunks)
            separator = ", "
        chunks.append("}")
    elif isinstance(value, list):
        chunks.append("[")
        separator = ""
        for item in value:
            chunks.append(separator)
            append_json(item, chunks)
            separator = ", "
        chunks.append("]")
    else:
        raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def dumps(obj, *, ensure_ascii=True):
    if ensure_ascii is not False:
        raise TypeError("the stand-in writes only ensure_ascii=False")
    chunks = []
    append_json(obj, chunks)
    return "".join(chunks)


json_stand_in = types.SimpleNamespace(dumps=dumps)


def summary(mail):
    """What a mail holds, comparable between runs."""
    fields = mail.fields()
    fields["attachments"] = [vars(attachment) for attachment in fields["attachments"]]
    return fields


def chain_has_system_error(error):
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, SystemError):
            return True
        error = error.__cause__ or error.__context__
    return False


class PayloadOperation:
    def __init__(self):
        from pelorn.mail import PelornMail

        self.parse = PelornMail.parse_payload
        # Made with the real json: each result is compared with this mail.
        self.expected = summary(self.parse(rich_payload()))
        if JSON_STAND_IN:
            sys.modules["pelorn.mail"].json = json_stand_in

    def fresh(self):
        payload = rich_payload()
        return payload, payload["attachments"]

    def call(self, state):
        return self.parse(state[0])

    def problem(self, state, ok, result):
        payload, attachments = state
        if ok:
            return None if summary(result) == self.expected else "a different mail"
        if payload.get("attachments") is not attachments:
            return "the payload lost its attachments"
        return None


class AttachmentOperation:
    def __init__(self):
        from pelorn.mail import PelornMail

        self.parse = PelornMail.parse_attachment
        self.expected = vars(self.parse(self.fresh()))

    def fresh(self):
        return Entry(NOTE)

    def call(self, entry):
        return self.parse(entry)

    def problem(self, entry, ok, result):
        if ok and vars(result) != self.expected:
            return "a different attachment"
        return None


class ImportOperation:
    """Loading and executing the extension module, as the import system does
    once it has found the file: the module is made from its spec, registered
    in sys.modules and executed, and taken out again when that fails. What
    the module imports is there already, as in a running program."""

    def __init__(self):
        import email.utils  # noqa: F401
        import kest_mail  # noqa: F401

        self.spec = importlib.util.find_spec("pelorn.mail")
        assert "pelorn.mail" not in sys.modules

    def fresh(self):
        return None

    def call(self, state):
        module = importlib.util.module_from_spec(self.spec)
        sys.modules[self.spec.name] = module
        try:
            self.spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop(self.spec.name, None)
            raise
        return module

    def problem(self, state, ok, result):
        module = sys.modules.pop("pelorn.mail", None)
        if ok:
            return None if "PelornMail" in vars(result) else "an incomplete module"
        # An incomplete module must never be left behind in sys.modules.
        if module is not None and "PelornMail" not in vars(module):
            return "an incomplete module stays registered"
        return None


class ImportAgainOperation(ImportOperation):
    """The same in a process where the module was imported once before, so
    that the interpreter's caches of what it made are warm."""

    def __init__(self):
        super().__init__()
        self.call(None)
        del sys.modules["pelorn.mail"]


OPERATIONS = {
    "parse_payload": PayloadOperation,
    "parse_attachment": AttachmentOperation,
    "import": ImportOperation,
    "import again": ImportAgainOperation,
}


def attempt(operation, n):
    """Runs the operation with the n-th allocation failing: (state, ok, result)."""
    state = operation.fresh()
    ok = False
    result = None
    # Nothing between the two calls allocates but the operation itself.
    _testcapi.set_nomemory(n, n + 1)
    try:
        result = operation.call(state)
        ok = True
    except BaseException as error:
        result = error
    _testcapi.remove_mem_hooks()
    return state, ok, result


def failed_in_the_module(error):
    """Whether the allocation that failed was the module's own (or one of the
    interpreter's C functions that it called), not one made by Python code
    that it called: the innermost traceback entry is the module's, or the
    caller's own when the module added none."""
    code = entries_of(error)[-1].tb_frame.f_code
    return (
        is_module_code(code)
        or (code.co_filename == __file__ and code.co_name == "call")
        # The import system's frame that calls the module's execution.
        or code.co_name == "_call_with_frames_removed"
    )


def keeps_something(operation, n):
    """Whether each of three more runs failing at n keeps references or memory
    blocks, as a leak does (a cache that fills up stops growing)."""
    # Marks in a preallocated array: keeping them creates no object.
    marks = array.array("q", bytes(8 * 8))
    callee = False
    for index in range(4):
        if index:
            state, ok, result = attempt(operation, n)
            operation.problem(state, ok, result)
            # Caches filled by the first run can move the failure into a
            # callee, where the interpreter's own leaks would count.
            callee = callee or not ok and not failed_in_the_module(result)
            del state, ok, result
        sys._clear_type_cache()
        gc.collect()
        marks[2 * index] = sys.gettotalrefcount()
        marks[2 * index + 1] = sys.getallocatedblocks()
    growth = [(marks[i + 2] - marks[i], marks[i + 3] - marks[i + 1]) for i in (0, 2, 4)]
    if callee:
        return None
    if all(refs > 0 for refs, _ in growth) or all(blocks > 0 for _, blocks in growth):
        return f"keeps {growth} (references, blocks) per run"
    return None


def main(name, first, last):
    operation = OPERATIONS[name]()
    checks_leaks = LEAK_CHECKS and getattr(operation, "leak_checks", True)
    successes = 0
    for n in range(first, last + 1):
        state, ok, result = attempt(operation, n)
        if ok:
            outcome = "ok"
        else:
            outcome = type(result).__name__
        problem = operation.problem(state, ok, result)
        if problem is None and not ok and chain_has_system_error(result):
            problem = f"SystemError: {result}"
        # A failure inside Python code that the module called is that code's
        # and the interpreter's to clean up (CPython 3.11 itself keeps
        # references on some such paths); the module's part of it is the
        # path of any exception from a callee, checked in test_leaks.py.
        leak_check = checks_leaks and (ok or failed_in_the_module(result))
        if not ok and not failed_in_the_module(result):
            outcome += " in a callee"
        del state, result
        if problem is None and leak_check:
            problem = keeps_something(operation, n)
        print(json.dumps([n, outcome, problem]), flush=True)
        successes = successes + 1 if ok else 0
        if successes >= PAST_THE_END:
            end = n - PAST_THE_END + 1
            print(json.dumps(["end", end, blocks_kept(operation)]), flush=True)
            return


def blocks_kept(operation):
    """The memory blocks that one run of the operation (past its end, so that
    nothing fails) allocates and keeps, its result among them, as tracemalloc
    counts them: a least number of its allocations that the running
    interpreter gives. None when the run fails."""
    # Imported only now: what tracemalloc imports would change the state that
    # the failure points above were explored in.
    import _tracemalloc
    import tracemalloc

    get_traces = _tracemalloc._get_traces
    state = operation.fresh()
    ok = False
    tracemalloc.start()
    try:
        result = operation.call(state)
        ok = True
    except BaseException as error:
        result = error
    traces = get_traces()
    tracemalloc.stop()
    operation.problem(state, ok, result)
    return len(traces) if ok else None


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
