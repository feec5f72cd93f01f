"""The receiver's settings: each given to create_app, or else read from its
environment variable, or else its default; one table of them, which the
docs and the refusal read."""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Callable
from typing import Any


class ConfigurationError(SystemExit):
    """The receiver cannot start as configured: its message is the one line
    printed (a SystemExit, so that no traceback comes with it, and a master
    that loads the app before its workers stops)."""


@dataclasses.dataclass(frozen=True)
class Setting:
    name: str  # create_app's keyword
    variable: str  # its environment variable
    default: Any  # None: required
    parse: Callable[[str], Any]
    means: str


def _positive_int(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise ValueError(text)
    return value


def _positive_float(text: str) -> float:
    value = float(text)
    if not (value > 0 and math.isfinite(value)):
        raise ValueError(text)
    return value


SETTINGS = (
    Setting("user", "PELORN_RECEIVER_USER", None, str, "the user name that the hosted service posts with"),
    Setting("password", "PELORN_RECEIVER_PASSWORD", None, str, "the password that the hosted service posts with"),
    Setting("spool", "PELORN_SPOOL", None, str, "the spool directory (made, mode 0700, if missing)"),
    Setting("max_bytes", "PELORN_MAX_BYTES", 64 * 1024 * 1024, _positive_int,
            "the largest body taken, in bytes"),
    Setting("spool_max_bytes", "PELORN_SPOOL_MAX_BYTES", 1024 * 1024 * 1024, _positive_int,
            "the spool's size limit, in bytes"),
    Setting("invalid_days", "PELORN_INVALID_DAYS", 30.0, _positive_float,
            "days that an invalid payload is kept"),
    Setting("log_interval", "PELORN_LOG_INTERVAL", 60.0, _positive_float,
            "seconds between two log lines of one repeated fault"),
)
REQUIRED = tuple(setting for setting in SETTINGS if setting.default is None)


@dataclasses.dataclass(frozen=True)
class Settings:
    user: str
    password: str
    spool: str
    max_bytes: int
    spool_max_bytes: int
    invalid_days: float
    log_interval: float


def read_settings(given: dict[str, Any], environ: os._Environ[str] | dict[str, str] = os.environ) -> Settings:
    """The settings: those `given` (by keyword; None for not given), the rest
    from the environment, then the defaults. ConfigurationError names, in
    one line, every required setting that is missing and the first value
    that is wrong."""
    values: dict[str, Any] = {}
    missing = []
    for setting in SETTINGS:
        value = given.get(setting.name)
        if value is None or (isinstance(value, str) and not value):
            text = environ.get(setting.variable, "")
            if not text:
                if setting.default is None:
                    missing.append(setting.variable)
                value = setting.default
            else:
                try:
                    value = setting.parse(text)
                except ValueError:
                    raise ConfigurationError(
                        f"pelorn.receiver: not started: {setting.variable} must be {_kind(setting)}, "
                        f"not {text[:100]!r}") from None
        elif setting.parse is not str and not (isinstance(value, (int, float)) and value > 0):
            raise ConfigurationError(f"pelorn.receiver: not started: {setting.name} must be {_kind(setting)}, "
                                     f"not {value!r}")
        values[setting.name] = value
    if missing:
        raise ConfigurationError(
            "pelorn.receiver: not started: set " + ", ".join(missing)
            + " (the credentials that the hosted service posts with, and the spool directory)")
    values["spool"] = os.fspath(values["spool"])
    return Settings(**values)


def _kind(setting: Setting) -> str:
    return "a positive whole number" if setting.parse is _positive_int else "a positive number"
