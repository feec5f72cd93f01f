"""What the module gains where it is used: behind a web framework and as the
whole command, against the listing (the Python that the module performs).

    python bench/expect.py [--seconds S] [--payloads N]

Two figures, each the module's over the listing's, from alternating rounds
in processes of their own (the better of each build's rounds):

- **receiver**: requests per second of examples/receiver.py through Flask's
  test client (authentication, JSON decoding, the translation, the answer),
  one thread posting the *realistic* payload of the e2e kit;
- **command**: `python -m pelorn --jsonl FILE` on N copies of that payload,
  the whole process from start to exit, in wall-clock time.

Batch translation alone, with a fast base library and with several threads
is bench/throughput.py's (kits e2e and own, --threads). Needs Flask.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

# Runs in the child: makes pelorn.mail the build named, then does the work.
CHILD = r"""
import sys, time
sys.path[:0] = [{support!r}, {bench!r}, {examples!r}]
if {build!r} == "listing":
    import hostile_child
    sys.modules["pelorn.mail"] = hostile_child.load("reference")
import pelorn.mail
"""

RECEIVER = CHILD + r"""
import base64, json, tempfile, kits
import receiver
kits.set_up("e2e")
body = json.dumps(kits.realistic_payload("e2e")).encode()
with tempfile.TemporaryDirectory() as spool:
    app = receiver.create_app(credentials=("hook", "secret"), spool=spool)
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

COMMAND = CHILD + r"""
import runpy
sys.argv = ["pelorn", "--jsonl", {path!r}]
runpy.run_module("pelorn", run_name="__main__", alter_sys=True)
"""


def child_code(template, build, **values):
    return template.format(support=str(ROOT / "tests" / "support"), bench=str(HERE),
                           examples=str(ROOT / "examples"), build=build, **values)


def receiver_rate(build, seconds):
    completed = subprocess.run([sys.executable, "-c", child_code(RECEIVER, build, seconds=seconds)],
                               capture_output=True, text=True, check=True)
    return float(completed.stdout.split()[-1])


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
    rates = {build: [] for build in builds}
    times = {build: [] for build in builds}
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "payloads.jsonl")
        with open(path, "w", encoding="utf-8") as file:
            file.write((line + "\n") * options.payloads)
        for _ in range(options.rounds):
            for build in builds:
                rates[build].append(receiver_rate(build, options.seconds))
                times[build].append(command_time(build, path))
    print(f"Python {sys.version.split()[0]}, {options.rounds} rounds, the better of each")
    print(f"receiver (Flask test client), requests/s: module {max(rates['module']):,.0f}, "
          f"listing {max(rates['listing']):,.0f}: {max(rates['module']) / max(rates['listing']):.2f}x")
    print(f"command (--jsonl, {options.payloads} payloads), s: module {min(times['module']):.2f}, "
          f"listing {min(times['listing']):.2f}: {min(times['listing']) / min(times['module']):.2f}x")


if __name__ == "__main__":
    main()
