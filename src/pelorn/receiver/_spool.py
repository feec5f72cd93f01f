"""The spool: one entry per payload, KEY.json under its key (the SHA-256 of
the body, in hex), in one of two folders:

    SPOOL/retry/KEY.json     answered 500: a retry or a fix may cure it; replay posts these
    SPOOL/invalid/KEY.json   answered 400: it can never translate; removed after some days

An entry is written to a hidden temporary file in its folder, synced, then
renamed, and the rename synced, so that a name KEY.json always holds the
whole payload; a payload kept already is not written again. The temporary
file's name tells the host and process writing it, so that one left by a
process killed in the middle is removed (remove_orphans).

Nothing here imports Flask: replay uses it too.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import secrets
import socket
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

RETRY = "retry"
INVALID = "invalid"
FOLDERS = (RETRY, INVALID)
KEY = re.compile(r"[0-9a-f]{64}")
#: Seconds that a reading of the spool's size is used before the folders are read again.
USAGE_SECONDS = 1.0
# Made while the spool is over its limit, so that one process of all those
# sharing the spool logs each crossing.
OVER_LIMIT_MARKER = ".over-limit"
_TEMPORARY = re.compile(r"\.(?P<key>[0-9a-f]{64}|probe)\.(?P<host>[^.]+)\.(?P<pid>[0-9]+)\.[0-9a-f]+\.partial")


class Spool:
    """The spool at `directory` (its folders made, mode 0700, if missing),
    with its size limit in bytes and the days that invalid entries are kept
    (the receiver's settings; replay needs neither). `on_limit(over)` is
    called once each time the spool passes its limit (True) or comes back
    under it (False), in whichever process notices."""

    def __init__(self, directory: str | os.PathLike[str], limit: int | None = None,
                 invalid_days: float | None = None,
                 on_limit: Callable[[bool], None] = lambda over: None,
                 clock: Callable[[], float] = time.time) -> None:
        self.directory = os.fspath(directory)
        self.limit = limit
        self.invalid_seconds = None if invalid_days is None else invalid_days * 86400.0
        self.on_limit = on_limit
        self.clock = clock
        for folder in FOLDERS:
            os.makedirs(os.path.join(self.directory, folder), mode=0o700, exist_ok=True)
        self._lock = threading.Lock()
        self._used: int | None = None  # bytes, as last read, plus what this process wrote since
        self._read_at = 0.0

    def path(self, folder: str, key: str) -> str:
        return os.path.join(self.directory, folder, key + ".json")

    def has(self, folder: str, key: str) -> bool:
        return os.path.exists(self.path(folder, key))

    # ------------------------------------------------------------ entries

    def keep(self, folder: str, key: str, body: bytes) -> bool:
        """Keeps `body` as the entry `key` of `folder`: True when written
        now, False when it was kept already. OSError when it cannot be."""
        final = self.path(folder, key)
        if os.path.exists(final):
            return False
        temporary = os.path.join(self.directory, folder, _temporary_name(key))
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            try:
                view = memoryview(body)
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(temporary, final)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise
        _sync_directory(os.path.dirname(final))
        with self._lock:
            if self._used is not None:
                self._used += len(body)
        return True

    def forget(self, key: str) -> list[str]:
        """Removes the entries of `key`, retryable and invalid; the folders
        that held one. OSError when one cannot be removed."""
        removed = []
        for folder in FOLDERS:
            try:
                os.unlink(self.path(folder, key))
            except FileNotFoundError:
                continue
            _sync_directory(os.path.join(self.directory, folder))
            removed.append(folder)
        return removed

    def forget_retry(self, key: str) -> None:
        """Removes the retryable entry of `key`, if there is one."""
        try:
            os.unlink(self.path(RETRY, key))
        except FileNotFoundError:
            return
        _sync_directory(os.path.join(self.directory, RETRY))

    def to_invalid(self, key: str) -> bool:
        """Moves the retryable entry of `key` to the invalid ones (kept from
        now on for the days of the setting); False when there is none."""
        try:
            os.rename(self.path(RETRY, key), self.path(INVALID, key))
        except FileNotFoundError:
            return False
        os.utime(self.path(INVALID, key))
        _sync_directory(os.path.join(self.directory, INVALID))
        _sync_directory(os.path.join(self.directory, RETRY))
        return True

    @contextlib.contextmanager
    def claim(self, key: str) -> Iterator[bytes | None]:
        """The body of the retryable entry `key`, held for this process
        alone while the block runs (an exclusive lock on the file, which the
        system releases should the process die); None when another process
        holds it or it is gone."""
        path = self.path(RETRY, key)
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            yield None
            return
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                # Removed or moved between the open and the lock: done by another.
                same = os.path.samestat(os.fstat(fd), os.stat(path))
            except (BlockingIOError, FileNotFoundError):
                same = False
            if not same:
                yield None
                return
            pieces = []
            while piece := os.read(fd, 1 << 20):
                pieces.append(piece)
            yield b"".join(pieces)
        finally:
            os.close(fd)

    def entries(self, folder: str) -> list[tuple[str, os.stat_result]]:
        """The keys and stats of a folder's entries, oldest first."""
        found = []
        for entry in _scan(os.path.join(self.directory, folder)):
            if entry.name.endswith(".json") and KEY.fullmatch(entry.name[:-5]):
                with contextlib.suppress(FileNotFoundError):
                    found.append((entry.name[:-5], entry.stat()))
        found.sort(key=lambda item: (item[1].st_mtime, item[0]))
        return found

    # ------------------------------------------------------------ the limit

    def room_for(self, size: int) -> bool:
        """Whether `size` more bytes keep the spool within its limit; a
        crossing either way calls on_limit once, spool-wide."""
        if self.limit is None:
            return True
        over = self.used() + size > self.limit
        marker = os.path.join(self.directory, OVER_LIMIT_MARKER)
        if over:
            try:
                os.close(os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            except OSError:
                pass  # there already; or the spool cannot be written, which its 503s tell
            else:
                self.on_limit(True)
        elif os.path.exists(marker):
            try:
                os.unlink(marker)
            except OSError:
                pass  # another process saw it first, or it cannot be removed
            else:
                self.on_limit(False)
        return not over

    def used(self) -> int:
        """The bytes of the spool's entries, read again at most every
        USAGE_SECONDS (with what this process kept since)."""
        now = time.monotonic()
        with self._lock:
            if self._used is not None and now - self._read_at < USAGE_SECONDS:
                return self._used
        used = sum(stat.st_size for folder in FOLDERS for _, stat in self.entries(folder))
        with self._lock:
            self._used, self._read_at = used, now
        return used

    # ------------------------------------------------------------ upkeep

    def expire(self) -> list[str]:
        """Removes the invalid entries kept longer than the setting's days;
        their keys."""
        if self.invalid_seconds is None:
            return []
        removed = []
        cutoff = self.clock() - self.invalid_seconds
        for key, stat in self.entries(INVALID):
            if stat.st_mtime < cutoff:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path(INVALID, key))
                    removed.append(key)
        if removed:
            _sync_directory(os.path.join(self.directory, INVALID))
        return removed

    def remove_orphans(self) -> list[str]:
        """Removes the temporary files of this host's processes that no
        longer run (killed while they wrote); the names removed."""
        removed = []
        for folder in FOLDERS:
            for entry in _scan(os.path.join(self.directory, folder)):
                match = _TEMPORARY.fullmatch(entry.name)
                if match is None or match["host"] != _host() or _runs(int(match["pid"])):
                    continue
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(entry.path)
                    removed.append(f"{folder}/{entry.name}")
        return removed

    def health(self) -> dict[str, Any]:
        """What monitoring reads: for each folder the count, bytes and age in
        seconds of the oldest entry (None when empty); the bytes in all and
        the limit; and whether a payload can be written now."""
        now = self.clock()
        report: dict[str, Any] = {}
        total = 0
        for folder in FOLDERS:
            try:
                entries = self.entries(folder)
            except OSError as error:  # a folder that cannot be read: as good as empty, and not writable
                report[folder] = {"count": None, "bytes": None, "oldest_age_seconds": None,
                                  "error": _reason(error)}
                continue
            size = sum(stat.st_size for _, stat in entries)
            total += size
            report[folder] = {
                "count": len(entries),
                "bytes": size,
                "oldest_age_seconds": round(now - entries[0][1].st_mtime, 3) if entries else None,
            }
        report["bytes"] = total
        report["limit_bytes"] = self.limit
        report["over_limit"] = self.limit is not None and total > self.limit
        report["writable"], report["write_error"] = self._can_write()
        return report

    def _can_write(self) -> tuple[bool, str | None]:
        """Whether a byte can be written and synced in each folder (a full
        disk refuses it at the sync), and why not."""
        for folder in FOLDERS:
            probe = os.path.join(self.directory, folder, _temporary_name("probe"))
            try:
                fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                try:
                    os.write(fd, b"\n")
                    os.fsync(fd)
                finally:
                    os.close(fd)
                    with contextlib.suppress(OSError):
                        os.unlink(probe)
            except OSError as error:
                return False, f"{folder}: {_reason(error)}"
        return True, None


def _scan(directory: str) -> Iterator[os.DirEntry[str]]:
    """The entries of `directory`; none when it is missing (or a file)."""
    try:
        with os.scandir(directory) as entries:
            yield from entries
    except (FileNotFoundError, NotADirectoryError):
        return


def _reason(error: OSError) -> str:
    return f"{errno.errorcode.get(error.errno or 0, type(error).__name__)}: {error.strerror or error}"


def _sync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _temporary_name(what: str) -> str:
    """A hidden name that tells the host and process writing it (remove_orphans)."""
    return f".{what}.{_host()}.{os.getpid()}.{secrets.token_hex(4)}.partial"


def _host() -> str:
    return re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname()) or "host"


def _runs(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # a process of another user runs under that number
    return True
