"""Hostile but legal callers and callees, each in a child interpreter.

Every case runs twice, each time in a fresh process: against the installed
pelorn.mail and against the listing that it performs (support/hostile_child.py
loads either by name and prints what it observed as one JSON line). A crash or a
non-zero exit fails the case with the child's stderr. Where a case states an
outcome, both implementations must show it; unless the case says otherwise,
the module must also show exactly what the listing shows.
"""

import collections
import json
import os
import pathlib
import signal
import subprocess
import sys
import sysconfig

import pytest

from versions import OWN_GIL_INTERPRETERS

CHILD = pathlib.Path(__file__).resolve().parent / "support" / "hostile_child.py"
DATE = "Mon, 2 Mar 2026 10:00:00"
STAMP = 1772445600.0  # DATE read as Universal Time, whatever the host's zone

Case = collections.namedtuple("Case", "name function argument check compare needs", defaults=(None, True, None))


def has_legacy_strings():
    try:
        import _testcapi
    except ImportError:
        return False
    return hasattr(_testcapi, "unicode_legacy_string")


NEEDS = {
    "isolated": (OWN_GIL_INTERPRETERS, "no interpreters with a GIL of their own before 3.12"),
    "legacy strings": (has_legacy_strings(), "no _testcapi.unicode_legacy_string on this version"),
    # A free-threaded collector counts each thread's allocations in batches
    # of 512 before any can start a collection: none starts inside one call.
    "collections by allocation": (not sysconfig.get_config_var("Py_GIL_DISABLED"),
                                  "a free-threaded collector starts no collection inside one translation"),
}


# ---------------------------------------------------------------- stated outcomes


def outcome_of(seen):
    return seen.get("outcome", seen)


def recursion_error(seen):
    # The two count different numbers of frames per level: no depth is asserted.
    assert seen["raised"]["type"] == "RecursionError", seen
    assert seen["raised"]["message"].startswith("maximum recursion depth exceeded"), seen


def chain_of(depth):
    def check(seen):
        assert seen["returned"]["depth"] == depth, seen

    return check


def raises(kind, message):
    def check(seen):
        raised = outcome_of(seen).get("raised")
        assert raised is not None, seen
        assert (raised["type"], raised["message"]) == (kind, message)

    return check


def returns(kind, **fields):
    """A mail or attachment of class `kind` whose fields include those given."""

    def check(seen):
        returned = outcome_of(seen).get("returned")
        assert returned is not None, seen
        assert returned["object"] == kind
        assert {name: returned["fields"][name] for name in fields} == fields

    return check


BODY_ONLY = {"content": "hi", "raw_content": json.dumps({"headers": {"date": DATE}, "plain": "hi"}, ensure_ascii=False)}


def record_unseen(**fields):
    def check(seen):
        assert seen["found"] == [], "a callee that ran before the record's display ended found it"
        returns("Meddling", **fields)(seen)

    return check


RECORD = ["subject", "is_html", "content", "mail_from", "mail_to", "mail_cc", "mail_bcc", "mail_date",
          "attachments", "raw_content"]


def record_found(seen):
    """The one record, complete but for the recipients being computed, is
    what the callee finds: the search that finds no record earlier finds it
    once it exists, and nothing else. The next translation's record is made
    anew, with its keys in their order."""
    assert seen["seen"]["records"] == [RECORD], seen["seen"]
    returns("Keywords", mail_recipients=["a@example.com"])(seen["next"])
    assert [item["tuple"][0] for item in seen["seen"]["keywords"][-1]] == RECORD + ["mail_recipients"]


def collections_agree(seen):
    assert seen["reentered"], "no collection started during the translation"
    assert seen["odd"] == [], "a translation inside a collection went otherwise than outside"


USED = {"date": STAMP, "raw": json.dumps({"headers": {"date": DATE}}), "is mail": True, "attachment": True}
OWN = {**USED, "shares class with": []}  # nothing of another interpreter's
REBOUND = {**OWN, "raw": "json of this interpreter"}
MAIN = ("main", OWN)


def contains(report, items):
    """Whether the dict `report` holds `items`, nested dicts compared the same way."""
    return all(
        key in report and (contains(report[key], value) if isinstance(value, dict) else report[key] == value)
        for key, value in items.items()
    )


def steps(*expected):
    """The interpreters' reports in order, each holding the items given for it."""

    def check(seen):
        assert [where for where, _ in seen] == [where for where, _ in expected], seen
        for (where, report), (_, items) in zip(seen, expected):
            assert contains(report, items), (where, report)

    return check


def isolated(seen):
    """An interpreter with its own GIL: the implementation works there fully."""
    assert [where for where, _ in seen] == ["main", "sub 1", "main"], seen
    (_, before), (_, sub), (_, after) = seen
    assert before == after == sub == OWN, seen


def stale(seen):
    assert isinstance(seen["first"], dict) and seen["first"]["type"] == "ImportError", seen
    assert seen["first"]["message"].startswith("cannot import name 'MailField' from 'kest_mail' (<fake>")
    assert seen["after failure"] == {"registered": False, "kest_mail registered": True}
    assert seen["retry"] == {"new module": True, "has PelornMail": True, "current MailField": True, "registered": True}


def nothing_found(seen):
    """No dict of the implementation's codes is reachable, and the failures
    after the search go as before it."""
    assert seen["found"] == 0, seen
    assert seen["again"] == seen["first"], seen


def copied_as_themselves(seen):
    for name, report in seen.items():
        assert report["copy"] and report["deepcopy"], (name, report)
        assert report["resolvable"] == [True] * len(report["resolvable"]), (name, report)
        assert report["pickle"][0] == "PicklingError", (name, report)


def starts_at_decorator(seen):
    assert seen["first lines"] == [9, 14], seen
    assert seen["frame source"] == [seen["function source"][1]], seen
    assert seen["frame source"][0].startswith("    @classmethod\n    def parse_payload(cls, payload: dict):\n"), seen


def no_slot_offsets(seen):
    assert seen == {name: [False, False] for name in ["__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"]}


# ---------------------------------------------------------------- the table


def recursion():
    """Recursion without end ends in a RecursionError, in a thread too."""
    for thread in ("", " in a thread"):
        argument = {"thread": bool(thread)}
        yield Case(f"payload nested 20000 deep{thread}", "nested_payload", {**argument, "depth": 20000},
                   recursion_error, compare=False)
        yield Case(f"entry nested 200000 deep{thread}", "nested_entry", {**argument, "depth": 200000},
                   recursion_error, compare=False)
    yield Case("payload nested 50 deep", "nested_payload", {"depth": 50, "thread": False}, chain_of(50))
    yield Case("entry nested 50 deep", "nested_entry", {"depth": 50, "thread": False}, raises(
        "TypeError", "PelornMail.parse_attachment() missing 1 required positional argument: 'attachment'"))


def dropped_by_the_caller():
    """The caller's partial held the one reference to the payload, the class,
    the function or the entry, and a callee makes it drop that mid-call."""
    dropped = {
        "payload": returns("PelornMail", **BODY_ONLY),
        "cls": returns("Sub", **BODY_ONLY),
        "function": returns("Sub", **BODY_ONLY),
        "entry": returns("MailAttachment", filename="b.txt", url="https://files.example/b.txt"),
        "failing entry": raises(
            "TypeError", "MailAttachment.from_display() missing 1 required keyword-only argument: 'filename'"),
    }
    for what, check in dropped.items():
        # A class is freed by a collection only: it always gets one.
        for pressure in [True] if what == "cls" else [False, True]:
            name = f"{what} dropped by the caller" + (" under gc pressure" if pressure else "")
            yield Case(name, "dropped_by_caller", {"what": what, "pressure": pressure}, check)


def record_under_construction():
    """Callees that run while the record's values are computed find no
    record; once it exists, the construction gets whatever it then holds."""
    bcc = {"mail_bcc": ["b@example.com"]}
    to = {"mail_to": ["a@example.com", "Bo <bo@example.com>"]}
    for callee, action, fields in [
        ("dumps", "delete bcc", bcc),
        ("dumps", "replace to", to),
        ("parsedate_to_datetime", "delete bcc", bcc),
        ("parse_attachment", "replace to", to),
    ]:
        yield Case(f"{callee} looks for the record to {action}", "record_unseen",
                   {"callee": callee, "action": action}, record_unseen(**fields))
    for mutation in ["drop cc, change to", "move subject last", "add a key", "clear"]:
        yield Case(f"get_sender_dict changes the record: {mutation}", "record_mutated", mutation, record_found)


def changed_mid_call():
    """Callees that change the payload, the header, the attachment list, the
    module's globals or the class between two of their uses."""
    for scenario in [
        "header get deletes headers",
        "header get adds attachments",
        "header get empties removed attachments",
        "header get clears header",
        "header get changes date",
        "own mapping header deletes body",
        "attachment list appended",
        "attachment list cleared",
        "attachment list item replaced",
        "attachment list shrunk then failing",
        "entry keys rebind MailAttachment",
        "entry keys delete MailAttachment",
        "attachment rebinds json",
        "header get deletes json",
        "date lookup rebinds parsedate",
        "header get rebinds parsedate",
        "header get rebinds parse attachment",
        "sender rebinds get sender dict",
        "plain sender rebound on class",
        "plain sender rebound on base",
        "plain sender shadowed by metaclass property",
        "plain sender deleted",
        "plain sender gains get",
        "classmethod sender rebound on class",
        "classmethod sender shadowed by metaclass property",
        "classmethod sender reinitialised",
        "sender appends to recipient list",
        "constructor rebinds validate",
        "entry item lookup deletes key",
        "entry item lookup grows live keys",
    ]:
        yield Case(scenario, "reentrant", scenario)
    # The outer get of payload.get("html", payload.get("plain")) is the one
    # looked up before the inner call rebinds it.
    yield Case("payload get rebinds own get", "reentrant", "payload get rebinds own get", returns("Sub", content="hi"))


def garbage_collection():
    """Collections in every callee, and gc callbacks that translate a failing
    payload, change nothing."""
    for fail_at in [None, "entry", "get_sender_dict", "validate"]:
        yield Case(f"collection in every callee, failing at {fail_at}", "collected_everywhere", fail_at)
    for outer in ["succeeding", "failing at the date", "failing at an attachment"]:
        yield Case(f"gc callback re-enters, outer {outer}", "collection_reenters", outer, collections_agree,
                   needs="collections by allocation")


def subinterpreters():
    """Each interpreter has a module of its own, whatever the order in which
    interpreters come and go."""
    yield Case("sub first, then main", "subinterpreters", "sub first, then main",
               steps(("main", {"datetime imported": False}), ("sub 1", OWN), MAIN))
    yield Case("main first, then sub", "subinterpreters", "main first, then sub",
               steps(MAIN, ("sub 1", REBOUND), MAIN))
    yield Case("two subs interleaved", "subinterpreters", "two subs interleaved",
               steps(MAIN, ("sub 1", OWN), ("sub 2", REBOUND), ("sub 1", OWN), ("sub 2", REBOUND), MAIN))
    yield Case("sub destroyed while main goes on", "subinterpreters", "sub destroyed while main goes on",
               steps(MAIN, ("sub 1", OWN), MAIN, ("main", {"raised": {"type": "KeyError", "message": "'date'"}}), MAIN))
    yield Case("isolated sub", "subinterpreters", "isolated sub", isolated, compare=False, needs="isolated")


def call_rules():
    """Python's own rules for calls and lifetimes, where a shortcut of the
    module's could differ: the way `**` calls a callee that is a type, the
    traceback of a failure re-raised while the attachments are put back, when
    a callee found by a lookup is freed, a class changed behind its back,
    and nothing of the module's own that the collector hands out."""
    for callee in KEYWORD_CALLEES:
        for entry in [{"1": "a"}, {"a": "b"}]:
            for mapping in [False, True]:
                name = f"** into {callee} of {sorted(entry)}" + (" as a mapping" if mapping else "")
                yield Case(name, "keyword_expansion", {"callee": callee, "entry": entry, "mapping": mapping})
    for how in ["bare raise", "the handled error", "another error"]:
        yield Case(f"restore re-raises: {how}", "restore_reraises", how)
    yield Case("sender freed when its call returns", "sender_lifetime", None)
    for name in ["parse_attachment", "parse_payload"]:
        yield Case(f"replaced {name} freed", "replaced_method_freed", name, lambda seen: seen == {"freed": True})
    yield Case("class dict changed behind its proxy", "changed_behind_proxy", None,
               returns("Class", mail_recipients=["a@example.com", "behind@example.com", "behind@example.com"]))
    for mutation in MUTATIONS:
        yield Case(f"module's referents changed: {mutation}", "module_referents_changed", mutation, untouched)


def untouched(seen):
    assert seen["touched"] == 0, seen
    assert seen["seen"]["keywords"] == RECORD + ["mail_recipients"], seen
    returns("Keywords", mail_recipients=["a@example.com"])(seen)


KEYWORD_CALLEES = ["list", "set", "tuple", "dict", "enumerate", "map", "type", "class"]
MUTATIONS = ["drop cc, change to", "move subject last", "add a key", "clear"]


def odd_ends():
    yield Case("legacy string headers", "legacy_string", None, returns(
        "PelornMail", mail_to=["a@example.com", "b@example.com"], mail_cc=["Zoë <zoe@example.net>"]),
        needs="legacy strings")
    # A module whose name changed before its import failed is still taken
    # out of sys.modules, and nothing else is.
    for action in ["rename", "delete", "not text", "name kest_mail"]:
        yield Case(f"failed import after __name__ {action}", "stale_after_failed_import", action, stale)
    yield Case("function objects have no slot offsets", "function_attributes", None, no_slot_offsets)
    # The function's codes of traceback entries are its own: a caller that
    # could put another object there crashed the traceback writer.
    yield Case("entry codes given a str", "entry_codes", "str", nothing_found)
    yield Case("entry codes given a code of 26 locals", "entry_codes", "wide code", nothing_found)
    yield Case("functions copied and pickled", "function_copies", None, copied_as_themselves)
    yield Case("a method's code starts at its decorator", "frame_source", None, starts_at_decorator)


CASES = [
    case
    for group in (recursion, dropped_by_the_caller, record_under_construction, changed_mid_call,
                  garbage_collection, subinterpreters, call_rules, odd_ends)
    for case in group()
]


# ---------------------------------------------------------------- running the children


def run_child(directory, implementation, case):
    """What `case` observed in a fresh interpreter; a crash fails the test."""
    # East of Universal Time: a date read in the local zone shows.
    env = dict(os.environ, TZ="Asia/Tokyo")
    # Development mode fills freed memory, so that an object used after its
    # last reference went shows as a crash rather than as luck.
    command = [sys.executable, "-X", "dev", str(CHILD), implementation, case.function, json.dumps(case.argument)]
    completed = subprocess.run(command, cwd=directory, env=env, capture_output=True, text=True, timeout=120)
    status = completed.returncode
    if status != 0:
        how = f"killed by {signal.Signals(-status).name}" if status < 0 else f"exit status {status}"
        pytest.fail(f"{implementation} child {how}\nstdout:\n{completed.stdout[-4000:]}\n"
                    f"stderr:\n{completed.stderr[-12000:]}", pytrace=False)
    lines = completed.stdout.strip().splitlines()
    assert lines, f"{implementation} child printed nothing\nstderr:\n{completed.stderr[-12000:]}"
    return json.loads(lines[-1])


@pytest.fixture(scope="module")
def observe(tmp_path_factory):
    """Runs a case once per implementation, in a folder of its own."""
    seen = {}

    def observe(case, implementation):
        key = (case.name, implementation)
        if key not in seen:
            seen[key] = run_child(tmp_path_factory.mktemp("hostile"), implementation, case)
        return seen[key]

    return observe


@pytest.mark.parametrize("implementation", ["listing", "module"])
@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_hostile(observe, case, implementation):
    if case.needs is not None:
        available, reason = NEEDS[case.needs]
        if not available:
            pytest.skip(reason)
    seen = observe(case, implementation)
    if case.check is not None:
        case.check(seen)
    if implementation == "module" and case.compare:
        assert seen == observe(case, "listing")
