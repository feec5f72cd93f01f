"""Replay: posts the retryable payloads of a spool again, oldest first,
each once per run. A 200 removes the entry, a 400 moves it to the invalid
ones, anything else leaves it; a failure to connect stops the run. Two runs
at once share the work: an entry that one run holds the other skips.

Nothing here imports Flask.
"""

from __future__ import annotations

import base64
import dataclasses
import os
import urllib.error
import urllib.request
from collections.abc import Callable

from ._logs import bounded
from ._spool import RETRY, Spool

#: Seconds for one post.
TIMEOUT = 60.0

Send = Callable[[bytes, dict[str, str]], int]


@dataclasses.dataclass
class Replayed:
    """What one run did: entries answered 200 (removed), 400 (moved to the
    invalid ones), otherwise (left), and those skipped (held by another
    run, or gone); `stopped` tells why the run ended early, if it did, and
    `left` is the number of retryable entries at its end."""

    delivered: int = 0
    invalid: int = 0
    kept: int = 0
    skipped: int = 0
    stopped: str | None = None
    left: int = 0


def replay(spool: str | os.PathLike[str], url: str | None = None, *, send: Send | None = None,
           credentials: tuple[str, str] | None = None,
           report: Callable[[str], None] = lambda line: None) -> Replayed:
    """Posts the spool's retryable payloads: to `url` with the credentials
    (by default PELORN_RECEIVER_USER and PELORN_RECEIVER_PASSWORD), or
    through `send(body, headers)`, which returns the answer's status.
    `report` gets one line per payload."""
    directory = os.fspath(spool)
    if not os.path.isdir(os.path.join(directory, RETRY)):
        raise FileNotFoundError(f"{directory!r} is no receiver's spool: it has no folder {RETRY!r}")
    if send is None:
        if url is None:
            raise TypeError("replay() needs a url or a send function")
        send = poster(url, credentials)
    entries = Spool(directory)
    done = Replayed()
    for key, _ in entries.entries(RETRY):
        with entries.claim(key) as body:
            if body is None:
                done.skipped += 1
                report(f"replay: {key}: taken by another run or gone, skipped")
                continue
            try:
                status = send(body, {"Content-Type": "application/json"})
            except (OSError, ValueError) as error:  # the receiver cannot be reached: no use trying the rest
                done.stopped = bounded(f"{type(error).__name__}: {error}")
                report(f"replay: {key}: not sent, stopping: {done.stopped}")
                break
            if status == 200:
                entries.forget(key)
                done.delivered += 1
                report(f"replay: {key}: 200, removed")
            elif status == 400:
                entries.to_invalid(key)
                done.invalid += 1
                report(f"replay: {key}: 400, moved to the invalid ones")
            else:
                done.kept += 1
                report(f"replay: {key}: {status}, kept")
    done.left = len(entries.entries(RETRY))
    return done


def poster(url: str, credentials: tuple[str, str] | None = None) -> Send:
    """A send function that posts to `url` with basic authentication."""
    user, password = credentials if credentials is not None else (
        os.environ.get("PELORN_RECEIVER_USER", ""), os.environ.get("PELORN_RECEIVER_PASSWORD", ""))
    token = base64.b64encode(f"{user}:{password}".encode()).decode("ascii")

    def send(body: bytes, headers: dict[str, str]) -> int:
        request = urllib.request.Request(url, data=body, method="POST",
                                         headers={**headers, "Authorization": f"Basic {token}"})
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
                response.read()
                return int(response.status)
        except urllib.error.HTTPError as error:
            error.close()
            return int(error.code)

    return send
