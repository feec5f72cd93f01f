"""The internal formats and counters that the module relies on, checked on the
running interpreter: each test here fails on a version that changes one."""

import inspect
import json
import sys

import pytest

from fakes import full_payload, replacement
from tracebacks import MODULE_FILE, raised_by


def test_traceback_entry_code_reports_its_line_everywhere(PelornMail):
    # The entry's code carries a location table written by hand: every
    # instruction of it must report the failing line, as the interpreter reads it.
    error = raised_by(lambda: PelornMail.parse_payload({}))
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != MODULE_FILE:
        tb = tb.tb_next
    assert tb is not None and tb.tb_lineno == 16
    code = tb.tb_frame.f_code
    assert {line for _, _, line in code.co_lines()} == {16}
    assert {position[0] for position in code.co_positions()} == {16}


def deepest(make):
    """The deepest nesting that `make(depth)` reaches without a RecursionError."""
    low, high = 1, 1 << 17
    while low < high:
        middle = (low + high + 1) // 2
        try:
            make(middle)
        except RecursionError:
            high = middle - 1
        else:
            low = middle
    return low


def python_frames(depth):
    if depth > 1:
        python_frames(depth - 1)


def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def c_calls(depth):
    # The C encoder counts each level as a guarded C call, with no Python frame.
    json.dumps(nested_lists(depth))


def test_module_frames_give_back_what_they_count(PelornMail):
    # Each call counts its frames against the interpreter's limits while it
    # runs and gives every count back, whichever way it ends: thousands of
    # calls later, Python recursion and guarded C calls go exactly as deep as
    # before. A count kept or given back twice per call moves either depth.
    depths = deepest(python_frames), deepest(c_calls)
    for _ in range(3000):
        entry = full_payload()["attachments"][0]
        PelornMail.parse_attachment(entry)
        PelornMail.parse_payload(full_payload())
        with pytest.raises(TypeError):
            PelornMail.parse_attachment({1: 1})
        with pytest.raises(TypeError):
            PelornMail.parse_payload(full_payload(attachments=[entry, {1: 1}]))
    assert (deepest(python_frames), deepest(c_calls)) == depths


def test_module_frames_count_against_the_recursion_limit(mail, PelornMail, monkeypatch):
    # Each parse_attachment counts one Python frame, as a Python function
    # called from C does, so a recursion through it and a Python callee ends
    # after about half the frames left; a frame that is not counted lets it
    # run twice as deep.
    depth = 0

    def from_display(**entry):
        nonlocal depth
        depth += 1
        return PelornMail.parse_attachment(entry)

    monkeypatch.setattr(mail, "MailAttachment", replacement(from_display))
    limit = 300
    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        error = raised_by(lambda: PelornMail.parse_attachment({"a": 1}))
    finally:
        sys.setrecursionlimit(old_limit)
    assert type(error) is RecursionError
    # Two frames a level (from_display's and the module's), below the frames
    # that the test itself runs in.
    levels = (limit - len(inspect.stack(0))) / 2
    assert abs(depth - levels) <= 5, (depth, levels)


# A nesting through the module in a stack too small for it: the module checks
# the C stack left before each level where the interpreter checks none
# (before 3.14), and the interpreter's own check does from 3.14 on. Each case
# runs in a child, so that a crash fails it; the listing runs beside the
# module in the same child, in a thread of the same stack.
NESTED_IN_SMALL_STACKS = """
    import json
    from hostile_child import nested_entry, nested_payload
    nesting = {{"payload": nested_payload, "entry": nested_entry}}[{kind!r}]
    implementations = ["module"] if {kind!r} == "entry" else ["listing", "module"]
    print(json.dumps({{name: nesting(name, {argument!r}) for name in implementations}}))
"""

#: What the listing gives for a nesting of entries where its own stack
#: suffices: its innermost entry is empty. It does not run beside the module
#: there: the C call between two of its levels overflows these stacks by
#: itself on 3.11 to 3.13.
INNERMOST_EMPTY_ENTRY = {"raised": {
    "type": "TypeError", "message": "PelornMail.parse_attachment() missing 1 required positional argument: 'attachment'",
    "context": None,
}}


def small_stack_cases():
    for stack in (64, 128, 256):
        for depth in (400, 5000):
            # The recursion limit left as it is (a Python frame limit stops
            # the listing first, wherever it does), and lifted, so that only
            # the C stack's check can stop the module.
            for limit in (None, 10**6):
                yield pytest.param("payload", stack, depth, limit, id=f"payloads {depth} deep in {stack} KiB, "
                                   f"limit {limit or 'as it is'}")
            yield pytest.param("entry", stack, depth, 10**6, id=f"entries {depth} deep in {stack} KiB")


@pytest.mark.parametrize("kind, stack, depth, limit", list(small_stack_cases()))
def test_nesting_in_a_small_thread_stack_ends_in_recursion_error_or_the_listings_result(
        run_python, kind, stack, depth, limit):
    argument = {"depth": depth, "thread": True, "stack": stack, "limit": limit}
    seen = run_python(NESTED_IN_SMALL_STACKS.format(kind=kind, argument=argument)).result
    module = seen["module"]
    if module.get("raised", {}).get("type") != "RecursionError":
        assert module == seen.get("listing", INNERMOST_EMPTY_ENTRY)


def test_nesting_in_the_main_thread_ends_within_its_stack_limit(run_python):
    # The main thread's stack grows up to its resource limit. (Not 5,000
    # deep: free-threaded 3.13 itself cannot free a payload nested so deep
    # in 512 KiB, as the failed call leaves it.)
    argument = {"depth": 2000, "thread": False, "limit": 10**6}
    code = NESTED_IN_SMALL_STACKS.format(kind="payload", argument=argument)
    seen = run_python(code, stack_limit=512 * 1024).result
    assert seen["listing"]["returned"]["depth"] == 2000
    assert seen["module"]["raised"]["type"] == "RecursionError"
