"""examples/receiver.py under gunicorn on loopback: a worker killed with
SIGKILL while it keeps a failing payload leaves no partial file in the
spool, and the worker started in its place keeps the next one whole.
Bounded in time; the server is stopped whatever happens."""

import base64
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.error
import urllib.request

import pytest

pytest.importorskip("flask", reason="the receiver example needs Flask")
pytest.importorskip("gunicorn", reason="this test runs the receiver under gunicorn")

ROOT = pathlib.Path(__file__).resolve().parent.parent
USER, PASSWORD = "hosted-service", "correct horse battery staple"
TOKEN = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
DEADLINE = 90.0  # seconds for any one wait below
FAILING = json.dumps({"headers": {"date": "soon"}, "plain": "x" * 100_000}).encode()

# The app as gunicorn loads it, with os.fsync held up while a marker file
# exists: the worker then holds a written, unsynced temporary file long
# enough to be killed in the middle of keeping the payload.
APP = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, {examples!r})
    with open({workers!r}, "a") as workers:
        workers.write(f"{{os.getpid()}}\\n")
    real_fsync = os.fsync
    def held_fsync(fd):
        deadline = time.monotonic() + 60
        while os.path.exists({marker!r}) and time.monotonic() < deadline:
            time.sleep(0.01)
        real_fsync(fd)
    os.fsync = held_fsync
    import receiver
    app = receiver.create_app()
""")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def post(port, body, timeout=DEADLINE):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/inbound", data=body, method="POST",
                                     headers={"Authorization": TOKEN, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status
    except urllib.error.HTTPError as error:
        error.close()
        return error.code


def wait_for(condition, what):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"gave up waiting: {what}")


def answers(port):
    try:
        return post(port, b"{}", timeout=5) in (400, 500)
    except OSError:
        return False


def test_a_worker_killed_while_keeping_a_payload_leaves_no_partial_file(tmp_path):
    spool = tmp_path / "spool"
    workers = tmp_path / "workers"
    marker = tmp_path / "hold-fsync"
    (tmp_path / "held_app.py").write_text(APP.format(
        examples=str(ROOT / "examples"), workers=str(workers), marker=str(marker)))
    port = free_port()
    env = {**os.environ, "PELORN_RECEIVER_USER": USER, "PELORN_RECEIVER_PASSWORD": PASSWORD,
           "PELORN_SPOOL": str(spool)}
    server = subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "--workers", "1", "--timeout", "120", "--bind", f"127.0.0.1:{port}",
         "--chdir", str(tmp_path), "held_app:app"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: answers(port), "the first worker")
        for name in os.listdir(spool):  # the requests that told the worker was up
            (spool / name).unlink()
        first_worker = int(workers.read_text().split()[-1])

        marker.touch()
        outcome = []
        sender = threading.Thread(target=lambda: outcome.append(_attempt(port)), daemon=True)
        sender.start()
        wait_for(lambda: any(name.endswith(".partial") for name in os.listdir(spool)),
                 "the payload being written")
        os.kill(first_worker, signal.SIGKILL)
        sender.join(DEADLINE)
        assert outcome and outcome[0] != 500  # the answer never came
        marker.unlink()

        # The worker in its place removes what the killed one left, and
        # keeps the next failing payload whole.
        wait_for(lambda: int(workers.read_text().split()[-1]) != first_worker, "a new worker")
        wait_for(lambda: answers(port), "the new worker")
        left = os.listdir(spool)
        assert not [name for name in left if not name.endswith(".json")], left
        assert all((spool / name).read_bytes() == b"{}" for name in left)  # only the probes' own
        for name in left:
            (spool / name).unlink()
        assert post(port, FAILING) == 400
        assert [path.read_bytes() == FAILING for path in spool.iterdir()] == [True]
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=30)
        server.stderr.close()
    leftovers = sorted(os.listdir(spool))
    assert not [name for name in leftovers if not name.endswith(".json")], leftovers


def _attempt(port):
    try:
        return post(port, FAILING)
    except OSError as error:  # the connection closed with the worker
        return type(error).__name__
