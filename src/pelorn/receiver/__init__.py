"""The receiver of the hosted mail service's webhook, for Flask under
gunicorn (the extra ``pelorn[receiver]``): POST /inbound translates each
payload, hands the mail and its key to ``handle(mail, key)``, and keeps one
entry per payload that it does not answer 200, apart for those that can
never translate; GET /health tells what monitoring needs.

- ``create_app(mail_class=PelornMail, *, handle=None, ...)``: the app;
- ``app``: the app made from the environment, on first use;
- ``replay(spool, url=None, *, send=None)``: posts the retryable payloads again;
- ``python -m pelorn.receiver``: serves it under gunicorn; ``... replay SPOOL URL``.

The names load on first use, so that replay needs no Flask.
docs/receiver.md tells the settings, the answers, the spool and the logs.
"""

from __future__ import annotations

TYPE_CHECKING = False

__all__ = ["ConfigurationError", "GunicornLogger", "Replayed", "app", "create_app", "replay"]

if TYPE_CHECKING:
    from flask import Flask

    from ._app import create_app
    from ._replay import Replayed, replay
    from ._server import GunicornLogger
    from ._settings import ConfigurationError

    app: Flask

# Where each name lives.
_NAMES = {
    "create_app": "_app",
    "replay": "_replay",
    "Replayed": "_replay",
    "ConfigurationError": "_settings",
    "GunicornLogger": "_server",
}


def __getattr__(name: str) -> object:
    import importlib

    value: object
    if name == "app":
        # Made from the environment on first use (as gunicorn's
        # pelorn.receiver:app reads it), so that importing the module for
        # create_app needs no settings.
        from ._app import create_app

        value = create_app()
    elif name in _NAMES:
        value = getattr(importlib.import_module(f"{__name__}.{_NAMES[name]}"), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
