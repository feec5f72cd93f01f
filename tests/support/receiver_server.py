"""`python -m pelorn.receiver` run for a test on loopback, and what the
tests do with it: post with or without its credentials, find its workers.
Every wait is bounded; the server is stopped whatever happens."""

import base64
import contextlib
import http.client
import os
import pathlib
import socket
import subprocess
import sys
import time

USER, PASSWORD = "hosted-service", "correct horse battery staple"
TOKEN = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
DEADLINE = 60.0  # seconds for any one wait


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def settings(spool, **more):
    return {"PELORN_RECEIVER_USER": USER, "PELORN_RECEIVER_PASSWORD": PASSWORD, "PELORN_SPOOL": str(spool),
            **{name: str(value) for name, value in more.items()}}


def request(port, method, path, body=None, token=TOKEN, timeout=DEADLINE, headers=()):
    """The status and body of one request; OSError when no answer came."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        sent = {"Content-Type": "application/json", **dict(headers)}
        if token is not None:
            sent["Authorization"] = f"Basic {token}"
        connection.request(method, path, body, sent)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def wait_for(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"gave up waiting: {what}")


def workers(master):
    """The pids of the master's children."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == master:
                found.append(int(entry.name))
    return found


@contextlib.contextmanager
def receiver(tmp_path, *arguments, env=None, workers_wanted=2):
    """The receiver serving on a free port of 127.0.0.1 from tmp_path (a
    handle module there is importable), its output in tmp_path/out and
    tmp_path/err; yields (process, port) once its workers answer."""
    port = free_port()
    environment = {**os.environ, **(env or {}),
                   "PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])}
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        server = subprocess.Popen(
            [sys.executable, "-m", "pelorn.receiver", "--bind", f"127.0.0.1:{port}", "--workers",
             str(workers_wanted), *arguments],
            cwd=tmp_path, env=environment, stdout=out, stderr=err)
    try:
        def up():
            if server.poll() is not None:
                raise AssertionError(f"the receiver exited: {(tmp_path / 'err').read_text()}")
            try:
                return request(port, "GET", "/health", timeout=5)[0] in (200, 503)
            except OSError:
                return False

        wait_for(up, "the receiver")
        wait_for(lambda: len(workers(server.pid)) >= workers_wanted, "its workers")
        yield server, port
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=30)


def documented(marker):
    """The code block that follows the line of docs/receiver.md holding `marker`."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "receiver.md").read_text(encoding="utf-8")
    after = text[text.index(marker):]
    start = after.index("```")
    start = after.index("\n", start) + 1
    return after[start:after.index("```", start)]
