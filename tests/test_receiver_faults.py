"""Deliveries counted under faults: payloads posted through
`python -m pelorn.receiver` (gunicorn on loopback), each resent on anything
but 2xx as the hosted service does, while workers are killed and the
callee that handle calls is down for a while; then replay, twice.

Per payload the test counts how often handle ran to its end and what stays
in the spool, and holds the receiver to its promise: every payload
answered 200 was handled; a second handling only where the sender resent
after a 200 it never received (at least once); replay hands no payload to
handle twice and posts no invalid one; nothing is lost unless it was
answered 503. Bounded in count and time.
"""

import collections
import hashlib
import http.client
import json
import os
import queue
import random
import signal
import textwrap
import threading
import time

import pytest

pytest.importorskip("flask", reason="the receiver needs the extra pelorn[receiver]")
pytest.importorskip("gunicorn", reason="the receiver needs the extra pelorn[receiver]")

from pelorn.receiver import replay  # noqa: E402
from receiver_server import USER, PASSWORD, receiver, request, settings, wait_for, workers  # noqa: E402

VALID, INVALID = 54, 6
SENDERS = 8
TRIES = 5
BACK_OFF = 0.05  # seconds before the second try, doubled for each one after
SPACING = 0.2  # seconds between two payloads of one sender
KILL_EVERY = 0.2  # seconds
CALLEE_DOWN = (0.3, 1.3)  # seconds after the first post

# Each handling that runs to its end appends one line, in one write.
COUNTING = """
    import os
    def handle(mail, key):
        if os.path.exists({down!r}):
            raise ConnectionError("the store is down")
        fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        try:
            os.write(fd, (key + "\\n").encode())
        finally:
            os.close(fd)
"""


def key_of(body):
    return hashlib.sha256(body).hexdigest()


def handled(log):
    return collections.Counter(log.read_text().split()) if log.exists() else collections.Counter()


def test_deliveries_under_faults(tmp_path):
    spool, log, down = tmp_path / "spool", tmp_path / "handled", tmp_path / "callee-down"
    (tmp_path / "counting.py").write_text(textwrap.dedent(COUNTING.format(down=str(down), log=str(log))))
    date = "Mon, 2 Mar 2026 10:00:00 +0000"
    bodies = [json.dumps({"headers": {"date": date, "to": "a@example.com", "subject": f"mail {n}"}}).encode()
              for n in range(VALID)]
    bodies += [json.dumps({"headers": {"date": f"never {n}"}}).encode() for n in range(INVALID)]
    random.Random(32).shuffle(bodies)
    invalid = {key_of(body) for body in bodies if b"never" in body}
    attempts = collections.defaultdict(list)  # key -> the status of each try, None where no answer came

    with receiver(tmp_path, "--handle", "counting:handle", "--workers", "3", "--threads", "4",
                  env=settings(spool), workers_wanted=3) as (server, port):
        pending = queue.Queue()
        for body in bodies:
            pending.put(body)

        def sender():
            while True:
                try:
                    body = pending.get_nowait()
                except queue.Empty:
                    return
                for n in range(TRIES):
                    try:
                        status = request(port, "POST", "/inbound", body, timeout=30)[0]
                    except (OSError, http.client.HTTPException):  # the worker died before its answer was whole
                        status = None
                    attempts[key_of(body)].append(status)
                    if status is not None and 200 <= status < 300:
                        break
                    time.sleep(BACK_OFF * 2 ** n)
                time.sleep(SPACING)

        killed = []
        sending = [threading.Thread(target=sender) for _ in range(SENDERS)]
        start = time.monotonic()
        for thread in sending:
            thread.start()
        generator = random.Random(7)
        while any(thread.is_alive() for thread in sending) and time.monotonic() - start < 60:
            elapsed = time.monotonic() - start
            if CALLEE_DOWN[0] <= elapsed < CALLEE_DOWN[1]:
                down.touch()
            elif down.exists():
                down.unlink()
            alive = workers(server.pid)
            if alive:
                victim = generator.choice(alive)
                try:
                    os.kill(victim, signal.SIGKILL)
                    killed.append(victim)
                except ProcessLookupError:
                    pass
            time.sleep(KILL_EVERY)
        for thread in sending:
            thread.join(60)
        assert not any(thread.is_alive() for thread in sending)
        if down.exists():
            down.unlink()

        # What the sending left: handled, kept for replay, kept as invalid.
        first = handled(log)
        retry = {path.stem for path in (spool / "retry").glob("*.json")}
        kept_invalid = {path.stem for path in (spool / "invalid").glob("*.json")}
        assert len(killed) >= 5 and any(500 in statuses for statuses in attempts.values())
        for key, statuses in attempts.items():
            unanswered = statuses.count(None)
            if key in invalid:
                assert first[key] == 0 and key not in retry
                assert key in kept_invalid or set(statuses) <= {None}
                continue
            if 200 in statuses:
                assert first[key] >= 1, statuses
            # A second handling only after a 200 that never came.
            assert first[key] <= 1 + unanswered, statuses
            # Nothing lost: handled, kept, or never acknowledged at all.
            assert first[key] or key in retry or set(statuses) <= {None, 503}, statuses

        # Replay, with the callee back and no worker killed.
        url = f"http://127.0.0.1:{port}/inbound"
        done = replay(spool, url, credentials=(USER, PASSWORD))
        assert (done.delivered, done.invalid, done.kept, done.left) == (len(retry), 0, 0, 0)
        second = handled(log)
        replayed = second - first
        assert set(replayed) == retry and max(replayed.values(), default=1) == 1
        for key, statuses in attempts.items():
            if key not in invalid:
                assert second[key] >= 1 or set(statuses) <= {None}, statuses
                assert second[key] <= 1 + statuses.count(None), statuses
        # A second replay has nothing to post.
        again = replay(spool, url, credentials=(USER, PASSWORD))
        assert (again.delivered, again.invalid, again.kept, again.skipped) == (0, 0, 0, 0)
        assert handled(log) == second
        assert {path.stem for path in (spool / "invalid").glob("*.json")} == kept_invalid
        # No partial file outlives its killed writer.
        wait_for(lambda: not list(spool.glob("*/.*.partial")), "the killed workers' files removed")
