"""The receiver behind nginx, with the configuration that docs/receiver.md
gives: slow clients that trickle their headers hold none of the receiver's
few threads, and a body over the limit is refused at the proxy. Loopback
only, bounded in time; skipped where nginx is not installed."""

import json
import os
import shutil
import signal
import socket
import subprocess
import textwrap
import threading
import time

import pytest

pytest.importorskip("flask", reason="the receiver needs the extra pelorn[receiver]")
pytest.importorskip("gunicorn", reason="the receiver needs the extra pelorn[receiver]")

from receiver_server import documented, free_port, receiver, request, settings, wait_for  # noqa: E402

NGINX = shutil.which("nginx") or next((path for path in ("/usr/sbin/nginx",) if os.access(path, os.X_OK)), None)
pytestmark = pytest.mark.skipif(NGINX is None, reason="nginx is not installed")
SLOW_CLIENTS = 40
PAYLOAD = json.dumps({"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000", "to": "a@example.com"}}).encode()


def nginx_conf(work, port, upstream):
    location = documented("the proxy's configuration").replace("127.0.0.1:8000", f"127.0.0.1:{upstream}")
    temporary = "\n".join(f"{kind}_temp_path {work}/{kind};" for kind in
                          ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return textwrap.dedent(f"""\
        daemon off;
        worker_processes 1;
        pid {work}/nginx.pid;
        error_log {work}/error.log;
        {"user root;" if os.geteuid() == 0 else ""}
        events {{ worker_connections 512; }}
        http {{
        access_log off;
        {temporary}
        server {{
        listen 127.0.0.1:{port};
        {location}
        }}
        }}
        """)


def trickle(port, stop):
    """A client that sends its headers a byte at a time, until told to stop."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(b"POST /inbound HTTP/1.1\r\nHost: a\r\nX-Slow: ")
        while not stop.wait(0.2):
            try:
                connection.sendall(b"x")
            except OSError:
                return


def test_behind_the_documented_proxy(tmp_path):
    work = tmp_path / "nginx"
    work.mkdir()
    with receiver(tmp_path, "--workers", "1", "--threads", "2", env=settings(tmp_path / "spool"),
                  workers_wanted=1) as (server, upstream):
        port = free_port()
        (work / "nginx.conf").write_text(nginx_conf(work, port, upstream))
        proxy = subprocess.Popen([NGINX, "-p", str(work), "-c", str(work / "nginx.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stop = threading.Event()
        try:
            def up():
                assert proxy.poll() is None, proxy.stderr.read().decode()
                try:
                    return request(port, "POST", "/inbound", PAYLOAD, timeout=5)[0] == 200
                except OSError:
                    return False

            wait_for(up, "nginx")
            slow = [threading.Thread(target=trickle, args=(port, stop), daemon=True) for _ in range(SLOW_CLIENTS)]
            for client in slow:
                client.start()
            time.sleep(1.0)  # the slow clients are all connected, and trickling
            for _ in range(3):
                assert request(port, "POST", "/inbound", PAYLOAD, timeout=10)[0] == 200
            # Over the limit: refused by the proxy, before any of it is read.
            status, _ = request(port, "POST", "/inbound", None, timeout=10,
                                headers={"Content-Length": str(65 * 1024 * 1024)})
            assert status == 413
        finally:
            stop.set()
            proxy.send_signal(signal.SIGQUIT)
            try:
                proxy.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proxy.kill()
                proxy.wait(timeout=30)
            proxy.stderr.close()
    # The receiver saw the posts that came whole, nothing of the slow ones or the refused one.
    access = [line for line in (tmp_path / "out").read_text().splitlines() if "POST /inbound" in line]
    assert len(access) == len([line for line in access if " 200 " in line]) >= 4
    assert not any((tmp_path / "spool").glob("*/*"))
