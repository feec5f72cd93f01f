"""The receiver's command.

    python -m pelorn.receiver [--bind ADDR] [--workers N] [--threads N]
                              [--handle MODULE:NAME] [--class MODULE:NAME]
    python -m pelorn.receiver replay SPOOL URL

The first serves the receiver under gunicorn, with the settings of the
environment (docs/receiver.md); without them it stops at once, exit status
2, with one line that names what is missing. --handle names the function
given each mail and its key, --class the subclass of PelornMail that
translates.

The second posts the spool's retryable payloads to URL, with the
credentials of PELORN_RECEIVER_USER and PELORN_RECEIVER_PASSWORD, one line
per payload; exit status 0 when none is left, 1 when some are, 2 for a
wrong call.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from typing import Any

from ._settings import ConfigurationError


def main(arguments: list[str]) -> int:
    if arguments[:1] == ["replay"]:
        return replay_command(arguments[1:])
    return serve_command(arguments)


def serve_command(arguments: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="python -m pelorn.receiver",
                                     description="Serves the receiver under gunicorn (replay: see 'replay -h').")
    parser.add_argument("--bind", metavar="ADDR", help="where to listen (default 127.0.0.1:8000)")
    parser.add_argument("--workers", type=_positive, metavar="N", help="worker processes (default 2)")
    parser.add_argument("--threads", type=_positive, metavar="N", help="threads of each worker (default 4)")
    parser.add_argument("--handle", metavar="MODULE:NAME", help="the function given each mail and its key")
    parser.add_argument("--class", dest="mail_class", metavar="MODULE:NAME",
                        help="the subclass of PelornMail that translates")
    options = parser.parse_args(arguments)
    try:
        from ._settings import read_settings

        settings = read_settings({})
        from ._server import Server, log_to_stderr

        log_to_stderr()
        from ._app import create_app

        extra: dict[str, Any] = {}
        if options.handle:
            extra["handle"] = _named(options.handle, "--handle")
        if options.mail_class:
            extra["mail_class"] = _named(options.mail_class, "--class")
            from pelorn.mail import PelornMail

            if not (isinstance(extra["mail_class"], type) and issubclass(extra["mail_class"], PelornMail)):
                raise ConfigurationError(f"pelorn.receiver: not started: --class {options.mail_class} "
                                         "is no subclass of PelornMail")
        app = create_app(**extra)
    except ConfigurationError as error:
        print(error.code, file=sys.stderr)
        return 2
    except ImportError as error:
        extra_missing = error.name in ("flask", "gunicorn", "werkzeug")
        print(f"pelorn.receiver: not started: {error}" + (" (install pelorn[receiver])" if extra_missing else ""),
              file=sys.stderr)
        return 2
    chosen = {name: value for name, value in
              (("bind", options.bind), ("workers", options.workers), ("threads", options.threads))
              if value is not None}
    Server(app, settings.spool, chosen).run()
    return 0


def replay_command(arguments: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="python -m pelorn.receiver replay",
                                     description="Posts the spool's retryable payloads again.")
    parser.add_argument("spool", metavar="SPOOL")
    parser.add_argument("url", metavar="URL")
    options = parser.parse_args(arguments)
    if not os.environ.get("PELORN_RECEIVER_USER") or not os.environ.get("PELORN_RECEIVER_PASSWORD"):
        print("replay: set PELORN_RECEIVER_USER and PELORN_RECEIVER_PASSWORD", file=sys.stderr)
        return 2
    from ._replay import replay

    try:
        done = replay(options.spool, options.url, report=lambda line: print(line, flush=True))
    except FileNotFoundError as error:
        print(f"replay: {error}", file=sys.stderr)
        return 2
    print(f"replay: {done.delivered} delivered, {done.invalid} invalid, {done.kept} kept, "
          f"{done.skipped} skipped; {done.left} left in {os.path.join(options.spool, 'retry')}", flush=True)
    return 1 if done.left else 0


def _positive(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text}")
    return value


def _named(reference: str, option: str) -> Any:
    """MODULE:NAME, imported; ConfigurationError in one line when it cannot be."""
    module_name, _, name = reference.partition(":")
    if not module_name or not name:
        raise ConfigurationError(f"pelorn.receiver: not started: {option} takes MODULE:NAME, not {reference!r}")
    try:
        value: Any = importlib.import_module(module_name)
        for part in name.split("."):
            value = getattr(value, part)
    except Exception as error:
        raise ConfigurationError(f"pelorn.receiver: not started: {option} {reference}: "
                                 f"{type(error).__name__}: {error}") from None
    return value


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
