"""The whole command on several cores: payloads per second of
`python -m pelorn --jsonl --jobs N FILE` for N = 1, 2, 4 and 8, on the
interpreter that runs this file, with the output checked against --jobs 1.

    python bench/jobs.py [--quick] [--payloads N] [--jobs 1,2,4,8] [--rounds R] [--json FILE]

The input is a file of N JSON Lines (default 40,000; 4,000 with --quick) of
realistic payloads of about 12 KB: the *realistic* payload of the e2e kit
(ten headers, four addresses with display names, two attachments) with
plain and HTML bodies of 2 to 20 KB of text (some of it not ASCII), 64 of
them in turn, and one line in a hundred a payload whose date does not
parse. Each figure is the whole process, from start to exit, standard output
to a file: the better of R rounds (default 3; 1 with --quick), the counts
taken in turn. Every run's standard output, standard error and exit status
must be those of --jobs 1, byte for byte, or the benchmark fails.

Also printed: the worker kind that the interpreter's --jobs uses, the cores
that this process may use, and the largest resident set of the command's
own process in each run (its workers are not counted), at N and at N / 4
payloads: the read-ahead window bounds it, whatever the input's length.
"""

import argparse
import hashlib
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import kits  # noqa: E402

VARIANTS = 64
WORDS = ("the quarterly figures are attached as agreed, with the notes from Tuesday's review; "
         "Grüße aus Zürich, Åsa — see you at the café on Friday: 3 items remain open").split()


def body(rng, size, html):
    """About `size` characters of text, as paragraphs (of HTML when `html`)."""
    paragraphs, length = [], 0
    while length < size:
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(20, 60)))
        paragraphs.append(f"<p>{text}</p>" if html else text)
        length += len(paragraphs[-1]) + 2
    return ("\n" if html else "\n\n").join(paragraphs)


def payload_lines():
    """The VARIANTS realistic lines, each ending in a line break, about 12 KB on average."""
    rng = random.Random(31)
    kits.set_up("e2e")
    lines = []
    for number in range(VARIANTS):
        payload = kits.realistic_payload("e2e")
        payload["headers"]["subject"] = f"Quarterly report {number} — draft for Zoë"
        payload["plain"] = body(rng, rng.randint(1000, 7000), html=False)
        payload["html"] = body(rng, rng.randint(1000, 13000), html=True)
        lines.append(json.dumps(payload, ensure_ascii=False).encode() + b"\n")
    return lines


def write_input(path, count):
    lines = payload_lines()
    bad = json.dumps({"headers": {"date": "soon"}, "plain": "x"}).encode() + b"\n"
    with open(path, "wb") as file:
        for number in range(count):
            file.write(bad if number % 100 == 99 else lines[number % VARIANTS])
    return os.path.getsize(path)


def run(jobs, path, out_path):
    """(seconds, status, sha256 of standard output, standard error, largest resident set in bytes)."""
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        command = subprocess.Popen([sys.executable, "-m", "pelorn", "--jsonl", "--jobs", str(jobs), str(path)],
                                   stdout=out, stderr=subprocess.PIPE, cwd=path.parent)
        err = command.stderr.read()
        _, status, usage = os.wait4(command.pid, 0)
        seconds = time.perf_counter() - start
    command.returncode = os.waitstatus_to_exitcode(status)
    digest = hashlib.sha256()
    with open(out_path, "rb") as out:
        while chunk := out.read(1 << 20):
            digest.update(chunk)
    return seconds, command.returncode, digest.hexdigest(), err, usage.ru_maxrss * 1024


def worker_kind():
    code = "import pelorn.mail, pelorn._jobs; print(pelorn._jobs.worker_kind())"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the payloads, one round")
    parser.add_argument("--payloads", type=int, help="lines of the input (default 40,000)")
    parser.add_argument("--jobs", default="1,2,4,8", help="the --jobs values, comma-separated (1 always runs)")
    parser.add_argument("--rounds", type=int, help="rounds of each figure (the better counts)")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    options = parser.parse_args()
    count = options.payloads or (4000 if options.quick else 40000)
    rounds = options.rounds or (1 if options.quick else 3)
    counts = sorted({1} | {int(item) for item in options.jobs.split(",") if item})

    failed = []
    figures = {}
    with tempfile.TemporaryDirectory(prefix="pelorn-jobs-") as work:
        work = pathlib.Path(work)
        inputs = {"full": work / "payloads.jsonl", "quarter": work / "quarter.jsonl"}
        size = write_input(inputs["full"], count)
        write_input(inputs["quarter"], count // 4)
        reference = {}
        best = {jobs: float("inf") for jobs in counts}
        resident = {jobs: {} for jobs in counts}
        for _ in range(rounds):
            for jobs in counts:
                for name, path in inputs.items():
                    seconds, status, digest, err, rss = run(jobs, path, work / "out.jsonl")
                    outcome = (status, digest, err)
                    reference.setdefault(name, outcome)
                    if outcome != reference[name]:
                        failed.append(f"--jobs {jobs} on {name}: another output than --jobs 1")
                    resident[jobs][name] = max(resident[jobs].get(name, 0), rss)
                    if name == "full":
                        best[jobs] = min(best[jobs], seconds)
        figures = {jobs: {"seconds": best[jobs], "payloads_per_second": count / best[jobs],
                          "resident": resident[jobs]} for jobs in counts}

    w = sys.stdout.write
    from pelorn import _jobs

    w(f"Python {sys.version.split()[0]}, workers: {worker_kind()}, {cores()} cores for this process "
      f"(load {os.getloadavg()[0]:.1f}); {count:,} lines, {size / count / 1024:.1f} KiB a line; "
      f"the better of {rounds} round{'s' if rounds > 1 else ''}\n")
    w(f"batches of up to {_jobs.BATCH_PAYLOADS} payloads and {_jobs.BATCH_BYTES // 1024} KiB, "
      f"{_jobs.BATCHES_PER_WORKER} a worker in flight\n")
    w(f"  {'--jobs':>6} {'payloads/s':>12} {'speed-up':>9} {'seconds':>8}  "
      f"largest resident set, MiB ({count:,} / {count // 4:,} lines)\n")
    for jobs in counts:
        figure = figures[jobs]
        w(f"  {jobs:>6} {figure['payloads_per_second']:>12,.0f} "
          f"{figure['payloads_per_second'] / figures[1]['payloads_per_second']:>8.2f}x "
          f"{figure['seconds']:>8.2f}  {figure['resident']['full'] / 2**20:8.1f} / "
          f"{figure['resident']['quarter'] / 2**20:.1f}\n")
    w("output identical to --jobs 1: " + ("no" if failed else "yes, every run") + "\n")
    for problem in failed:
        w(f"FAILED: {problem}\n")
    if options.json:
        pathlib.Path(options.json).write_text(json.dumps({"python": sys.version, "kind": worker_kind(),
                                                          "payloads": count, "figures": figures}, indent=1))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
