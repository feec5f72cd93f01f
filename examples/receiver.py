"""A webhook receiver for inbound mail, built with Flask.

    PELORN_RECEIVER_USER=... PELORN_RECEIVER_PASSWORD=... PELORN_SPOOL=/var/spool/pelorn \
        gunicorn -w 4 --threads 8 examples.receiver:app

POST /inbound with the payload as JSON, with HTTP basic authentication:

* 401 without the right credentials (compared in constant time); nothing is
  kept and nothing of the password is logged;
* 413 for a body over ``max_bytes``, before it is read;
* 200 and a short summary of the mail when it translates;
* otherwise the body is first kept whole in the spool, as ``ID.json``, and the
  answer names that ID: 400 when the payload can never translate (it is not
  JSON, or pelorn.explain finds its data invalid), so that the hosted service
  stops resending it; 500 for anything else, a retry or a fix may cure it;
  503 when the body cannot be kept, so that the service sends it again.

Each failed request is logged in one line with its ID; a fault's traceback
at most once a minute for the same fault (its type and innermost place),
with the count of the repeats since. examples/replay.py posts the spooled
payloads again once the cause is fixed.
"""

from __future__ import annotations

import contextlib
import hmac
import json
import logging
import os
import re
import secrets
import socket
import threading
import time
import traceback
from collections.abc import Callable
from typing import Any

from flask import Flask, Response, request

import pelorn
from pelorn.mail import PelornMail

DEFAULT_MAX_BYTES = 64 * 1024 * 1024
TRACEBACK_INTERVAL = 60.0  # seconds between two tracebacks of the same fault
LONGEST_MESSAGE = 1000  # characters of a failure kept in a log line or an answer
ID_PATTERN = re.compile(r"[0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}")
# Sent by examples/replay.py with a spooled payload's ID: a payload that is
# kept already is not kept a second time.
REPLAY_HEADER = "X-Pelorn-Replay-Id"
ENVIRONMENT = ("PELORN_RECEIVER_USER", "PELORN_RECEIVER_PASSWORD", "PELORN_SPOOL")


class ConfigurationError(SystemExit):
    """The receiver cannot start as configured: its message is the one line
    printed (a SystemExit, so that no traceback comes with it)."""


def create_app(
    mail_class: type[PelornMail] = PelornMail,
    *,
    credentials: tuple[str, str] | None = None,
    spool: str | os.PathLike[str] | None = None,
    max_bytes: int | None = None,
) -> Flask:
    """The receiver's app; what is not given is read from the environment
    (PELORN_RECEIVER_USER, PELORN_RECEIVER_PASSWORD, PELORN_SPOOL and
    PELORN_MAX_BYTES)."""
    user, password = credentials if credentials is not None else (
        os.environ.get("PELORN_RECEIVER_USER", ""), os.environ.get("PELORN_RECEIVER_PASSWORD", ""))
    spool = spool if spool is not None else os.environ.get("PELORN_SPOOL", "")
    missing = [name for name, value in zip(ENVIRONMENT, (user, password, spool)) if not value]
    if missing:
        raise ConfigurationError(
            "receiver: not started: set " + ", ".join(missing)
            + " (the credentials the hosted service posts with, and the spool directory)")
    if max_bytes is None:
        max_bytes = _max_bytes_from_environment()
    spool = os.fspath(spool)
    try:
        os.makedirs(spool, mode=0o700, exist_ok=True)
    except OSError as error:
        raise ConfigurationError(f"receiver: not started: the spool {spool!r} cannot be made: {error}") from None

    app = Flask(__name__)
    for name in remove_orphans(spool):
        app.logger.warning("spool: removed %s, left by a process killed while it wrote", name)
    log = app.logger
    tracebacks = Tracebacks()
    expected = (user.encode(), password.encode())

    def authenticated() -> bool:
        given = request.authorization
        if given is None or given.type != "basic":
            return False
        # Both compared, whatever the first gives: the time tells nothing.
        user_ok = hmac.compare_digest((given.username or "").encode(), expected[0])
        password_ok = hmac.compare_digest((given.password or "").encode(), expected[1])
        return user_ok & password_ok

    def failed(status: int, body: bytes, answer: dict[str, Any], line: str,
               error: BaseException | None = None) -> tuple[dict[str, Any], int]:
        """Keeps the body, logs one line with its ID, and answers; 503 when
        the body cannot be kept."""
        replayed = request.headers.get(REPLAY_HEADER, "")
        try:
            if ID_PATTERN.fullmatch(replayed) and os.path.exists(os.path.join(spool, replayed + ".json")):
                mail_id = replayed
            else:
                mail_id = keep(spool, body)
        except OSError as kept_error:
            log.error("inbound mail not kept, answered 503 (%d bytes): the spool cannot be written: %s: %s",
                      len(body), type(kept_error).__name__, kept_error)
            return {"error": "the payload could not be kept; send it again"}, 503
        message = f"inbound mail {mail_id}: answered {status}: {line}"
        if error is None:
            log.warning("%s", message)
        else:
            shown, repeats = tracebacks.admit(error)
            if shown:
                suffix = f" (the same fault {repeats} more times since its last traceback)" if repeats else ""
                log.error("%s%s", message, suffix, exc_info=error)
            else:
                log.error("%s", message)
        return {**answer, "id": mail_id}, status

    @app.post("/inbound")
    def inbound() -> Response | tuple[dict[str, Any], int]:
        if not authenticated():
            log.warning("inbound request refused, answered 401: no or wrong credentials, from %s",
                        request.remote_addr)
            response = app.response_class(json.dumps({"error": "authentication required"}), 401,
                                          mimetype="application/json")
            response.headers["WWW-Authenticate"] = 'Basic realm="inbound mail", charset="UTF-8"'
            return response
        if request.content_length is not None and request.content_length > max_bytes:
            log.warning("inbound request refused, answered 413: a body of %d bytes, over the limit of %d",
                        request.content_length, max_bytes)
            return {"error": f"the body is over the limit of {max_bytes} bytes"}, 413
        body = read_body(max_bytes)
        if body is None:
            log.warning("inbound request refused, answered 413: a body sent without a length, over the limit of %d",
                        max_bytes)
            return {"error": f"the body is over the limit of {max_bytes} bytes"}, 413
        try:
            payload = json.loads(body)
        except (ValueError, RecursionError) as error:  # RecursionError: nested too deep
            text = _bounded(f"the body is not JSON: {error}")
            return failed(400, body, {"error": text}, text)
        try:
            mail = mail_class.parse_payload(payload)
        except Exception as error:
            failure = pelorn.explain(error)
            if failure is None:  # not the translation's: the server's own fault
                text = _bounded(pelorn.exception_line(error))
                return failed(500, body, {"error": "the mail could not be processed"}, text, error)
            text = _bounded(str(failure))
            if failure.invalid:
                return failed(400, body, {"error": text, "line": failure.line, "field": failure.field}, text)
            return failed(500, body, {"error": "the mail could not be processed"}, text, error)
        return {
            "subject": mail.subject,
            "from": mail.mail_from,
            "recipients": len(mail.mail_recipients),
            "attachments": len(mail.attachments),
        }, 200

    return app


def read_body(max_bytes: int) -> bytes | None:
    """The request's body, read a piece at a time; None as soon as it
    passes `max_bytes` (a body sent without a length)."""
    pieces = []
    size = 0
    while piece := request.stream.read(min(1 << 20, max_bytes + 1 - size)):
        pieces.append(piece)
        size += len(piece)
        if size > max_bytes:
            return None
    return b"".join(pieces)


def _max_bytes_from_environment() -> int:
    text = os.environ.get("PELORN_MAX_BYTES", "")
    if not text:
        return DEFAULT_MAX_BYTES
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise ConfigurationError(f"receiver: not started: PELORN_MAX_BYTES must be a positive number of bytes, "
                                 f"not {text!r}")
    return value


def _bounded(text: str) -> str:
    return text if len(text) <= LONGEST_MESSAGE else text[:LONGEST_MESSAGE] + "..."


def new_id() -> str:
    """A name that sorts by arrival and that no other request takes."""
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()) + "-" + secrets.token_hex(8)


TEMPORARY = re.compile(r"\.(?P<id>[0-9T]+Z-[0-9a-f]+)\.(?P<host>[^.]+)\.(?P<pid>[0-9]+)\.partial")


def keep(spool: str, body: bytes) -> str:
    """Writes `body` to the spool as ID.json and returns the ID: the data is
    written to a hidden temporary file and synced before that file is
    renamed, and the rename is synced too, so that a name ID.json always
    holds a whole payload. The temporary file's name tells the host and
    process writing it, so that one left by a process killed in the middle
    is removed when a receiver starts (remove_orphans)."""
    mail_id = new_id()
    temporary = os.path.join(spool, f".{mail_id}.{_host()}.{os.getpid()}.partial")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        try:
            view = memoryview(body)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(temporary, os.path.join(spool, mail_id + ".json"))
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    directory = os.open(spool, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)
    return mail_id


def _host() -> str:
    return re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname()) or "host"


def remove_orphans(spool: str) -> list[str]:
    """Removes the temporary files of this host's processes that no longer
    run (killed while they wrote); the names removed."""
    removed = []
    for name in os.listdir(spool):
        match = TEMPORARY.fullmatch(name)
        if match is None or match["host"] != _host():
            continue
        try:
            os.kill(int(match["pid"]), 0)
            continue  # its writer runs: the file is being written
        except ProcessLookupError:
            pass
        except PermissionError:
            continue  # a process of another user runs under that number
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(spool, name))
            removed.append(name)
    return removed


class Tracebacks:
    """Which failures get their traceback logged: the first of each fault
    (its type and innermost place), then at most one every `interval`
    seconds, with the count of those logged without one since."""

    def __init__(self, interval: float = TRACEBACK_INTERVAL,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.interval = interval
        self.clock = clock
        self.lock = threading.Lock()
        self.faults: dict[tuple[str, str, int], tuple[float, int]] = {}

    def admit(self, error: BaseException) -> tuple[bool, int]:
        """Whether this failure's traceback is logged, and how many of the
        same fault went without one since the last."""
        fault = _fault(error)
        now = self.clock()
        with self.lock:
            last, repeats = self.faults.get(fault, (None, 0))
            if last is None or now - last >= self.interval:
                self.faults[fault] = (now, 0)
                return True, repeats
            self.faults[fault] = (last, repeats + 1)
            return False, repeats + 1


def _fault(error: BaseException) -> tuple[str, str, int]:
    """A fault's identity: the exception's type and where it was raised."""
    frames = traceback.extract_tb(error.__traceback__)
    kind = f"{type(error).__module__}.{type(error).__qualname__}"
    if not frames:
        return kind, "", 0
    return kind, frames[-1].filename, frames[-1].lineno or 0


def __getattr__(name: str) -> Flask:
    """`app`, made from the environment on first use (as gunicorn's
    examples.receiver:app reads it), so that importing the module for
    create_app needs no configuration."""
    if name != "app":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    app = create_app()
    globals()["app"] = app
    return app
