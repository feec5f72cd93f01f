"""The receiver under gunicorn, as `python -m pelorn.receiver` runs it: the
app made in the master before any worker starts (so that a receiver
without its settings stops there, once), threads in each worker, time-outs,
and logs without credentials."""

from __future__ import annotations

import base64
import logging
import os
import sys
from typing import Any

from flask import Flask
from gunicorn.app.base import BaseApplication  # type: ignore[import-untyped]
from gunicorn.glogging import Logger  # type: ignore[import-untyped]

from ._logs import Scrubber
from ._spool import Spool

#: The access log: no user field (it may hold a password) and no header of
#: the request's; the payload's key, from the answer.
ACCESS_LOG_FORMAT = '%(h)s %(t)s "%(r)s" %(s)s %(b)s %(M)sms key=%({x-pelorn-key}o)s'
LOG_FORMAT = "[%(asctime)s] [%(process)d] [%(levelname)s] %(name)s: %(message)s"
DATE_FORMAT = "%Y-%m-%d %H:%M:%S %z"
DEFAULTS = {
    "bind": "127.0.0.1:8000",
    "workers": 2,
    "threads": 4,
}


def secrets(environ: os._Environ[str] | dict[str, str] = os.environ) -> list[str]:
    """What no log line may hold: the password, and the header that it is
    sent in (base64 of user:password)."""
    user = environ.get("PELORN_RECEIVER_USER", "")
    password = environ.get("PELORN_RECEIVER_PASSWORD", "")
    if not password:
        return []
    return [password, base64.b64encode(f"{user}:{password}".encode()).decode("ascii")]


class GunicornLogger(Logger):  # type: ignore[misc]
    """gunicorn's logger with every line scrubbed (pelorn.receiver._logs)
    and no user field read from an Authorization header."""

    def setup(self, cfg: Any) -> None:
        super().setup(cfg)
        for log in (self.error_log, self.access_log):
            for handler in log.handlers:
                formatter = handler.formatter
                handler.setFormatter(Scrubber(formatter._fmt if formatter else None,
                                              formatter.datefmt if formatter else None, secrets()))

    def _get_user(self, environ: dict[str, Any]) -> None:
        return None

    def warning(self, msg: str, *args: Any, **kwargs: Any) -> None:
        # gunicorn quotes the bytes of a request that it cannot parse (a
        # header line, a request line): a client's, which may hold a
        # password even where no scrubbing finds it. The kind of fault is
        # kept, the bytes are not.
        if msg.startswith("Invalid request from ") and not args:
            parts = msg.split(": ", 2)
            if len(parts) == 3:
                msg = f"{parts[0]}: {parts[1]} (the request's own bytes left out)"
        super().warning(msg, *args, **kwargs)


def log_to_stderr() -> None:
    """The receiver's own lines to standard error, beside gunicorn's."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(Scrubber(LOG_FORMAT, DATE_FORMAT, secrets()))
    log = logging.getLogger("pelorn.receiver")
    log.handlers[:] = [handler]
    log.setLevel(logging.INFO)
    log.propagate = False


class Server(BaseApplication):  # type: ignore[misc]
    """gunicorn serving `app`, made already, with the options given over
    the receiver's own."""

    def __init__(self, app: Flask, spool: str, options: dict[str, Any]) -> None:
        self.application = app
        self.spool = spool
        self.options = options
        super().__init__()

    def load_config(self) -> None:
        spool = self.spool

        def child_exit(server: object, worker: object) -> None:
            # In the master: what a worker killed while it wrote left goes at once.
            for name in Spool(spool).remove_orphans():
                logging.getLogger("pelorn.receiver").warning(
                    "spool: removed %s, left by a worker killed while it wrote", name)

        settings = {
            "worker_class": "gthread",
            "preload_app": True,
            "timeout": 60,  # seconds a worker may go silent before the master kills it
            "graceful_timeout": 30,
            "keepalive": 5,
            "accesslog": "-",
            "access_log_format": ACCESS_LOG_FORMAT,
            "errorlog": "-",
            "loglevel": "info",
            "logger_class": GunicornLogger,
            "proc_name": "pelorn.receiver",
            "child_exit": child_exit,
            "control_socket_disable": True,  # gunicorn 25.1 on: no socket of its own in $HOME
            **DEFAULTS,
            **self.options,
        }
        for name, value in settings.items():
            if name in self.cfg.settings:
                self.cfg.set(name, value)

    def load(self) -> Flask:
        return self.application
