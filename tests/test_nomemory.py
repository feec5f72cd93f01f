"""Every allocation along parse_payload, parse_attachment and the import may fail.

For each n, a child interpreter makes the n-th allocation of the operation
fail and checks that the operation ends in a result or an exception (never a
crash, an assertion of a debug interpreter, a SystemError), that a failed
parse_payload leaves the payload its attachments, and, under a debug
interpreter, that a failure keeps no reference or memory block. The child is
support/nomemory_child.py; a crash ends it, and the next child goes on after
the n that crashed, so that one crash hides nothing else. The interpreter's
own faults along the way, each named below with what shows it, are skipped.
"""

import collections
import json
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import sysconfig

import pytest

from tracebacks import MODULE_FILE
from versions import running_within

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("the interpreter cannot make allocations fail", allow_module_level=True)

CHILD = pathlib.Path(__file__).resolve().parent / "support" / "nomemory_child.py"
#: Failure points a child tries at most, so that a run stays bounded.
CHUNK = 3000
#: Beyond any operation here: reaching it means the end was never found.
LIMIT = 30000

# CPython 3.11.2's debug build asserts in its evaluation loop when creating
# the cells of a Python function at its entry fails (MAKE_CELL goes to the
# error exit with the stack level unset): the interpreter's own fault, seen
# with the frame of that function on top at no line yet. Any other abort
# counts as a crash.
CELL_ASSERTION = "Assertion `STACK_LEVEL() == 0' failed"
ENTRY_FRAME = re.compile(r'most recent call first\):\n  File "(?P<file>[^"]+)", line \?\?\? in ')
# Its dict item iterators, when the tuple that each one reuses cannot be made,
# are released before the collector tracks them, and the debug build's check
# of that release aborts (dictiter_new): the interpreter's own fault too, of
# an iterator that only Python code makes here (the module makes none).
ITERATOR_ASSERTION = re.compile(
    r"_PyObject_GC_UNTRACK: Assertion .* failed: object not tracked by the garbage collector\n"
    r"(?:.*\n){0,6}object type name: dict_itemiterator\n"
)

# CPython 3.13 (seen on 3.13.0) crashes with SIGSEGV on its own after some
# allocation failures along the import of an extension module:
# PyDict_SetDefaultRef reports a failed resize of the dict as a success,
# counting an entry that it never stored, and the dict's next resize copies
# one entry more than there is. type_ready() fills the dict of a new type
# that way, so PyType_FromSpec crashes when one of those resizes fails (a
# plain dict.setdefault shows it too); or, where the type's dict lives on,
# the collector or that dict's next resize reads the entry that is not
# there, in a later run of the same child.
#
# Every CPython up to 3.15 (seen on 3.11.7, 3.12.1, 3.13.0, 3.14.10 and
# 3.15.2) crashes with SIGSEGV on its own when Python code iterates a dict's
# items and the tuple that the new iterator reuses cannot be made:
# dictiter_new releases the iterator before it tracks it, and
# dictiter_dealloc takes it out of the collector's list it was never in
# (the debug build's check of that release is the dict item iterator
# assertion above). A plain `for key, value in d.items()` shows it; here
# json.dumps's stand-in and the metaclass of kest_mail run such loops, called
# by parse_payload and by the class statement of the module's execution.
#
# Such a crash is told from any other by the C stacks of the child run again
# under gdb: the allocation that failed (the last MemoryError raised) and the
# crash must both lie inside the interpreter functions named, in that order
# from the innermost, the crash at one of the functions of "crashed_at" when
# that is given, and the innermost frame of the module in either stack must
# be the one named (None: the module's initialisation has returned). Each
# fault is looked for on the versions of "versions" (the first, and the last
# or None for any later one). A dict left corrupt crashes only where its
# missing entry happens to point nowhere, so the run again may run through:
# then the crash is that fault's where the run again met it and the point
# that crashed runs through alone, in a fresh child. Without gdb and the
# interpreter's symbols, or when the run again shows none of this, a crash
# counts as a crash.
INTERPRETER_CRASHES = {
    "PyDict_SetDefaultRef taking a failed resize for a success in type_ready": {
        "versions": ((3, 13), None),
        "failed": ["new_keys_object", "dictresize", "dict_setdefault_ref_lock_held", "type_ready"],
        "crashed": ["dictresize", "dict_setdefault_ref_lock_held", "type_ready"],
        "module_frame": r"mail::function_type_new\b",
        "read_later_by": {"dict_traverse", "visit_decref", "build_indices_unicode", "unicode_get_hash"},
    },
    "dictiter_new releasing an untracked dict item iterator": {
        "versions": ((3, 11), (3, 15)),
        "failed": ["tuple_alloc", "dictiter_new", "dictitems_iter", "PyObject_GetIter", "_PyEval_EvalFrameDefault"],
        "crashed": ["dictiter_dealloc", "dictiter_new", "dictitems_iter", "PyObject_GetIter", "_PyEval_EvalFrameDefault"],
        "crashed_at": {"dictiter_dealloc", "_PyObject_GC_UNTRACK"},
        "module_frame": r"mail::(?:\(anonymous namespace\)::parse_payload|run_class_statement)\(",
    },
}


KNOWN_CRASHES = {
    fault: signature for fault, signature in INTERPRETER_CRASHES.items() if running_within(*signature["versions"])
}
#: A frame of a gdb backtrace: its function, up to the list of its arguments.
FRAME = re.compile(r"#\d+\s+(?:0x[0-9a-f]+ in )?(?P<function>.+?) \(")
#: A function of the module (its code is in the namespace mail), or a frame
#: in its shared object that gdb has no name for.
MODULE_FUNCTION = re.compile(r"mail::|PyInit_mail$")
MODULE_OBJECT = re.compile(r" from \S*/pelorn/mail\.cpython")
GDB_SCRIPT = """\
set pagination off
set confirm off
set disable-randomization off
set breakpoint pending on
break _PyErr_NoMemory
commands
silent
echo <failed>\\n
bt
continue
end
run
echo <crashed>\\n
bt
"""


def frames(text):
    """The frames of one gdb backtrace, innermost first: (function, line)."""
    found = []
    for line in text.splitlines():
        match = FRAME.match(line)
        if match is not None:
            found.append((match["function"], line))
    return found


def shows(stack, functions, module_frame):
    """Whether a stack holds frames of the functions, in that order from the
    innermost, and its innermost frame of the module is module_frame (None:
    the stack has no frame of the module)."""
    position = 0
    for function in functions:
        while position < len(stack) and stack[position][0] != function:
            position += 1
        if position == len(stack):
            return False
        position += 1
    own = next(
        (name for name, line in stack if MODULE_FUNCTION.match(name) or MODULE_OBJECT.search(line)),
        None,
    )
    if module_frame is None:
        return own is None
    return own is not None and re.match(module_frame, own) is not None


def known_crash(command, cwd):
    """The interpreter's fault that the child crashed by, when gdb running
    the same child again shows it; else None. The address space is laid out
    at random as in the child's own run (gdb turns that off by default): the
    interpreter's faults that read a dict left broken show where its
    addresses fall."""
    if not KNOWN_CRASHES or shutil.which("gdb") is None:
        return None
    script = cwd / "gdb-commands"
    script.write_text(GDB_SCRIPT)
    rerun = subprocess.run(
        ["gdb", "-batch", "-nx", "-x", str(script), "--args", *command],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=600,
    )
    before, signalled, after = rerun.stdout.partition("received signal SIGSEGV")
    failures = [frames(block) for block in before.split("<failed>")[1:]]
    if not signalled:
        return read_later_elsewhere(failures, command, cwd)
    failed = failures[-1] if failures else []
    crashed = frames(after.partition("<crashed>")[2])
    innermost = {name for name, _ in crashed[:4]}
    for fault, signature in KNOWN_CRASHES.items():
        crashed_at = signature.get("crashed_at")
        if (
            shows(failed, signature["failed"], signature["module_frame"])
            and shows(crashed, signature["crashed"], signature["module_frame"])
            and (crashed_at is None or (crashed and crashed[0][0] in crashed_at))
        ):
            return fault
        # The dict that such a failure leaves is read again later, by the
        # collector or by its own next resize, and crashes there, in another
        # run of the same child.
        if innermost & signature.get("read_later_by", set()) and any(
            shows(stack, signature["failed"], signature["module_frame"]) for stack in failures
        ):
            return f"{fault}, read later"
    return None


def read_later_elsewhere(failures, command, cwd):
    """The fault of a crash that the run again did not repeat: one that
    leaves a dict corrupt, and crashes only where the entry that is not
    there happens to point nowhere (so the same child may run through under
    gdb), when the run again met that fault on its way and the point that
    crashed runs through alone, in a fresh child. Else None."""
    for fault, signature in KNOWN_CRASHES.items():
        if "read_later_by" in signature and any(
            shows(stack, signature["failed"], signature["module_frame"]) for stack in failures
        ):
            alone = subprocess.run([*command[:-2], command[-1], command[-1]], cwd=cwd,
                                   capture_output=True, timeout=600)
            if alone.returncode == 0:
                return f"{fault}, read later"
    return None


class Exploration:
    """The outcomes of one operation, n by n."""

    def __init__(self, operation):
        self.operation = operation
        self.outcomes = collections.Counter()
        self.problems = []
        self.crashes = []
        self.interpreter_faults = []  # (n, the interpreter's fault)
        self.end = None
        self.kept = None  # blocks that a run past the end keeps
        self.children = 0

    def run(self, cwd):
        first = 0
        while self.end is None:
            assert first < LIMIT, f"{self.operation}: no end found below {LIMIT} allocations"
            last = first + CHUNK - 1
            command = [sys.executable, "-X", "dev", str(CHILD), self.operation, str(first), str(last)]
            child = subprocess.run(
                command,
                cwd=cwd,
                capture_output=True,
                text=True,
                timeout=600,
            )
            self.children += 1
            reported = first - 1
            for line in child.stdout.splitlines():
                record = json.loads(line)
                if record[0] == "end":
                    self.end, self.kept = record[1:]
                else:
                    n, outcome, problem = record
                    reported = n
                    self.outcomes[outcome] += 1
                    if problem is not None:
                        self.problems.append((n, outcome, problem))
            if child.returncode != 0:
                self.crashed(reported + 1, child, command, cwd)
                if len(self.crashes) > 20:
                    break
                first = reported + 2
            elif self.end is None:
                first = last + 1
        return self

    def crashed(self, n, child, command, cwd):
        match = ENTRY_FRAME.search(child.stderr)
        if (
            child.returncode == -signal.SIGABRT
            and CELL_ASSERTION in child.stderr
            and match is not None
            and not match["file"].endswith(MODULE_FILE)
        ):
            self.interpreter_faults.append((n, "the cell assertion"))
            return
        if child.returncode == -signal.SIGABRT and ITERATOR_ASSERTION.search(child.stderr):
            self.interpreter_faults.append((n, "the dict item iterator assertion"))
            return
        note = ""
        if child.returncode == -signal.SIGSEGV and KNOWN_CRASHES:
            if shutil.which("gdb") is None:
                note = "\n(gdb is not installed: it would tell whether this is one of the interpreter's own faults)"
            # The same child again, up to the point that crashed.
            fault = known_crash([*command[:-1], str(n)], cwd)
            if fault is not None:
                self.interpreter_faults.append((n, fault))
                return
        self.crashes.append((n, child.returncode, child.stderr[-3000:] + note))

    @property
    def points(self):
        return sum(self.outcomes.values()) + len(self.crashes) + len(self.interpreter_faults)

    def summary(self):
        failures = {k: v for k, v in sorted(self.outcomes.items()) if k != "ok"}
        faults = collections.defaultdict(list)
        for n, fault in self.interpreter_faults:
            faults[fault].append(n)
        skipped = "".join(f", skipped by {fault} at {points}" for fault, points in faults.items())
        return (
            f"{self.operation}: {self.points} failure points tried, last allocation at {self.end}, "
            f"outcomes {failures}, {self.outcomes['ok']} results{skipped}, "
            f"{self.children} children"
        )


# The free-threaded CPython 3.13.5 crashes on its own (SIGSEGV) when some
# allocations fail inside email.utils.parsedate_to_datetime's pure-Python
# code (_parsedate_tz), which parse_payload calls; not told apart by C
# stacks yet, so that exploration is not run there.
FREE_THREADED_PARSE_PAYLOAD = pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="the free-threaded interpreter crashes on its own in _parsedate_tz under allocation failure",
)


@pytest.mark.parametrize(
    "operation",
    [pytest.param("parse_payload", marks=FREE_THREADED_PARSE_PAYLOAD), "parse_attachment", "import",
     "import again"],
)
def test_every_allocation_may_fail(operation, tmp_path, capsys):
    exploration = Exploration(operation).run(tmp_path)
    with capsys.disabled():
        print(f"\n{exploration.summary()}")
    assert not exploration.crashes, "\n\n".join(
        f"n={n}: exit status {status}\n{stderr}" for n, status, stderr in exploration.crashes
    )
    assert not exploration.problems, exploration.problems
    # The operation was really run to its end, and most of the way it failed.
    # How many allocations it makes is the running interpreter's (one
    # parse_attachment makes 19 on 3.11, 8 on 3.14): the end lies at least
    # past those that make the blocks that a whole run keeps.
    assert exploration.end is not None
    assert exploration.kept and exploration.end >= exploration.kept, (exploration.end, exploration.kept)
    assert sum(count for outcome, count in exploration.outcomes.items() if outcome != "ok") > exploration.end // 2
