"""Child process of the tests of interpreters (tests/test_interpreters.py).

    python interpreters_child.py SCENARIO ARGUMENT

SCENARIO names a function of SCENARIOS, called with ARGUMENT decoded from
JSON; the last line printed is its report, as JSON. The interpreters that a
scenario makes import this file too (in_sub), and write their reports to a
file, which the scenario reads back.

An interpreter's kind is "isolated" (a GIL of its own, and its own
allocator) or "legacy" (the main interpreter's GIL, as embedders such as web
servers make them).
"""

import json
import os
import pathlib
import sys
import tempfile
import threading

import versions  # this script's folder is on sys.path wherever it runs

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent

# What the payloads are made of: a date with a zone, and a To header with a
# group and a semicolon between addresses.
DATE = "Thu, 17 Dec 2026 09:15:02 +0100"
GOOD = {"filename": "a.txt", "content": "aGVsbG8=", "size": 5}
BAD_BASE64 = {"filename": "b.txt", "content": "not base64!", "size": 3}

ROWS = {
    "good": lambda: {
        "headers": {"subject": "Hi", "from": "a@example.org", "to": "b@example.com, c@example.com",
                    "cc": "d@example.com", "date": DATE},
        "plain": "hello", "html": "<p>hello</p>", "attachments": [dict(GOOD)],
    },
    "without headers": lambda: {"plain": "hello", "attachments": [dict(GOOD)]},
    "bad date": lambda: {"headers": {"date": "not a date", "to": "b@example.com"}, "plain": "x"},
    "date without zone": lambda: {"headers": {"date": "Thu, 17 Dec 2026 09:15:02 -0000"}, "plain": "x"},
    "bad base64": lambda: {"headers": {"date": DATE}, "plain": "x", "attachments": [dict(GOOD), dict(BAD_BASE64)]},
    "group and semicolon": lambda: {
        "headers": {"date": DATE, "to": 'Team: "Doe, J" <j@example.com>, k@example.com; l@example.com;m@example.com'},
        "plain": "x",
    },
}


# ---------------------------------------------------------------- the interpreter's own side


def _support():
    sys.path.insert(0, str(HERE))
    import hostile_child

    return hostile_child


def linked(payload):
    """`payload` with its attachments given by URL instead of base64 data."""
    for entry in payload.get("attachments", []):
        entry["url"] = "https://files.example/" + entry.pop("content").rstrip("=!").replace(" ", "-")
    return payload


def row_outcome(child, impl, name, base64=True):
    """What translating row `name` gives: the mail or the error with its
    traceback entries, and the payload afterwards."""
    payload = ROWS[name]() if base64 else linked(ROWS[name]())
    seen = child.outcome(impl, lambda: impl.PelornMail.parse_payload(payload))
    return {"outcome": seen, "after": child.canon(payload)}


def table(base64=True):
    """Every row through the module and through the listing, in this
    interpreter (with the attachments given by URL where not `base64`)."""
    child = _support()
    import datetime

    implementations = {name: child.load(name) for name in child.listing.TWINS}
    return {
        "datetime C API": hasattr(datetime, "datetime_CAPI"),
        "rows": {name: {which: row_outcome(child, impl, name, base64) for which, impl in implementations.items()}
                 for name in ROWS},
    }


def translate_repeatedly(times):
    """The module's outcome of every row, `times` times over, against the
    listing's in this interpreter: the rows that ever differed."""
    child = _support()
    module, listing = child.load("module"), child.load("listing")
    expected = {name: row_outcome(child, listing, name) for name in ROWS}
    differed = set()
    for _ in range(times):
        for name in ROWS:
            if row_outcome(child, module, name) != expected[name]:
                differed.add(name)
    return {"differed": sorted(differed)}


def use_once(implementation):
    """One good translation: that the implementation loads and works here."""
    child = _support()
    impl = child.load(implementation)
    return {"mail date": impl.PelornMail.parse_payload(ROWS["good"]()).mail_date}


# The test files whose tables run in a made interpreter as they do in the
# main one, each table through the module and through the listing; and
# pytest's options there (the plugins left out load extensions that refuse
# such interpreters, and none of them bears on the outcomes).
TEST_FILES = ("tests/test_payload.py", "tests/test_attachment.py")
PYTEST_OPTIONS = ("-q", "-p", "no:cacheprovider", "-p", "no:faulthandler", "-p", "no:hypothesispytest")


def test_tables():
    """The outcome of each test of TEST_FILES run by pytest in this
    interpreter: "passed", or "skipped: " and the reason, or "failed: " and
    the last line of the failure."""
    import pytest

    outcomes = {}

    class Collector:
        @staticmethod
        def pytest_runtest_logreport(report):
            seen = outcomes.get(report.nodeid, "passed")
            if report.failed and not seen.startswith("failed"):
                outcomes[report.nodeid] = "failed: " + str(report.longrepr).strip().splitlines()[-1]
            elif report.skipped and seen == "passed":
                outcomes[report.nodeid] = "skipped: " + str(report.longrepr[-1])
            else:
                outcomes[report.nodeid] = seen

    status = pytest.main([*PYTEST_OPTIONS, "--rootdir", str(ROOT), *(str(ROOT / f) for f in TEST_FILES)],
                         plugins=[Collector()])
    return {"status": int(status), "outcomes": outcomes}


TASKS = {"table": table, "translate repeatedly": translate_repeatedly, "use once": use_once,
         "test tables": test_tables}


def in_sub(task, argument, path):
    """Runs in a made interpreter: the task's report, or its error, into `path`."""
    try:
        report = TASKS[task](*argument)
    except BaseException as error:  # reported, so that the parent sees it
        report = {"error": f"{type(error).__name__}: {error}"}
    pathlib.Path(path).write_text(json.dumps(report), encoding="utf-8")


# ---------------------------------------------------------------- making interpreters


def interpreter_api():
    """(make(kind), run(interpreter, code), close(interpreter)) of this
    version: concurrent.interpreters from 3.14, the private module before.
    None where there is none."""
    try:
        from concurrent import interpreters  # 3.14
    except ImportError:
        pass
    else:
        import _interpreters

        def make(kind):
            if kind == "isolated":
                return interpreters.create()
            return interpreters.Interpreter(_interpreters.create("legacy"))

        return make, lambda interpreter, code: interpreter.exec(code), lambda interpreter: interpreter.close()
    try:
        import _interpreters as api  # 3.13
    except ImportError:
        try:
            import _xxsubinterpreters as api  # 3.12 (3.11: no GIL of their own)
        except ImportError:
            return None

        def make(kind):
            if kind == "isolated" and not versions.OWN_GIL_INTERPRETERS:
                raise RuntimeError("no interpreters with a GIL of their own before 3.12")
            return api.create(isolated=kind == "isolated")

        return make, api.run_string, api.destroy

    def run(interpreter, code):
        failure = api.exec(interpreter, code)
        if failure is not None:
            raise RuntimeError(failure.formatted)

    return api.create, run, api.destroy


class Interpreters:
    """Makes interpreters, runs tasks in them and reads back their reports."""

    def __init__(self, folder):
        self._make, self._run, self._close = interpreter_api()
        self._folder = folder
        self._reports = 0
        self._lock = threading.Lock()
        # One interpreter made or closed at a time: CPython 3.13 initialises
        # the static types of a new interpreter with races of its own, against
        # any thread that makes another or runs at all (ThreadSanitizer reports
        # them); the scenarios make theirs before their threads start.
        self._making = threading.Lock()

    def make(self, kind):
        with self._making:
            return self._make(kind)

    def close(self, interpreter):
        with self._making:
            self._close(interpreter)

    def run(self, interpreter, task, *argument):
        with self._lock:
            self._reports += 1
            path = os.path.join(self._folder, f"report-{self._reports}.json")
        code = (f"import sys\nsys.path.insert(0, {str(HERE)!r})\nimport interpreters_child\n"
                f"interpreters_child.in_sub({task!r}, {list(argument)!r}, {path!r})\n")
        self._run(interpreter, code)
        return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))

    def run_in_new(self, kind, task, *argument):
        """The task's report from an interpreter of `kind` made for it, closed after."""
        interpreter = self.make(kind)
        try:
            return self.run(interpreter, task, *argument)
        finally:
            self.close(interpreter)


# ---------------------------------------------------------------- the scenarios


def _loaded_in_main():
    """The main interpreter loads both implementations (and so datetime)
    first: 3.12.1 itself frees memory twice when a single-phase extension
    (its _datetime) is first loaded in an isolated interpreter and fails there."""
    child = _support()
    child.load("module")
    child.load("listing")


def _without_datetime_module():
    """This main interpreter's _datetime made to fail to import, so that
    datetime is then the pure-Python module."""
    assert "datetime" not in sys.modules
    sys.modules["_datetime"] = None


def scenario_table(folder, kind):
    """The table in a made interpreter of `kind`, or in this main one with
    _datetime failing to import ("main without _datetime"): datetime is then
    the pure-Python module, which has no C API. "isolated without base64"
    gives the attachments by URL, for a CPython that breaks once such an
    interpreter decodes base64 (3.12.1)."""
    if kind == "main without _datetime":
        _without_datetime_module()
        return table()
    _loaded_in_main()
    interpreters = Interpreters(folder)
    if kind == "isolated without base64":
        return interpreters.run_in_new("isolated", "table", False)
    return interpreters.run_in_new(kind, "table")


def scenario_test_tables(folder, kind):
    """The test tables run by pytest in the main interpreter ("main"), with
    _datetime failing to import there ("main without _datetime"), or in a
    made interpreter of `kind`."""
    os.chdir(ROOT)
    if kind.startswith("main"):
        if kind == "main without _datetime":
            _without_datetime_module()
        return test_tables()
    _loaded_in_main()
    return Interpreters(folder).run_in_new(kind, "test tables")


def scenario_threads(folder, kind, threads, times):
    """`threads` threads, each translating in an interpreter of its own at
    once. The interpreters are made before the threads start (CPython 3.13
    makes one with races of its own against every thread that runs: see
    Interpreters), and each thread closes its own (3.12 waits forever to
    close an interpreter from another thread than the one that ran it)."""
    _loaded_in_main()
    interpreters = Interpreters(folder)
    made = [interpreters.make(kind) for _ in range(threads)]
    reports = [None] * threads
    start = threading.Barrier(threads)

    def work(index):
        try:
            start.wait()
            reports[index] = interpreters.run(made[index], "translate repeatedly", times)
        finally:
            interpreters.close(made[index])

    workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return {"reports": reports}


def scenario_closed_meanwhile(folder, kind, times, others):
    """One interpreter translates `times` times over in a thread while the
    main thread uses and closes `others` made before (as in
    scenario_threads), one after another, until it ends. The busy one is
    closed by the thread that ran it."""
    _loaded_in_main()
    interpreters = Interpreters(folder)
    busy = interpreters.make(kind)
    waiting = [interpreters.make(kind) for _ in range(others)]
    report = {}
    started = threading.Event()

    def work():
        try:
            started.set()
            report["busy"] = interpreters.run(busy, "translate repeatedly", times)
        finally:
            interpreters.close(busy)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    closed = []
    while waiting:
        other = waiting.pop()
        try:
            if worker.is_alive():
                closed.append(interpreters.run(other, "use once", "module"))
        finally:
            interpreters.close(other)
    worker.join()
    return {"busy": report.get("busy"), "closed meanwhile": len(closed),
            "others": sorted({json.dumps(seen) for seen in closed})}


def scenario_churn(folder, kind, cycles, warm_up):
    """`cycles` interpreters made, used once with the module and closed, and
    as many with the listing: what the main interpreter holds more after
    them, for each implementation (references on a debug build, memory
    blocks). CPython's own growth over such cycles goes at one rate for a
    while and then at another, and on a free-threaded build memory freed in
    one cycle can go in the next: so the two take turns by runs of ten cycles,
    in the order module, listing, listing, module, and so on."""
    _loaded_in_main()
    import gc

    interpreters = Interpreters(folder)

    def cycle(implementation):
        seen = interpreters.run_in_new(kind, "use once", implementation)
        if "error" in seen:
            raise RuntimeError(seen["error"])

    def held():
        gc.collect()
        return (sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0, sys.getallocatedblocks())

    run = 10
    implementations = _support().listing.TWINS
    for _ in range(warm_up):
        for implementation in implementations:
            cycle(implementation)
    grown = {implementation: {"references": 0, "blocks": 0} for implementation in implementations}
    for turn in range(max(1, cycles // run)):
        for implementation in implementations if turn % 2 == 0 else reversed(implementations):
            references, blocks = held()
            for _ in range(run):
                cycle(implementation)
            references_after, blocks_after = held()
            grown[implementation]["references"] += references_after - references
            grown[implementation]["blocks"] += blocks_after - blocks
    return grown


def scenario_probe(folder):
    """base64 decoded in an interpreter with a GIL of its own, which that
    interpreter then closes: whether this CPython survives it (3.12.1 does
    not, when it exits)."""
    interpreters = Interpreters(folder)
    interpreter = interpreters.make("isolated")
    try:
        interpreters._run(interpreter, "import base64\nbase64.b64decode('aGVsbG8=')\n")
    finally:
        interpreters.close(interpreter)
    return {}


SCENARIOS = {
    "probe": scenario_probe,
    "table": scenario_table,
    "test tables": scenario_test_tables,
    "threads": scenario_threads,
    "closed meanwhile": scenario_closed_meanwhile,
    "churn": scenario_churn,
}


def main():
    scenario, argument = sys.argv[1], json.loads(sys.argv[2])
    with tempfile.TemporaryDirectory() as folder:
        report = SCENARIOS[scenario](folder, *argument)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
