"""`python -m pelorn.receiver` under gunicorn on loopback: it refuses to
start without its settings, its logs hold no credential and stay bounded,
a body over the limit gets its 413, and a worker killed while it keeps a
payload leaves no partial file. Bounded in time; every server is stopped
whatever happens."""

import base64
import http.client
import json
import os
import select
import shlex
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

pytest.importorskip("flask", reason="the receiver needs the extra pelorn[receiver]")
pytest.importorskip("gunicorn", reason="the receiver needs the extra pelorn[receiver]")

from receiver_server import (  # noqa: E402
    PASSWORD, TOKEN, USER, documented, free_port, receiver, request, settings, wait_for, workers,
)

SAMPLE = {"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000", "to": "a@example.com", "subject": "hello"}}


@pytest.mark.parametrize("command", [
    ["-m", "pelorn.receiver"],
    # A gunicorn command of one's own: --preload makes the app in the master.
    ["-m", "gunicorn", "--preload", "--bind", "127.0.0.1:0", "pelorn.receiver:app"],
], ids=["the-command", "gunicorn-preload"])
def test_without_its_settings_it_stops_by_itself(tmp_path, command):
    env = {name: value for name, value in os.environ.items() if not name.startswith("PELORN_")}
    env["PELORN_RECEIVER_USER"] = USER
    completed = subprocess.run([sys.executable, *command], capture_output=True, text=True, env=env,
                               cwd=tmp_path, timeout=60)
    assert completed.returncode != 0
    lines = completed.stderr.splitlines()
    assert len(lines) <= 3 and "Traceback" not in completed.stderr, completed.stderr
    assert "set PELORN_RECEIVER_PASSWORD, PELORN_SPOOL" in lines[-1]


def test_the_documented_gunicorn_command_serves_without_logging_credentials(tmp_path):
    command = shlex.split(documented("runs this command").replace("\\\n", " "))
    assert command[0] == "gunicorn" and "127.0.0.1:8000" in command
    port = free_port()
    command = [sys.executable, "-m", *[f"127.0.0.1:{port}" if word == "127.0.0.1:8000" else word
                                        for word in command]]
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        server = subprocess.Popen(command, cwd=tmp_path, env={**os.environ, **settings(tmp_path / "spool")},
                                  stdout=out, stderr=err)
    try:
        def answers():
            assert server.poll() is None, (tmp_path / "err").read_text()
            try:
                return request(port, "POST", "/inbound", b"{", timeout=5)[0] == 400
            except OSError:
                return False

        wait_for(answers, "the receiver")
        as_user = base64.b64encode(f"{PASSWORD}:".encode()).decode()
        assert request(port, "POST", "/inbound", b"{}", token=as_user)[0] == 401
    finally:
        server.terminate()
        server.wait(timeout=30)
    output = (tmp_path / "out").read_text() + (tmp_path / "err").read_text()
    assert as_user not in output and PASSWORD.split()[1] not in output
    access = [line for line in (tmp_path / "out").read_text().splitlines() if "POST /inbound" in line]
    assert any(" 401 " in line and line.endswith("key=-") for line in access), access
    assert any(" 400 " in line and "key=-" not in line for line in access), access


FAILING_HANDLE = """
    import os
    def handle(mail, key):
        # Escape codes, line breaks, the password, and a megabyte of address.
        raise ConnectionError("\\x1b[2J\\x1b]0;owned\\x07 store down " + os.environ["PELORN_RECEIVER_PASSWORD"]
                              + " at " + "x" * 1_000_000 + "\\r\\nend")
"""


def raw(port, data):
    """Sends bytes as they are and reads the answer until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(data)
        answer = b""
        while piece := connection.recv(65536):
            answer += piece
        return answer


def test_logs_hold_no_credential_and_every_line_is_bounded(tmp_path):
    (tmp_path / "failing.py").write_text(textwrap.dedent(FAILING_HANDLE))
    with receiver(tmp_path, "--handle", "failing:handle", "--workers", "1",
                  env=settings(tmp_path / "spool"), workers_wanted=1) as (server, port):
        # One fault, a hundred times.
        for n in range(100):
            body = json.dumps({**SAMPLE, "plain": f"mail {n}"}).encode()
            assert request(port, "POST", "/inbound", body)[0] == 500
        # Refused, each with the password somewhere.
        encoded = base64.b64encode
        for token in [encoded(f"{PASSWORD}:".encode()).decode(),  # the password as the user
                      encoded(PASSWORD.encode()).decode(),  # the password alone
                      encoded(f"{USER}:{PASSWORD}x".encode()).decode()]:
            assert request(port, "POST", "/inbound", b"{}", token=token)[0] == 401
        raw(port, f"POST /inbound HTTP/1.1\r\nHost: a\r\nBasic {TOKEN}\r\n\r\n".encode())  # no header name
        raw(port, f"GET http://{USER}:{PASSWORD}@a/\x1b[31m HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        raw(port, f"POST /inbound HTTP/1.1\r\nHost: a\r\nAuthorization: Basic {TOKEN}\r\n"
                  f"X-Note: \x1b[2J\r\nContent-Length: 2\r\n\r\n{{}}".encode())
    output = (tmp_path / "out").read_text(errors="replace") + (tmp_path / "err").read_text(errors="replace")
    for secret in (TOKEN, encoded(f"{PASSWORD}:".encode()).decode(), encoded(PASSWORD.encode()).decode(),
                   *PASSWORD.split()):  # nor a word of it
        assert secret not in output
    assert "\x1b" not in output and "\x07" not in output and "\r" not in output
    lines = output.splitlines()
    assert max(map(len, lines)) <= 20_000
    fault = [line for line in lines if "store down" in line and "pelorn.receiver:" in line]
    assert len(fault) <= 5, fault
    assert output.count("Traceback (most recent call last):") == 1
    # The access log: one line a request, with the key where a body was read, no user.
    access = [line for line in (tmp_path / "out").read_text().splitlines() if '"POST /inbound' in line]
    assert len(access) >= 103 and all(f" - {USER} " not in line for line in access)
    assert sum(" 500 " in line and "key=" in line and "key=-" not in line for line in access) == 100


def test_a_body_over_the_limit_gets_its_413(tmp_path):
    limit = 4_000_000
    with receiver(tmp_path, env=settings(tmp_path / "spool", PELORN_MAX_BYTES=limit)) as (server, port):
        # A client that writes the whole body before it reads (http.client):
        # a body up to twice the limit is read and dropped for the answer.
        status, body = request(port, "POST", "/inbound", b"x" * (limit * 3 // 2))
        assert status == 413 and b"over the limit" in body
        # A chunked body is stopped once it passes the limit: the answer
        # comes while the client is still sending.
        with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
            connection.sendall(f"POST /inbound HTTP/1.1\r\nHost: a\r\nAuthorization: Basic {TOKEN}\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n".encode())
            sent, chunk, answer = 0, b"y" * 65536, b""
            deadline = time.monotonic() + 30
            while sent < 20 * limit and time.monotonic() < deadline:
                readable, writable, _ = select.select([connection], [connection], [], 1)
                if readable:
                    answer = connection.recv(65536)
                    break
                if writable:
                    try:
                        connection.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    except (BrokenPipeError, ConnectionResetError):
                        # The answer came, and the server closed, between the
                        # select and this write: the answer waits in the socket.
                        answer = connection.recv(65536)
                        break
                    sent += len(chunk)
        assert answer.startswith(b"HTTP/1.1 413 ")
        assert sent < 4 * limit  # what the limit let in, and what the sockets' buffers hold
    assert not any((tmp_path / "spool").glob("*/*"))


# The handle module, imported by the master (the app is made there) and so
# by every worker: os.fsync is held up while a marker file exists, and the
# worker holding it writes its pid, so that it can be killed in the middle
# of keeping the payload.
HELD = """
    import os, time
    real_fsync = os.fsync
    def held_fsync(fd):
        deadline = time.monotonic() + 60
        if os.path.exists({marker!r}):
            with open({holder!r}, "w") as holder:
                holder.write(str(os.getpid()))
        while os.path.exists({marker!r}) and time.monotonic() < deadline:
            time.sleep(0.01)
        real_fsync(fd)
    os.fsync = held_fsync
    def handle(mail, key):
        pass
"""
INVALID = json.dumps({"headers": {"date": "soon"}, "plain": "x" * 100_000}).encode()


def test_a_worker_killed_while_keeping_a_payload_leaves_no_partial_file(tmp_path):
    spool = tmp_path / "spool"
    marker, holder = tmp_path / "hold-fsync", tmp_path / "holder"
    (tmp_path / "held.py").write_text(textwrap.dedent(HELD.format(marker=str(marker), holder=str(holder))))
    with receiver(tmp_path, "--handle", "held:handle", "--workers", "1", env=settings(spool),
                  workers_wanted=1) as (server, port):
        marker.touch()
        outcome = []
        sender = threading.Thread(target=lambda: outcome.append(_attempt(port)), daemon=True)
        sender.start()
        wait_for(holder.exists, "the payload being written")
        assert any(path.name.endswith(".partial") for path in (spool / "invalid").iterdir())
        killed = int(holder.read_text())
        os.kill(killed, signal.SIGKILL)
        sender.join(60)
        assert outcome and outcome[0] != 400  # the answer never came
        marker.unlink()
        # The master removes what the killed worker left; the worker in its
        # place keeps the next failing payload whole.
        wait_for(lambda: not list((spool / "invalid").iterdir()), "the partial file removed")
        wait_for(lambda: workers(server.pid) and killed not in workers(server.pid), "a new worker")
        wait_for(lambda: _attempt(port) == 400, "the new worker")
        assert [path.read_bytes() == INVALID for path in (spool / "invalid").iterdir()] == [True]
    assert "left by a worker killed while it wrote" in (tmp_path / "err").read_text()


def _attempt(port):
    try:
        return request(port, "POST", "/inbound", INVALID)[0]
    except (OSError, http.client.HTTPException) as error:  # the connection closed with the worker
        return type(error).__name__
