"""The module in interpreters made beside the main one: those with a GIL of
their own ("isolated", from 3.12 on) and those that share the main one
("legacy"). Each scenario runs in a child process (tests/support/
interpreters_child.py), which makes the interpreters; in each, the module's
results are compared with the listing's run in that same interpreter."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

CHILD = pathlib.Path(__file__).resolve().parent / "support" / "interpreters_child.py"
sys.path.insert(0, str(CHILD.parent))
import interpreters_child  # noqa: E402
from versions import DATETIME_IN_OWN_GIL_INTERPRETERS, OWN_GIL_INTERPRETERS  # noqa: E402

API = interpreters_child.interpreter_api()
# The development mode's allocator checks the GIL state that CPython 3.13
# writes unguarded whenever it makes an interpreter: under ThreadSanitizer
# (scripts/test-tsan) the children run without it, so that what it reports
# is not that race of CPython's own.
DEV_MODE = [] if "TSAN_OPTIONS" in os.environ else ["-X", "dev"]


def isolated_interpreters_fail():
    """Why this interpreter cannot be tested with interpreters of a GIL of
    their own, or None. CPython 3.12.1 itself corrupts its memory once such
    an interpreter has decoded base64 (the listing's attachments alike), and
    crashes when it exits."""
    if API is None or not OWN_GIL_INTERPRETERS:
        return "no interpreters with a GIL of their own on this interpreter"
    probe = subprocess.run([sys.executable, *DEV_MODE, str(CHILD), "probe", "[]"], capture_output=True)
    if probe.returncode != 0:
        return f"this CPython crashes after base64 in an interpreter with a GIL of its own ({probe.returncode})"
    return None


ISOLATED_FAILS = isolated_interpreters_fail()
# Where concurrent.interpreters or the private module is missing altogether
# (neither is in every build), or only shares the GIL (3.11).
KINDS = [
    pytest.param("isolated", marks=pytest.mark.skipif(ISOLATED_FAILS is not None, reason=str(ISOLATED_FAILS))),
    pytest.param("legacy", marks=pytest.mark.skipif(
        API is None, reason="no module for making interpreters on this interpreter")),
]
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")


def run_child(scenario, *argument):
    completed = subprocess.run(
        [sys.executable, *DEV_MODE, str(CHILD), scenario, json.dumps(argument)],
        capture_output=True, text=True, timeout=900,
    )
    assert completed.returncode == 0, f"child failed ({completed.returncode}):\n{completed.stdout}\n{completed.stderr}"
    return json.loads(completed.stdout.strip().splitlines()[-1])


# Where base64 in an isolated interpreter breaks CPython itself, the rows still
# run there with their attachments given by URL: on 3.12 so through the
# datetime classes' own methods, since its _datetime refuses such interpreters.
WITHOUT_BASE64 = pytest.param("isolated without base64", marks=pytest.mark.skipif(
    ISOLATED_FAILS is None or not ISOLATED_FAILS.startswith("this CPython crashes"),
    reason="base64 works in interpreters with a GIL of their own here, or there are none"))


@pytest.fixture(scope="module", params=KINDS + [WITHOUT_BASE64, "main without _datetime"])
def table(request):
    """The rows' outcomes with each implementation, in one interpreter of a kind."""
    return request.param, run_child("table", request.param)


@pytest.mark.parametrize("row", list(interpreters_child.ROWS))
def test_rows_match_the_listing(table, row):
    kind, report = table
    assert "error" not in report, report
    seen = report["rows"][row]
    assert seen["module"] == seen["listing"]
    if kind == "main without _datetime" or kind != "legacy" and not DATETIME_IN_OWN_GIL_INTERPRETERS:
        # The rows then take the path of the datetime classes' own methods.
        assert report["datetime C API"] is False


@pytest.fixture(scope="module")
def tables_in_main():
    report = run_child("test tables", "main")
    assert report["outcomes"], report
    return report["outcomes"]


@pytest.mark.parametrize("kind", KINDS + ["main without _datetime"])
def test_test_tables_run_as_in_the_main_interpreter(tables_in_main, kind):
    """The payload and attachment test files, each of their tables through
    the module and through the listing, failures and traceback entries
    included, give what they give in the main interpreter."""
    report = run_child("test tables", kind)
    assert "error" not in report, report
    seen = report["outcomes"]
    assert seen.keys() == tables_in_main.keys()
    differed = {test: (outcome, seen[test]) for test, outcome in tables_in_main.items()
                if seen[test] != outcome and not refused_there(kind, seen[test])}
    assert differed == {}


def refused_there(kind, outcome):
    """A test skipped in a made interpreter because it needs an extension
    that refuses to load there (CPython's _testcapi, in one with a GIL of its
    own, and in every one on a free-threaded build)."""
    return (not kind.startswith("main") and outcome.startswith("skipped: ")
            and "does not support loading in subinterpreters" in outcome)


@pytest.mark.parametrize("kind", KINDS)
def test_interpreters_translate_at_once(kind):
    threads = 4
    report = run_child("threads", kind, threads, 40)
    assert report["reports"] == [{"differed": []}] * threads


@pytest.mark.parametrize("kind", KINDS)
def test_interpreters_closed_while_another_translates(kind):
    report = run_child("closed meanwhile", kind, 150, 20)
    assert report["busy"] == {"differed": []}
    assert report["closed meanwhile"] > 0
    assert [json.loads(seen) for seen in report["others"]] == [{"mail date": 1797495302.0}]


@pytest.mark.parametrize("kind", KINDS)
def test_made_used_and_closed_interpreters_hold_no_more_than_the_listing(kind):
    # A thousand on the debug build (scripts/test-debug), where references are
    # counted too; fewer elsewhere, where each takes tens of milliseconds.
    cycles = 1000 if DEBUG_BUILD else 100
    grown = run_child("churn", kind, cycles, 10)
    module, listing = grown["module"], grown["listing"]
    # One object kept per interpreter would add `cycles`; with the two taking
    # turns, the listing's cycles and the module's differ by a few tens of
    # blocks at most when neither keeps anything.
    slack = cycles // 2 + 20
    assert module["blocks"] <= listing["blocks"] + slack, (module, listing)
    assert module["references"] <= listing["references"] + slack, (module, listing)
