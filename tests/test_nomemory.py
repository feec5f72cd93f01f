"""Every allocation along parse_payload, parse_attachment and the import may fail.

For each n, a child interpreter makes the n-th allocation of the operation
fail and checks that the operation ends in a result or an exception (never a
crash, an assertion of a debug interpreter, a SystemError), that a failed
parse_payload leaves the payload its attachments, and, under a debug
interpreter, that a failure keeps no reference or memory block. The child is
support/nomemory_child.py; a crash ends it, and the next child goes on after
the n that crashed, so that one crash hides nothing else.
"""

import collections
import json
import pathlib
import re
import signal
import subprocess
import sys

import pytest

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("the interpreter cannot make allocations fail", allow_module_level=True)

CHILD = pathlib.Path(__file__).resolve().parent / "support" / "nomemory_child.py"
#: Failure points a child tries at most, so that a run stays bounded.
CHUNK = 3000
#: Beyond any operation here: reaching it means the end was never found.
LIMIT = 30000
#: An import that succeeds at the first n of this many children in a row has
#: been run past its last allocation.
IMPORTS_PAST_THE_END = 10
#: Failure points per child: the first import in a process makes what lives as
#: long as the process (interned names, a type) once, so each of its points
#: gets a process of its own; the others share one.
CHUNKS = {"import": 1}

# CPython 3.11.2's debug build asserts in its evaluation loop when creating
# the cells of a Python function at its entry fails (MAKE_CELL goes to the
# error exit with the stack level unset): the interpreter's own fault, seen
# with the frame of that function on top at no line yet. Any other abort
# counts as a crash.
CELL_ASSERTION = "Assertion `STACK_LEVEL() == 0' failed"
ENTRY_FRAME = re.compile(r'most recent call first\):\n  File "(?P<file>[^"]+)", line \?\?\? in ')


class Exploration:
    """The outcomes of one operation, n by n."""

    def __init__(self, operation):
        self.operation = operation
        self.outcomes = collections.Counter()
        self.problems = []
        self.crashes = []
        self.interpreter_faults = []
        self.end = None
        self.children = 0

    def run(self, cwd):
        first = 0
        immediate_imports = 0
        while self.end is None:
            assert first < LIMIT, f"{self.operation}: no end found below {LIMIT} allocations"
            last = first + CHUNKS.get(self.operation, CHUNK) - 1
            child = subprocess.run(
                [sys.executable, "-X", "dev", str(CHILD), self.operation, str(first), str(last)],
                cwd=cwd,
                capture_output=True,
                text=True,
                timeout=600,
            )
            self.children += 1
            reported = first - 1
            imported = None
            for line in child.stdout.splitlines():
                record = json.loads(line)
                if record[0] == "end":
                    self.end = record[1]
                elif record[0] == "imported":
                    imported = record[1]
                else:
                    n, outcome, problem = record
                    reported = n
                    self.outcomes[outcome] += 1
                    if problem is not None:
                        self.problems.append((n, outcome, problem))
            if child.returncode != 0:
                self.crashed(reported + 1, child)
                if len(self.crashes) > 20:
                    break
                first = reported + 2
                immediate_imports = 0
            elif imported is not None:
                immediate_imports = immediate_imports + 1 if imported == first else 0
                if immediate_imports >= IMPORTS_PAST_THE_END:
                    self.end = imported - IMPORTS_PAST_THE_END + 1
                first = imported + 1
            elif self.end is None:
                first = last + 1
        return self

    def crashed(self, n, child):
        match = ENTRY_FRAME.search(child.stderr)
        if (
            child.returncode == -signal.SIGABRT
            and CELL_ASSERTION in child.stderr
            and match is not None
            and not match["file"].endswith("pelorn/mail.py")
        ):
            self.interpreter_faults.append(n)
            return
        self.crashes.append((n, child.returncode, child.stderr[-3000:]))

    @property
    def points(self):
        return sum(self.outcomes.values()) + len(self.crashes) + len(self.interpreter_faults)

    def summary(self):
        failures = {k: v for k, v in sorted(self.outcomes.items()) if k != "ok"}
        return (
            f"{self.operation}: {self.points} failure points tried, last allocation at {self.end}, "
            f"outcomes {failures}, {self.outcomes['ok']} results, "
            f"{len(self.interpreter_faults)} skipped by the interpreter's cell assertion, "
            f"{self.children} children"
        )


@pytest.mark.parametrize("operation", ["parse_payload", "parse_attachment", "import", "import again"])
def test_every_allocation_may_fail(operation, tmp_path, capsys):
    exploration = Exploration(operation).run(tmp_path)
    with capsys.disabled():
        print(f"\n{exploration.summary()}")
    assert not exploration.crashes, "\n\n".join(
        f"n={n}: exit status {status}\n{stderr}" for n, status, stderr in exploration.crashes
    )
    assert not exploration.problems, exploration.problems
    # The operation was really run to its end, and most of the way it failed.
    assert exploration.end is not None and exploration.end > 10
    assert sum(count for outcome, count in exploration.outcomes.items() if outcome != "ok") > exploration.end // 2
