"""Translates payloads and prints the mails' fields as JSON.

    python -m pelorn [--traceback] [--data] [--class MODULE:NAME] FILE
    python -m pelorn [options] [--jobs N] FILE FILE ...
    python -m pelorn [options] [--jobs N] --jsonl [FILE ...]
    python -m pelorn --version

Each FILE holds one payload as JSON ("-" reads standard input). With --jsonl
each FILE (standard input when none is named) holds JSON Lines, one payload
a line; blank lines are skipped. Every payload is translated with
PelornMail.parse_payload, or with the class that --class names (a subclass of
PelornMail, so that its overrides are used), using whichever kest_mail is
importable. One FILE prints its mail's eleven fields as one indented JSON
object; several FILEs or --jsonl print JSON Lines, one mail a line in input
order, and a summary on standard error at the end: how many payloads were
translated and how many failed, the failures counted by step and field. A
progress bar goes to standard error when it is a terminal and the input is
large. Values are shown as pelorn.display shows them.

--jobs N translates with N workers (0: one for each core that the command
may use) where the output is JSON Lines; what it prints, on both streams,
and its exit status are byte for byte those of one job, the default. The
workers are threads on a free-threaded build with the GIL off, interpreters
with a GIL of their own from 3.14 on (processes where the class cannot be
imported in one), and processes elsewhere; each interpreter or process
imports the --class itself. They take the payloads in batches, a bounded
number of them at a time, so that memory stays bounded however long the
input.

A payload that does not translate prints nothing to standard output and one
line to standard error: where it came from (FILE, or FILE:LINE in JSON Lines),
the step and field that failed as pelorn.explain tells them, and the
exception as "Type: message" (line breaks in the message written as \\n).
--traceback prints the whole traceback after that line.

A lone surrogate in the mail's text (legal in JSON) is written as JSON
escapes it, \\udXXX. The command never ends in a traceback: input nested too
deep to read is one failure of its own, and an empty file, a directory or
a pretty-printed file given to --jsonl gets a hint. SIGINT (Ctrl-C) ends it
whatever it is doing, with the summary of what was done so far where the
run ends in a summary; a second SIGINT ends it at once. A standard error
that is closed or cannot take the text (a full disk) loses the diagnostics,
never the output or the exit status.

Exit status: 0 when every payload translates; 1 when any does not (JSON that
cannot be read, or any exception of the translation); 2 when the command
cannot run: a usage error, a file that cannot be read, a pelorn.mail that
cannot be imported (for example without kest_mail), a --class that cannot
be imported (or exits at import), cannot be looked up or is no subclass of
PelornMail, a worker of --jobs that cannot import it or stops (a process
killed), a closed standard output, or output that cannot be written (a
full disk); 130 when SIGINT interrupts it; 141 when the reader of standard
output goes away (a pipe to head), which ends the command quietly, as it
ends a Unix tool.
"""

from __future__ import annotations

import os
import signal

# The status of a command that SIGINT interrupts, as a shell reports it: 128
# and the signal's number.
INTERRUPTED = 128 + signal.SIGINT

if __name__ == "__main__" and signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
    # From the start until main() takes SIGINT over (the imports below take
    # a few tens of milliseconds), it ends the command at once: nothing has
    # been done yet.
    signal.signal(signal.SIGINT, lambda signum, frame: os._exit(INTERRUPTED))

import argparse
import collections
import errno
import importlib
import json
import stat
import sys
import time
import traceback
from collections.abc import Generator, Iterator
from types import FrameType
from typing import IO, Any

from pelorn import __version__
from pelorn._explainer import exception_line
from pelorn._jobs import WorkersFailed, cores, translated
from pelorn._outcome import Outcome, Settings
from pelorn._outcome import translate as translate_payload

NO_BASE_LIBRARY = """\
pelorn: the base mail library kest_mail cannot be imported ({error}).
Install kest_mail into this environment, or use the stand-in that the pelorn
source tree carries by putting its folder on the module search path:

    PYTHONPATH=/path/to/pelorn/standin {python} -m pelorn FILE
"""

SOURCE_TREE = """\
pelorn: the extension pelorn.mail is not in {package} ({error}).
That is the source tree, which Python found first because it runs from the
current folder; the extension is built into the installed package only.
Run the command from another folder, or keep the current folder off the
module search path with -P:

    python -P -m pelorn FILE
"""

# Input from this size on is large enough for a progress bar.
LARGE_INPUT = 1 << 20

# The buffer of a FILE read: the default 8 KiB reads a longer line, as a
# payload of JSON Lines often is, in pieces, at several times the cost
# (docs/performance.md, "The command on several cores").
READ_BUFFER = 1 << 16

# The status of a command whose reader went away: that of a Unix tool ended
# by SIGPIPE, as a shell reports it.
READER_GONE = 141


def pretty_printed_hint(name: str, line: bytes) -> str:
    """What a --jsonl file's first line says when it opens one indented JSON document."""
    return (f" (a first line of {line.decode('ascii')!r} alone: is {name} one indented JSON "
            f"document rather than JSON Lines? Without --jsonl it is read as one payload)")


class UsageError(Exception):
    """The command cannot run: exit status 2, the message on standard error."""


def class_reference(text: str) -> tuple[str, str]:
    module, colon, name = text.partition(":")
    if not colon or not module or not name:
        raise argparse.ArgumentTypeError(f"expected MODULE:NAME, got {text!r}")
    return module, name


def job_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        count = -1
    if count < 0:
        raise argparse.ArgumentTypeError(f"expected a number of workers (0: one a core), got {text!r}")
    return count


def parser() -> argparse.ArgumentParser:
    command = argparse.ArgumentParser(
        prog="python -m pelorn",
        description="Translate payloads of the hosted mail service with "
        "PelornMail.parse_payload and print the mails' fields as JSON.",
    )
    command.add_argument(
        "files", metavar="FILE", nargs="*",
        help='a payload as JSON, or "-" for standard input; with --jsonl, JSON Lines',
    )
    command.add_argument("--version", action="version", version=f"pelorn {__version__}")
    command.add_argument(
        "--jsonl", action="store_true",
        help="read JSON Lines, one payload a line (standard input without FILE)",
    )
    command.add_argument(
        "--class", dest="mail_class", metavar="MODULE:NAME", type=class_reference,
        help="translate with this subclass of PelornMail, so that its overrides are used",
    )
    command.add_argument(
        "--traceback", action="store_true", help="print the whole traceback of a failure"
    )
    command.add_argument(
        "--data", action="store_true", help="show bytes values in base64 besides their length"
    )
    command.add_argument(
        "--jobs", metavar="N", type=job_count, default=1,
        help="translate with N workers, 0 for one a core (JSON Lines out only)",
    )
    return command


def import_pelorn_mail(with_traceback: bool) -> Any:
    """The class PelornMail, or UsageError saying why it cannot be imported."""
    try:
        from pelorn.mail import PelornMail
    except ImportError as error:
        if with_traceback:
            write_error("".join(traceback.format_exception(error)))
        if isinstance(error, ModuleNotFoundError) and error.name == "kest_mail":
            raise UsageError(NO_BASE_LIBRARY.format(error=error, python=sys.executable)) from None
        if isinstance(error, ModuleNotFoundError) and error.name == "pelorn.mail":
            raise UsageError(
                SOURCE_TREE.format(error=error, package=os.path.dirname(__file__))
            ) from None
        raise UsageError(f"pelorn: cannot import pelorn.mail: {exception_line(error)}\n") from None
    return PelornMail


def import_mail_class(reference: tuple[str, str], base: type) -> Any:
    """The class that --class names, checked to be a subclass of `base`."""
    module_name, name = reference
    where = f"pelorn: --class {module_name}:{name}"
    try:
        found: Any = importlib.import_module(module_name)
    except SystemExit as error:
        raise UsageError(f"{where}: {module_name} exits at import (SystemExit: {error.code!r})\n") from None
    except Exception as error:
        raise UsageError(f"{where}: cannot import {module_name}: {exception_line(error)}\n") from None
    for part in name.split("."):
        try:
            found = getattr(found, part)
        except AttributeError:
            raise UsageError(f"{where}: {module_name} has no {name}\n") from None
        except Exception as error:
            raise UsageError(f"{where}: looking up {part} raised {exception_line(error)}\n") from None
    try:
        serves = isinstance(found, type) and issubclass(found, base)
    except Exception as error:
        raise UsageError(f"{where}: cannot tell whether it is a subclass of PelornMail: "
                         f"{exception_line(error)}\n") from None
    if not serves:
        raise UsageError(f"{where}: {safe_repr(found)} is not a subclass of PelornMail\n")
    return found


def safe_repr(value: object) -> str:
    try:
        return repr(value)
    except Exception:
        return f"<{type(value).__name__} object>"


class Input:
    """The payloads of the FILE arguments, each with where it came from."""

    def __init__(self, files: list[str], jsonl: bool, errors: Errors) -> None:
        self.errors = errors
        self.files = files
        self.jsonl = jsonl
        self.read = 0  # bytes so far
        self.unreadable = 0

    def size(self) -> int | None:
        """The bytes of all input, when every FILE is a regular file."""
        total = 0
        for name in self.files:
            if name == "-" and sys.stdin is None:  # started with standard input closed
                return None
            try:
                status = os.fstat(sys.stdin.fileno()) if name == "-" else os.stat(name)
            except (OSError, ValueError):
                return None
            if not stat.S_ISREG(status.st_mode):
                return None
            total += status.st_size
        return total

    def payloads(self) -> Generator[tuple[str, bytes, str], None, None]:
        """(where, the payload's JSON, a hint for a JSON error) for each payload."""
        for name in self.files:
            label = "<stdin>" if name == "-" else name
            try:
                stream: IO[bytes] = standard_input() if name == "-" else open(name, "rb", buffering=READ_BUFFER)
            except OSError as error:
                self.cannot_read(name, error)
                continue
            try:
                if not self.jsonl:
                    data = stream.read()
                    self.read += len(data)
                    yield label, data, ""
                    continue
                first = True
                lines: Iterator[tuple[int, bytes]] = enumerate(stream, 1)
                for number, line in lines:
                    self.read += len(line)
                    # Without its line break, so that a JSON error's position is the line's own.
                    line = line.rstrip(b"\r\n")
                    if not line.strip():
                        continue
                    hint = pretty_printed_hint(label, line.strip()) if first and line.strip() in (b"{", b"[") else ""
                    first = False
                    if hint:
                        rest = stream.read()
                        self.read += len(rest)
                        if one_document(line + b"\n" + rest):
                            # One indented document: one failure with the hint, not one a line.
                            yield f"{label}:{number}", line, hint
                            break
                        lines = enumerate(rest.splitlines(keepends=True), number + 1)
                        yield f"{label}:{number}", line, hint
                        yield from self.jsonl_lines(label, lines)
                        break
                    yield f"{label}:{number}", line, hint
            except OSError as error:
                self.cannot_read(name, error)
            finally:
                if name != "-":
                    stream.close()

    def jsonl_lines(self, label: str, lines: Iterator[tuple[int, bytes]]) -> Iterator[tuple[str, bytes, str]]:
        """The payloads of JSON Lines past the first, already counted as read."""
        for number, line in lines:
            line = line.rstrip(b"\r\n")
            if line.strip():
                yield f"{label}:{number}", line, ""

    def cannot_read(self, name: str, error: OSError) -> None:
        self.unreadable += 1
        hint = f"; name the files in it ({os.path.join(name, '*.json')})" if isinstance(error, IsADirectoryError) else ""
        self.errors.line(f"pelorn: cannot read {name}: {exception_line(error)}{hint}")


def one_document(data: bytes) -> bool:
    """Whether `data` reads as one JSON document."""
    try:
        json.loads(data)
    except (ValueError, RecursionError):
        return False
    return True


def standard_input() -> IO[bytes]:
    if sys.stdin is None:  # started with standard input closed
        raise OSError(errno.EBADF, "standard input is closed")
    return sys.stdin.buffer


class Progress:
    """A one-line bar on standard error, redrawn a few times a second."""

    WIDTH = 30

    def __init__(self, total: int | None) -> None:
        try:
            terminal = sys.stderr.isatty()
        except (AttributeError, ValueError):
            terminal = False
        self.terminal = terminal
        self.total = total
        self.shown = False
        self.last = 0.0

    def update(self, done: int, payloads: int) -> None:
        if not self.terminal:
            return
        if not self.shown and done < LARGE_INPUT and (self.total is None or self.total < LARGE_INPUT):
            return
        now = time.monotonic()
        if self.shown and now - self.last < 0.1:
            return
        self.last = now
        self.shown = True
        if self.total:
            fraction = min(done / self.total, 1.0)
            filled = int(fraction * self.WIDTH)
            bar = f"[{'#' * filled}{'-' * (self.WIDTH - filled)}] {fraction:4.0%} "
        else:
            bar = f"{done >> 20} MiB "
        write_error(f"\r{bar}{payloads} payloads\x1b[K")

    def clear(self) -> None:
        if self.shown:
            write_error("\r\x1b[K")
            self.shown = False


class Errors:
    """Standard error: lines past the progress bar, which the next update redraws."""

    def __init__(self, progress: Progress | None) -> None:
        self.progress = progress

    def line(self, text: str) -> None:
        if self.progress is not None:
            self.progress.clear()
        write_error(text + "\n")


def write_error(text: str) -> None:
    """Standard error, where there is one that takes the text: a closed or
    broken standard error loses the diagnostics, never the output."""
    try:
        if sys.stderr is not None:
            sys.stderr.write(text)
            sys.stderr.flush()
    except (OSError, ValueError):
        silence_standard_error()


class Translation:
    """Writes what each payload gives, counting it."""

    def __init__(self, errors: Errors) -> None:
        self.errors = errors
        self.translated = 0
        self.failures: collections.Counter[str] = collections.Counter()

    @property
    def failed(self) -> int:
        return sum(self.failures.values())

    def write(self, outcome: Outcome) -> None:
        # Counted once written: a SIGINT that stops a write stops its count
        # (one that comes as the write returns stops the count alone).
        if outcome.kind is None:
            sys.stdout.buffer.write(outcome.out)
            self.translated += 1
        else:
            self.errors.line(outcome.err)
            self.failures[outcome.kind] += 1

    def summary(self, unreadable: int) -> str:
        lines = [f"pelorn: {self.translated} translated, {self.failed} failed"
                 + (f", {unreadable} unreadable" if unreadable else "")]
        width = len(str(max(self.failures.values(), default=0)))
        for kind, count in sorted(self.failures.items(), key=lambda item: (-item[1], item[0])):
            lines.append(f"  {count:>{width}}  {kind}")
        return "\n".join(lines)


def one_by_one(source: Input, mail_class: Any, settings: Settings) -> Generator[tuple[Outcome, int], None, None]:
    """(outcome, bytes read by then) of each payload, translated here, one at a time."""
    for label, data, hint in source.payloads():
        yield translate_payload(mail_class, settings, label, data, hint), source.read


def silence_standard_output() -> None:
    """Standard output to the null device, so that the interpreter's own
    flush at exit finds nothing to write where the output cannot go."""
    to_null_device(sys.stdout)


def silence_standard_error() -> None:
    """The same for standard error, which keeps the text that it could not
    write: the interpreter's flush at exit would fail on it and end the
    command with its own status (120)."""
    to_null_device(sys.stderr)


def to_null_device(stream: IO[str] | None) -> None:
    try:
        if stream is not None:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, stream.fileno())
            os.close(null)
    except (OSError, ValueError):
        pass


def settle_standard_error() -> None:
    """Standard error flushed, or silenced where it cannot take what it
    holds (a message that argparse wrote before it exits)."""
    try:
        if sys.stderr is not None:
            sys.stderr.flush()
    except (OSError, ValueError):
        silence_standard_error()


class Run:
    """What a run of the command has done so far, for the summary that ends
    it: after the last payload, or where SIGINT interrupted it."""

    def __init__(self) -> None:
        self.several = False  # several FILEs or --jsonl: the run ends in a summary
        self.errors = Errors(None)
        self.source: Input | None = None
        self.translation: Translation | None = None
        self.done = False  # every payload was read and its mail written
        self.over = False  # past its end: SIGINT no longer interrupts it

    def summarize(self, interrupted: bool) -> None:
        if interrupted and sys.stdout is not None:
            # The mails translated so far go out before the command ends.
            try:
                sys.stdout.flush()
            except (OSError, ValueError):
                silence_standard_output()
        if self.several and (self.done or interrupted):
            # Interrupted before its first payload, the run has translated nothing.
            translation = self.translation or Translation(self.errors)
            unreadable = self.source.unreadable if self.source is not None else 0
            self.errors.line(translation.summary(unreadable))


def take_interrupts(run: Run) -> None:
    """SIGINT interrupts `run` (KeyboardInterrupt) until it is over, and only
    once: the first gives the signal its default action back, so that a
    second ends the command at once, whatever the first left it waiting for
    (a reader of the output that reads no more). A SIGINT that the command
    was started to ignore stays ignored."""

    def interrupt(signum: int, frame: FrameType | None) -> None:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if not run.over:
            raise KeyboardInterrupt

    try:
        if signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
            signal.signal(signal.SIGINT, interrupt)
    except ValueError:  # called in a thread other than the main one: signals stay as they are
        pass


def main(argv: list[str] | None = None) -> int:
    """The command, as its exit status. SIGINT at any moment of the run ends
    it as an interrupted command, with the summary of what was done so far,
    and standard error takes what it can (see settle_standard_error)."""
    run = Run()
    take_interrupts(run)
    try:
        interrupted = False
        try:
            try:
                status = translate_all(argv, run)
            finally:
                run.over = True
        except KeyboardInterrupt:
            interrupted = True
            status = INTERRUPTED
        run.summarize(interrupted)
        return status
    finally:
        settle_standard_error()


def translate_all(argv: list[str] | None, run: Run) -> int:
    """The run: its exit status, with the summary (where there is one) left
    to main()."""
    try:
        options = parser().parse_args(argv)
        files: list[str] = options.files
        if not files and not options.jsonl:
            parser().error("a FILE is required (or --jsonl to read JSON Lines from standard input)")
    except (OSError, AttributeError):
        # The argparse of 3.11.2 (guarded in later releases) writes a usage
        # error, --help or --version as it is: the error of a stream that
        # cannot take it, or of a closed one (None), comes out.
        return 2
    if not files:
        files = ["-"]
    single = len(files) == 1 and not options.jsonl
    if single and options.jobs != 1:
        write_error("pelorn: --jobs translates JSON Lines (--jsonl) or several FILEs, not one payload\n")
        return 2
    jobs: int = options.jobs or cores()
    run.several = not single

    try:
        if sys.stdout is None:  # started with standard output closed
            raise UsageError("pelorn: standard output is closed: the mails have nowhere to go\n")
        mail_class = import_pelorn_mail(options.traceback)
        if options.mail_class is not None:
            mail_class = import_mail_class(options.mail_class, mail_class)
    except UsageError as error:
        write_error(str(error))
        return 2

    errors = Errors(None)
    source = Input(files, options.jsonl, errors)
    progress = None if single else Progress(source.size())
    errors.progress = progress
    translate = Translation(errors)
    run.errors, run.source, run.translation = errors, source, translate
    settings = Settings(with_data=options.data, with_traceback=options.traceback, indent=2 if single else None)
    if jobs == 1:
        outcomes = one_by_one(source, mail_class, settings)
    else:
        outcomes = translated(source, jobs, mail_class, options.mail_class, settings)
    try:
        for outcome, read in outcomes:
            translate.write(outcome)
            if progress is not None:
                progress.update(read, translate.translated + translate.failed)
        sys.stdout.flush()
    except BrokenPipeError:
        silence_standard_output()
        return READER_GONE
    except OSError as error:
        silence_standard_output()
        errors.line(f"pelorn: cannot write the output: {exception_line(error)}")
        return 2
    except WorkersFailed as error:
        errors.line(str(error))
        return 2
    finally:
        outcomes.close()
        if progress is not None:
            progress.clear()
    run.done = True
    if source.unreadable:
        return 2
    return 1 if translate.failed else 0


if __name__ == "__main__":
    sys.exit(main())
