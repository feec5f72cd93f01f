"""What the module gains where it is used: behind a web framework and as the
whole command, against the listing (the Python that the module performs).

    python bench/expect.py [--seconds S] [--payloads N]

Three figures, each the module's over the listing's, from alternating
rounds in processes of their own (the better of each build's rounds):

- **gunicorn**: requests per second of pelorn.receiver's app under gunicorn
  on loopback (one worker, four threads: one core's worth), posted the
  *realistic* payload of the e2e kit by two client processes on kept-alive
  connections;
- **test client**: the same app through Flask's test client in one thread
  (authentication, JSON decoding, the translation, the answer; no server);
- **command**: `python -m pelorn --jsonl FILE` on N copies of that payload,
  the whole process from start to exit, in wall-clock time.

Batch translation alone, with a fast base library and with several threads
is bench/throughput.py's (kits e2e and own, --threads). Needs Flask and
gunicorn.
"""

import argparse
import base64
import http.client
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

# Runs in the child: makes pelorn.mail the build named, then does the work.
CHILD = r"""
import sys, time
sys.path[:0] = [{support!r}, {bench!r}]
if {build!r} == "listing":
    import hostile_child
    sys.modules["pelorn.mail"] = hostile_child.load("reference")
import pelorn.mail
"""

RECEIVER = CHILD + r"""
import base64, json, tempfile, kits
from pelorn.receiver import create_app
kits.set_up("e2e")
body = json.dumps(kits.realistic_payload("e2e")).encode()
with tempfile.TemporaryDirectory() as spool:
    app = create_app(credentials=("hook", "secret"), spool=spool)
    client = app.test_client()
    headers = {{"Authorization": "Basic " + base64.b64encode(b"hook:secret").decode(),
                "Content-Type": "application/json"}}
    assert client.post("/inbound", data=body, headers=headers).status_code == 200
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < {seconds}:
        for _ in range(50):
            client.post("/inbound", data=body, headers=headers)
        done += 50
    print(done / (time.perf_counter() - start))
"""

APP = CHILD + r"""
from pelorn.receiver import create_app
app = create_app()
"""

CLIENT = r"""
import base64, http.client, sys, time
port, seconds, body = int(sys.argv[1]), float(sys.argv[2]), open(sys.argv[3], "rb").read()
headers = {"Authorization": "Basic " + base64.b64encode(b"hook:secret").decode(),
           "Content-Type": "application/json"}
connection = http.client.HTTPConnection("127.0.0.1", port)
done, end = 0, time.perf_counter() + seconds
while time.perf_counter() < end:
    connection.request("POST", "/inbound", body, headers)
    response = connection.getresponse()
    response.read()
    assert response.status == 200, response.status
    done += 1
print(done)
"""

COMMAND = CHILD + r"""
import runpy
sys.argv = ["pelorn", "--jsonl", {path!r}]
runpy.run_module("pelorn", run_name="__main__", alter_sys=True)
"""


def child_code(template, build, **values):
    return template.format(support=str(ROOT / "tests" / "support"), bench=str(HERE), build=build, **values)


def receiver_rate(build, seconds):
    completed = subprocess.run([sys.executable, "-c", child_code(RECEIVER, build, seconds=seconds)],
                               capture_output=True, text=True, check=True)
    return float(completed.stdout.split()[-1])


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def gunicorn_rate(build, seconds, work, body_path):
    (pathlib.Path(work) / "expect_app.py").write_text(child_code(APP, build))
    spool = os.path.join(work, f"spool-{build}")
    port = free_port()
    env = {**os.environ, "PELORN_RECEIVER_USER": "hook", "PELORN_RECEIVER_PASSWORD": "secret",
           "PELORN_SPOOL": spool}
    server = subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "--workers", "1", "--threads", "4", "--bind", f"127.0.0.1:{port}",
         "--log-level", "warning", "--chdir", work, "expect_app:app"], env=env)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                connection.request("POST", "/inbound", open(body_path, "rb").read(), {
                    "Authorization": "Basic " + base64.b64encode(b"hook:secret").decode()})
                assert connection.getresponse().status == 200
                connection.close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        clients = [subprocess.Popen([sys.executable, "-c", CLIENT, str(port), str(seconds), body_path],
                                    stdout=subprocess.PIPE, text=True) for _ in range(2)]
        done = sum(int(client.communicate()[0]) for client in clients)
        assert all(client.returncode == 0 for client in clients)
        return done / seconds
    finally:
        server.terminate()
        server.wait(timeout=30)


def command_time(build, path):
    code = child_code(COMMAND, build, path=path)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="of each receiver round")
    parser.add_argument("--payloads", type=int, default=20000, help="payloads of the command's file")
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()

    sys.path.insert(0, str(HERE))
    import kits

    kits.set_up("e2e")
    line = json.dumps(kits.realistic_payload("e2e"))
    builds = ("module", "listing")
    served = {build: [] for build in builds}
    rates = {build: [] for build in builds}
    times = {build: [] for build in builds}
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "payloads.jsonl")
        with open(path, "w", encoding="utf-8") as file:
            file.write((line + "\n") * options.payloads)
        body_path = os.path.join(work, "payload.json")
        with open(body_path, "w", encoding="utf-8") as file:
            file.write(line)
        for _ in range(options.rounds):
            for build in builds:
                served[build].append(gunicorn_rate(build, options.seconds, work, body_path))
                rates[build].append(receiver_rate(build, options.seconds))
                times[build].append(command_time(build, path))
    print(f"Python {sys.version.split()[0]}, {options.rounds} rounds, the better of each")
    print(f"receiver under gunicorn, requests/s: module {max(served['module']):,.0f}, "
          f"listing {max(served['listing']):,.0f}: {max(served['module']) / max(served['listing']):.2f}x")
    print(f"receiver (Flask test client), requests/s: module {max(rates['module']):,.0f}, "
          f"listing {max(rates['listing']):,.0f}: {max(rates['module']) / max(rates['listing']):.2f}x")
    print(f"command (--jsonl, {options.payloads} payloads), s: module {min(times['module']):.2f}, "
          f"listing {min(times['listing']):.2f}: {min(times['listing']) / min(times['module']):.2f}x")


if __name__ == "__main__":
    main()
