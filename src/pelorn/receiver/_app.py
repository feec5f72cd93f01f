"""The receiver's Flask app: POST /inbound and GET /health."""

from __future__ import annotations

import hashlib
import hmac
import json
import logging
import os
import threading
import time
from collections.abc import Callable, Hashable
from typing import Any

from flask import Flask, Response, request
from werkzeug.exceptions import HTTPException

import pelorn
from pelorn.mail import PelornMail

from ._logs import Repeats, bounded, fault_of, format_traceback
from ._settings import ConfigurationError, Settings, read_settings
from ._spool import INVALID, RETRY, Spool

#: The response header that names the payload's key, for the access log.
KEY_HEADER = "X-Pelorn-Key"
#: Seconds between two removals of the invalid entries past their days.
EXPIRY_SECONDS = 3600.0
LOGGER = "pelorn.receiver"

Handle = Callable[[PelornMail, str], object]
Answer = tuple[dict[str, Any], int] | tuple[dict[str, Any], int, dict[str, str]]


def create_app(
    mail_class: type[PelornMail] = PelornMail,
    *,
    handle: Handle | None = None,
    credentials: tuple[str, str] | None = None,
    spool: str | os.PathLike[str] | None = None,
    max_bytes: int | None = None,
    spool_max_bytes: int | None = None,
    invalid_days: float | None = None,
    log_interval: float | None = None,
) -> Flask:
    """The receiver's app. Each mail that translates is given to
    `handle(mail, key)`, if given; the settings not given are read from the
    environment (docs/receiver.md), and ConfigurationError (a SystemExit)
    tells in one line what is missing or wrong."""
    user, password = credentials if credentials is not None else (None, None)
    settings = read_settings({
        "user": user, "password": password, "spool": spool, "max_bytes": max_bytes,
        "spool_max_bytes": spool_max_bytes, "invalid_days": invalid_days, "log_interval": log_interval,
    })
    log = logging.getLogger(LOGGER)
    try:
        kept = Spool(settings.spool, settings.spool_max_bytes, settings.invalid_days,
                     on_limit=lambda over: _limit_crossed(log, settings, over))
        orphans = kept.remove_orphans()
        expired = kept.expire()
    except OSError as error:
        raise ConfigurationError(f"pelorn.receiver: not started: the spool {settings.spool!r} cannot be used: "
                                 f"{bounded(str(error))}") from None
    for name in orphans:
        log.warning("spool: removed %s, left by a process killed while it wrote", name)
    if expired:
        log.info("spool: removed %d invalid payloads kept over %g days", len(expired), settings.invalid_days)

    app = Flask(LOGGER)
    receiver = _Receiver(mail_class, handle, settings, kept, log)
    app.add_url_rule("/inbound", "inbound", receiver.inbound, methods=["POST"])
    app.add_url_rule("/health", "health", receiver.health, methods=["GET"])
    app.register_error_handler(Exception, receiver.unexpected)
    return app


def _limit_crossed(log: logging.Logger, settings: Settings, over: bool) -> None:
    if over:
        log.warning("spool: over its limit of %d bytes (PELORN_SPOOL_MAX_BYTES): retryable payloads are "
                    "answered 503 and invalid ones are not kept until it is back under", settings.spool_max_bytes)
    else:
        log.warning("spool: back under its limit of %d bytes: payloads are kept again", settings.spool_max_bytes)


class _Receiver:
    def __init__(self, mail_class: type[PelornMail], handle: Handle | None, settings: Settings,
                 spool: Spool, log: logging.Logger) -> None:
        self.mail_class = mail_class
        self.handle = handle
        self.settings = settings
        self.spool = spool
        self.log = log
        self.repeats = Repeats(settings.log_interval)
        self.expected = (settings.user.encode(), settings.password.encode())
        self.expiry_lock = threading.Lock()
        self.expired_at = time.monotonic()

    # ------------------------------------------------------------ requests

    def inbound(self) -> Response | Answer:
        self.expire_when_due()
        if not self.authenticated():
            return self.refused_401()
        limit = self.settings.max_bytes
        length = request.content_length
        if length is not None and length > limit:
            # A client that writes its whole body before it reads (Python's
            # http.client) gets the answer only once the body is sent: up
            # to the limit again is read and dropped; past that the
            # connection is closed on it.
            try:
                if length <= 2 * limit:
                    _discard(length)
            except Exception as error:  # the client went, or broke its framing
                return self.unreadable(error)
            return self.too_large(f"a body of {length} bytes, over the limit of {limit}")
        try:
            body = _read_body(limit)
        except Exception as error:
            return self.unreadable(error)
        if body is None:
            return self.too_large(f"a body sent without a length, over the limit of {limit}")
        key = hashlib.sha256(body).hexdigest()
        try:
            payload = json.loads(body)
        except (ValueError, RecursionError) as error:  # RecursionError: nested too deep
            text = bounded(f"the body is not JSON: {error}")
            return self.invalid(key, body, {"error": text}, text, ("not JSON",))
        try:
            mail = self.mail_class.parse_payload(payload)
        except Exception as error:
            failure = pelorn.explain(error)
            if failure is None:  # not the translation's: the server's own fault
                return self.retry(key, body, bounded(pelorn.exception_line(error)), error)
            text = bounded(str(failure))
            if failure.invalid:
                fault = ("invalid", failure.line, type(failure.error).__qualname__)
                return self.invalid(key, body, {"error": text, "line": failure.line, "field": failure.field},
                                    text, fault)
            return self.retry(key, body, text, error)
        if self.handle is not None:
            try:
                self.handle(mail, key)
            except Exception as error:
                return self.retry(key, body, "handle failed: " + bounded(pelorn.exception_line(error)), error)
        try:
            self.spool.forget(key)
        except OSError as error:
            self.line(logging.ERROR, ("not forgotten", error.errno), key,
                      f"answered 200, but its entry in the spool cannot be removed, so that replay posts it "
                      f"again: {bounded(str(error))}")
        try:
            summary = {
                "subject": mail.subject,
                "from": mail.mail_from,
                "recipients": len(mail.mail_recipients),
                "attachments": len(mail.attachments),
            }
        except Exception:  # a mail of the caller's own class without these: handled all the same
            summary = {}
        return self.answer(key, summary, 200)

    def health(self) -> Response | Answer:
        if not self.authenticated():
            return self.refused_401()
        report = self.spool.health()
        healthy = report["writable"] and not report["over_limit"]
        return report, 200 if healthy else 503

    # ------------------------------------------------------------ answers

    def invalid(self, key: str, body: bytes, answer: dict[str, Any], reason: str, fault: Hashable) -> Answer:
        """400: kept apart from the retryable ones, unless the spool is over
        its limit; 503 when it cannot be written."""
        try:
            # A retryable entry of the same body is moved: it never succeeds.
            kept = self.spool.has(INVALID, key) or self.spool.to_invalid(key)
            if kept:
                self.spool.forget_retry(key)
            elif self.spool.room_for(len(body)):
                self.spool.keep(INVALID, key, body)
                kept = True
        except OSError as error:
            return self.not_kept(key, body, error)
        if kept:
            self.line(logging.WARNING, (400, fault), key, f"answered 400, kept as invalid: {reason}")
        else:
            self.line(logging.WARNING, (400, "full"), key,
                      f"answered 400, not kept: the spool is over its limit ({reason})")
        return self.answer(key, answer, 400)

    def retry(self, key: str, body: bytes, reason: str, error: BaseException) -> Answer:
        """500: kept for replay; 503 when the spool cannot take it."""
        try:
            if not self.spool.has(RETRY, key):
                if not self.spool.room_for(len(body)):
                    self.line(logging.ERROR, (503, "full"), key,
                              f"answered 503, not kept: the spool is over its limit ({reason})")
                    return self.answer(key, {"error": "the payload could not be kept; send it again"}, 503)
                self.spool.keep(RETRY, key, body)
        except OSError as unwritable:
            return self.not_kept(key, body, unwritable)
        self.line(logging.ERROR, (500, fault_of(error)), key, f"answered 500, kept for replay: {reason}", error)
        return self.answer(key, {"error": "the mail could not be processed"}, 500)

    def not_kept(self, key: str, body: bytes, error: OSError) -> Answer:
        self.line(logging.ERROR, (503, error.errno), key,
                  f"answered 503, not kept ({len(body)} bytes): the spool cannot be written: "
                  f"{type(error).__name__}: {bounded(str(error))}")
        return self.answer(key, {"error": "the payload could not be kept; send it again"}, 503)

    def refused_401(self) -> Response:
        self.line(logging.WARNING, (401,), None,
                  f"refused, answered 401: no or wrong credentials, from {bounded(str(request.remote_addr), 100)}")
        response = Response(json.dumps({"error": "authentication required"}), 401, mimetype="application/json")
        response.headers["WWW-Authenticate"] = 'Basic realm="inbound mail", charset="UTF-8"'
        return response

    def unreadable(self, error: BaseException) -> Answer:
        """400 for a body that ends before its length or breaks its chunks;
        nothing is kept, as nothing whole was read."""
        self.line(logging.WARNING, ("unreadable", type(error).__qualname__), None,
                  f"refused, answered 400: the body cannot be read: {bounded(pelorn.exception_line(error))}")
        return {"error": "the body could not be read"}, 400

    def unexpected(self, error: Exception) -> Response | HTTPException | Answer:
        """Flask's answer to an exception that no view caught (a bug of the
        receiver's own), logged as the receiver logs its faults."""
        if isinstance(error, HTTPException):
            return error
        self.line(logging.ERROR, (500, fault_of(error)), None,
                  f"failed, answered 500: {bounded(pelorn.exception_line(error))}", error)
        return {"error": "the request could not be processed"}, 500

    def too_large(self, why: str) -> Answer:
        self.line(logging.WARNING, (413,), None, f"refused, answered 413: {why}")
        return {"error": f"the body is over the limit of {self.settings.max_bytes} bytes"}, 413

    def answer(self, key: str, answer: dict[str, Any], status: int) -> Answer:
        return {"key": key, **answer}, status, {KEY_HEADER: key}

    # ------------------------------------------------------------ helpers

    def line(self, level: int, fault: Hashable, key: str | None, message: str,
             error: BaseException | None = None) -> None:
        """One line for this fault unless it repeats within the interval;
        the first of a run with the error's traceback."""
        logged, with_traceback, repeats = self.repeats.admit(fault)
        if not logged:
            return
        text = f"inbound {key}: {message}" if key is not None else f"inbound request {message}"
        if repeats:
            text += f" (and {repeats} more times since its last line)"
        if error is not None and with_traceback:
            text += "\n" + format_traceback(error)
        self.log.log(level, "%s", text)

    def authenticated(self) -> bool:
        given = request.authorization
        if given is None or given.type != "basic":
            return False
        # Both compared, whatever the first gives: the time tells nothing.
        user_ok = hmac.compare_digest((given.username or "").encode(), self.expected[0])
        password_ok = hmac.compare_digest((given.password or "").encode(), self.expected[1])
        return user_ok & password_ok

    def expire_when_due(self) -> None:
        """Removes the invalid entries past their days, once an interval, in
        one thread while the others go on."""
        if time.monotonic() - self.expired_at < EXPIRY_SECONDS or not self.expiry_lock.acquire(blocking=False):
            return
        try:
            self.expired_at = time.monotonic()
            removed = self.spool.expire()
            if removed:
                self.log.info("spool: removed %d invalid payloads kept over %g days", len(removed),
                              self.settings.invalid_days)
        except OSError as error:
            self.line(logging.ERROR, ("expiry", error.errno), None,
                      f"spool: old invalid payloads cannot be removed: {bounded(str(error))}")
        finally:
            self.expiry_lock.release()


def _read_body(limit: int) -> bytes | None:
    """The request's body, read a piece at a time; None as soon as it
    passes `limit` (a body sent without a length)."""
    pieces = []
    size = 0
    while piece := request.stream.read(min(1 << 16, limit + 1 - size)):
        pieces.append(piece)
        size += len(piece)
        if size > limit:
            return None
    return b"".join(pieces)


def _discard(length: int) -> None:
    """Reads and drops `length` bytes of the body (fewer if it ends first)."""
    left = length
    while left > 0 and (piece := request.stream.read(min(1 << 16, left))):
        left -= len(piece)
