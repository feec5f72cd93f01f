"""The workers of `python -m pelorn --jobs N`: the payloads translated on several cores.

translated() gives the outcome of each payload in input order, as the
command's one-job path does, while workers translate them in batches:

- threads, where the build is free-threaded and the GIL is off;
- interpreters with a GIL of their own (InterpreterPoolExecutor, 3.14 on),
  where the mail class loads in them;
- processes elsewhere, started by the forkserver (else spawned), never
  forked from a process with threads.

An interpreter or process imports the mail class itself, by its MODULE:NAME,
with the command's module search path. A batch holds up to BATCH_PAYLOADS
payloads and BATCH_BYTES of JSON (or one longer payload), and at most
BATCHES_PER_WORKER batches a worker are in flight, from the one read last to
the one whose outcomes are being written: memory stays bounded however long
the input.

Only the main thread of the command's process takes SIGINT: processes are
started with it blocked and ignore it. When the command stops early (SIGINT,
a reader gone away), the work that no worker has begun is dropped: threads
stop after the payload in hand, interpreters and processes after the batch
in hand (a process may have taken one more).
"""

from __future__ import annotations

import collections
import contextlib
import importlib
import os
import signal
import sys
import threading
from collections.abc import Callable, Generator, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Protocol

from pelorn._explainer import exception_line
from pelorn._outcome import Outcome, Settings, translate

# pickle, which only interpreters need, is imported where they use it: the
# one-job path starts 1.5 ms sooner without it.
if TYPE_CHECKING:
    from concurrent.futures import Executor, Future

BATCH_PAYLOADS = 256
BATCH_BYTES = 1 << 18
BATCHES_PER_WORKER = 2

# The class that the workers translate with when --class names none.
DEFAULT_CLASS = ("pelorn.mail", "PelornMail")

# A payload: where it came from, its JSON, a hint for an error of the JSON.
Payload = tuple[str, bytes, str]


class Source(Protocol):
    """The command's input: its payloads, the bytes read so far, and where
    it reports a file that cannot be read."""

    errors: Any
    read: int

    def payloads(self) -> Generator[Payload, None, None]: ...


class WorkersFailed(Exception):
    """The workers cannot translate: exit status 2, the message on standard error."""


def cores() -> int:
    """How many cores this process may use."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def worker_kind() -> str:
    """What this interpreter's workers are: "threads", "interpreters" or "processes"."""
    if not getattr(sys, "_is_gil_enabled", lambda: True)():
        return "threads"
    return "interpreters" if sys.version_info >= (3, 14) else "processes"


# ------------------------------------------------------------------ in a worker

# In an interpreter or process of the workers: the mail class and the
# settings, or why the class cannot be imported there.
_loaded: tuple[Any, Settings] | str = "nothing loaded"


def load(path: list[str], reference: tuple[str, str], settings: Settings) -> None:
    """A worker's initializer: imports the class that `reference` (MODULE,
    NAME) names, with the command's module search path. It never raises,
    which would put a traceback on standard error: ready() tells."""
    global _loaded
    sys.path[:] = path
    module_name, name = reference
    try:
        found: Any = importlib.import_module(module_name)
        for part in name.split("."):
            found = getattr(found, part)
    except BaseException as error:
        _loaded = f"{module_name}:{name}: {exception_line(error)}"
    else:
        _loaded = (found, settings)


def load_in_process(path: list[str], reference: tuple[str, str], settings: Settings) -> None:
    """load(), in a worker process: SIGINT is for the command's process alone."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    load(path, reference, settings)


def ready() -> str | None:
    """Why this worker cannot translate, or None."""
    return _loaded if isinstance(_loaded, str) else None


def translate_batch(batch: Sequence[Payload]) -> list[Outcome | None]:
    """translate_all() with the class that load() imported."""
    if isinstance(_loaded, str):
        raise RuntimeError(_loaded)
    mail_class, settings = _loaded
    return translate_all(mail_class, settings, batch)


def translate_pickled(batch: bytes) -> bytes:
    """translate_batch() of a pickled batch, its outcomes pickled: an
    interpreter's own way to pass a list is many times slower than pickling
    it (docs/performance.md, "The command on several cores")."""
    import pickle

    return pickle.dumps(translate_batch(pickle.loads(batch)), pickle.HIGHEST_PROTOCOL)


def translate_all(mail_class: Any, settings: Settings, batch: Sequence[Payload],
                  stop: threading.Event | None = None) -> list[Outcome | None]:
    """The outcome of each payload of `batch`, until `stop` is set. None in
    place of an outcome that the command's main thread makes again: a
    RecursionError, and what is no Exception (SystemExit), which the one-job
    path raises."""
    outcomes: list[Outcome | None] = []
    for label, data, hint in batch:
        if stop is not None and stop.is_set():
            break
        try:
            outcome = translate(mail_class, settings, label, data, hint)
        except BaseException:
            outcomes.append(None)
        else:
            outcomes.append(None if outcome.recursion else outcome)
    return outcomes


# ------------------------------------------------------------------ in the command's process


@contextlib.contextmanager
def sigint_blocked() -> Iterator[None]:
    """SIGINT held back from this thread while the block runs; a process
    started meanwhile keeps it blocked, and so do the processes that a
    forkserver started meanwhile forks. A SIGINT that came is taken after."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class Workers:
    """`count` workers of this interpreter's kind, running batches."""

    def __init__(self, count: int, mail_class: Any, reference: tuple[str, str] | None,
                 settings: Settings) -> None:
        self.kind = worker_kind()
        self.stop = threading.Event()
        self.pool: Executor
        self.task: Callable[[Sequence[Payload]], list[Outcome | None]]
        if self.kind == "threads":
            from concurrent.futures import ThreadPoolExecutor

            self.pool = ThreadPoolExecutor(count, thread_name_prefix="pelorn-job")
            self.task = lambda batch: translate_all(mail_class, settings, batch, self.stop)
            return
        arguments = (list(sys.path), reference or DEFAULT_CLASS, settings)
        self.task = translate_batch
        if self.kind == "interpreters" and sys.version_info >= (3, 14):
            from concurrent.futures import BrokenExecutor, InterpreterPoolExecutor

            self.pool = InterpreterPoolExecutor(count, initializer=load, initargs=arguments)
            try:
                problem = self.pool.submit(ready).result()
            except BrokenExecutor as error:
                problem = exception_line(error)
            except BaseException:  # SIGINT while it starts
                self.close(abandon=True)
                raise
            if problem is None:
                return
            # A module that the class needs refuses such interpreters.
            self.pool.shutdown()
            self.kind = "processes"
        self.start_processes(count, arguments)

    def start_processes(self, count: int, arguments: tuple[list[str], tuple[str, str], Settings]) -> None:
        import multiprocessing
        from concurrent.futures import BrokenExecutor, ProcessPoolExecutor

        method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
        with sigint_blocked():
            self.pool = ProcessPoolExecutor(count, mp_context=multiprocessing.get_context(method),
                                            initializer=load_in_process, initargs=arguments)
            # A task that finds no worker idle starts one, so these start
            # them all, as a rule; the fork server, started here too, keeps
            # SIGINT blocked in any that it forks later.
            checks = [self.pool.submit(ready) for _ in range(count)]
        try:
            problems = {problem for check in checks if (problem := check.result()) is not None}
        except BrokenExecutor as error:
            problems = {exception_line(error)}
        except BaseException:  # SIGINT while they start
            self.close(abandon=True)
            raise
        if problems:
            self.close(abandon=True)
            raise WorkersFailed(f"pelorn: a worker process cannot translate: {min(problems)}")

    def submit(self, batch: Sequence[Payload]) -> Future[Any]:
        if self.kind == "interpreters":
            import pickle

            return self.pool.submit(translate_pickled, pickle.dumps(batch, pickle.HIGHEST_PROTOCOL))
        return self.pool.submit(self.task, batch)

    def outcomes(self, future: Future[Any]) -> list[Outcome | None]:
        """The outcomes of a batch that submit() gave `future` for."""
        import pickle

        done = future.result()
        outcomes: list[Outcome | None] = pickle.loads(done) if self.kind == "interpreters" else done
        return outcomes

    def close(self, abandon: bool) -> None:
        """Ends the workers; with `abandon`, drops the work that none has
        begun. A process is not terminated: one ended while it writes its
        outcomes would leave the pool waiting for the rest of them."""
        if abandon:
            self.stop.set()
        self.pool.shutdown(wait=True, cancel_futures=abandon)


def translated(source: Source, count: int, mail_class: Any, reference: tuple[str, str] | None,
               settings: Settings) -> Generator[tuple[Outcome, int], None, None]:
    """(outcome, bytes read by then) of each payload of `source`, in input
    order, translated by `count` workers with `mail_class` (the class that
    `reference` names, or pelorn.mail's PelornMail)."""
    from concurrent.futures import BrokenExecutor

    workers = Workers(count, mail_class, reference, settings)
    window = BATCHES_PER_WORKER * count
    # In input order: (a batch's future, its payloads, the bytes read by its
    # end), or (None, a line about a file that cannot be read, 0), which
    # waits for the outcomes before it.
    pending: collections.deque[tuple[Future[Any] | None, Any, int]] = collections.deque()
    in_flight = 0
    batch: list[Payload] = []
    size = read = 0
    notices: list[str] = []
    errors, source.errors = source.errors, Held(notices)
    payloads = source.payloads()
    reading, finished = True, False
    try:
        while reading or pending:
            while reading and in_flight < window:
                payload = next(payloads, None)
                if batch and (notices or payload is None):
                    pending.append((workers.submit(batch), batch, read))
                    in_flight += 1
                    batch, size = [], 0
                pending.extend((None, notice, 0) for notice in notices)
                notices.clear()
                if payload is None:
                    reading = False
                    break
                batch.append(payload)
                size += len(payload[1])
                read = source.read
                if len(batch) >= BATCH_PAYLOADS or size >= BATCH_BYTES:
                    pending.append((workers.submit(batch), batch, read))
                    in_flight += 1
                    batch, size = [], 0
            if not pending:
                continue
            future, done, done_read = pending.popleft()
            if future is None:
                errors.line(done)
                continue
            in_flight -= 1
            try:
                outcomes = workers.outcomes(future)
            except BrokenExecutor as error:
                raise WorkersFailed(f"pelorn: a worker stopped: {exception_line(error)}") from None
            for (label, data, hint), outcome in zip(done, outcomes):
                if outcome is None:
                    # Made in this frame, as deep in the stack as the one-job
                    # path translates: the same input nests as deep.
                    outcome = translate(mail_class, settings, label, data, hint)
                yield outcome, done_read
        finished = True
    finally:
        source.errors = errors
        payloads.close()
        workers.close(abandon=not finished)


class Held:
    """In place of the command's standard error for the input: the lines
    about files that cannot be read, held until the outcomes before them
    are written."""

    def __init__(self, lines: list[str]) -> None:
        self.lines = lines

    def line(self, text: str) -> None:
        self.lines.append(text)
