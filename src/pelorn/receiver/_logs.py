"""Log lines that an operator can keep: bounded, escaped, without
credentials, and one line per interval for a fault that repeats.

Nothing here imports Flask or gunicorn: the app, the server and replay
share it.
"""

from __future__ import annotations

import logging
import re
import threading
import time
import traceback
from collections import OrderedDict
from collections.abc import Callable, Hashable, Iterable

#: Characters of one value (a message, an address) written into a line.
LONGEST_VALUE = 1000
#: Characters of one line of a log record, tracebacks' lines included.
LONGEST_LINE = 2000
#: Lines of one record: a traceback's frames are cut to fit.
MOST_LINES = 60
#: Frames of a traceback, the innermost kept.
MOST_FRAMES = 16
#: Distinct faults whose repeats are counted; the least recent is forgotten.
MOST_FAULTS = 1024

# C0 and C1 controls, DEL, and the line and paragraph separators: a
# terminal acts on them, a log reader splits lines at them.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
# An Authorization header's credentials, wherever a line quotes a header,
# and the user:password of a URL.
_TOKEN = re.compile(r"(?i)\b(basic|bearer|digest)([ \t]+)[^\s'\",]+")
_URL_USER = re.compile(r"(?i)(//)[^/@\s]*@")


def escape(text: str) -> str:
    r"""`text` with every control character written as \xNN or \uNNNN."""
    return _CONTROL.sub(lambda match: _escaped(match.group()), text)


def _escaped(character: str) -> str:
    code = ord(character)
    return f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}"


def bounded(text: str, limit: int = LONGEST_VALUE) -> str:
    """`text` escaped and cut to `limit` characters, "..." marking the cut."""
    text = escape(text)
    return text if len(text) <= limit else text[:limit] + "..."


def format_traceback(error: BaseException) -> str:
    """`error`'s traceback with its innermost frames, chained exceptions
    included, every line escaped and bounded, in at most MOST_LINES lines."""
    lines: list[str] = []
    for chunk in traceback.TracebackException.from_exception(error, limit=-MOST_FRAMES).format():
        lines.extend(bounded(line, LONGEST_LINE) for line in chunk.splitlines())
    if len(lines) > MOST_LINES:
        # The end holds the exception itself and the innermost frames.
        lines = [lines[0], f"  ... {len(lines) - MOST_LINES + 1} lines left out ..."] + lines[-(MOST_LINES - 2):]
    return "\n".join(lines)


class Scrubber(logging.Formatter):
    """A formatter whose records come out as their lines escaped, each line
    bounded, at most MOST_LINES of them, and with no credential: neither
    those of an Authorization header nor a URL's, nor the secrets given
    (the receiver's password and its encoded header)."""

    def __init__(self, fmt: str | None = None, datefmt: str | None = None,
                 secrets: Iterable[str] = ()) -> None:
        super().__init__(fmt, datefmt)
        self.secrets = sorted({secret for secret in secrets if secret}, key=len, reverse=True)

    def format(self, record: logging.LogRecord) -> str:
        return self.scrub(super().format(record))

    def scrub(self, text: str) -> str:
        for secret in self.secrets:
            text = text.replace(secret, "<hidden>")
        text = _TOKEN.sub(r"\1\2<hidden>", text)
        text = _URL_USER.sub(r"\1<hidden>@", text)
        lines = [bounded(line, LONGEST_LINE) for line in text.split("\n")]
        if len(lines) > MOST_LINES:
            lines = lines[:MOST_LINES - 1] + [f"... {len(lines) - MOST_LINES + 1} lines left out"]
        return "\n".join(lines)


class Repeats:
    """Which occurrences of a fault get a log line, per process: the first of
    a run (no occurrence for `interval` seconds before it) with its
    traceback, then at most one line every `interval` seconds, which counts
    the occurrences logged without a line since."""

    def __init__(self, interval: float, clock: Callable[[], float] = time.monotonic) -> None:
        self.interval = interval
        self.clock = clock
        self.lock = threading.Lock()
        # fault -> [time of its last line, time last seen, occurrences since its last line]
        self.faults: OrderedDict[Hashable, list[float]] = OrderedDict()

    def admit(self, fault: Hashable) -> tuple[bool, bool, int]:
        """Whether this occurrence gets a line, whether that line has the
        traceback, and how many occurrences went without a line before it."""
        now = self.clock()
        with self.lock:
            state = self.faults.get(fault)
            if state is None or now - state[1] >= self.interval:
                repeats = int(state[2]) if state is not None else 0
                self.faults[fault] = [now, now, 0]
                self.faults.move_to_end(fault)
                while len(self.faults) > MOST_FAULTS:
                    self.faults.popitem(last=False)
                return True, True, repeats
            state[1] = now
            self.faults.move_to_end(fault)
            if now - state[0] >= self.interval:
                repeats = int(state[2])
                state[0], state[2] = now, 0
                return True, False, repeats
            state[2] += 1
            return False, False, 0


def fault_of(error: BaseException) -> tuple[str, str, int]:
    """A fault's identity: the exception's type and the innermost place it
    passed through."""
    frames = traceback.extract_tb(error.__traceback__)
    kind = f"{type(error).__module__}.{type(error).__qualname__}"
    if not frames:
        return kind, "", 0
    return kind, frames[-1].filename, frames[-1].lineno or 0
