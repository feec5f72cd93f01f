"""Posts the payloads kept in a receiver's spool again, and removes each one
that is now answered 200.

    PELORN_RECEIVER_USER=... PELORN_RECEIVER_PASSWORD=... \
        python examples/replay.py /var/spool/pelorn https://mail.example.org/inbound

The credentials are the receiver's own. Payloads go in the order they
arrived, one at a time; each gets one line on standard output. A payload
answered otherwise stays where it is (the receiver keeps no second copy of
it), and so does every payload after a failure to connect. Exit status: 0
when the spool is empty, 1 when payloads are left, 2 for a wrong call.
"""

from __future__ import annotations

import base64
import os
import pathlib
import re
import sys
import urllib.error
import urllib.request

ID_PATTERN = re.compile(r"[0-9]{8}T[0-9]{6}Z-[0-9a-f]{16}")
REPLAY_HEADER = "X-Pelorn-Replay-Id"
TIMEOUT = 60.0  # seconds for one request


def post(url: str, body: bytes, mail_id: str, authorization: str) -> int:
    """The status of one post; an HTTP error's status too."""
    request = urllib.request.Request(url, data=body, method="POST", headers={
        "Content-Type": "application/json",
        "Authorization": authorization,
        REPLAY_HEADER: mail_id,
    })
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
            response.read()
            return int(response.status)
    except urllib.error.HTTPError as error:
        error.close()
        return int(error.code)


def replay(spool: pathlib.Path, url: str, authorization: str) -> int:
    """Posts each spooled payload; the number of those left."""
    kept = sorted(path for path in spool.glob("*.json") if ID_PATTERN.fullmatch(path.stem))
    left = len(kept)
    for path in kept:
        try:
            status = post(url, path.read_bytes(), path.stem, authorization)
        except (OSError, ValueError) as error:  # the receiver cannot be reached: no use trying the rest
            print(f"replay: {path.stem}: not sent, stopping: {type(error).__name__}: {error}", flush=True)
            break
        if status == 200:
            path.unlink()
            left -= 1
            print(f"replay: {path.stem}: 200, removed", flush=True)
        else:
            print(f"replay: {path.stem}: {status}, kept", flush=True)
    return left


def main(arguments: list[str]) -> int:
    if len(arguments) != 2:
        print("usage: replay.py SPOOL URL (with PELORN_RECEIVER_USER and PELORN_RECEIVER_PASSWORD set)",
              file=sys.stderr)
        return 2
    user = os.environ.get("PELORN_RECEIVER_USER", "")
    password = os.environ.get("PELORN_RECEIVER_PASSWORD", "")
    spool = pathlib.Path(arguments[0])
    if not user or not password:
        print("replay: set PELORN_RECEIVER_USER and PELORN_RECEIVER_PASSWORD", file=sys.stderr)
        return 2
    if not spool.is_dir():
        print(f"replay: {spool} is not a directory", file=sys.stderr)
        return 2
    token = base64.b64encode(f"{user}:{password}".encode()).decode("ascii")
    left = replay(spool, arguments[1], f"Basic {token}")
    print(f"replay: {left} left in {spool}", flush=True)
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
