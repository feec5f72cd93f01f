"""Throughput of the translation with several threads: payloads per second
with 1, 2, 4 and 8 threads (and min(8, cores)), on the interpreter that runs
this file.

    python bench/throughput.py [--quick] [--json FILE] [--kit KIT] [--payload NAME]
                               [--threads 1,2,4,8] [--no-cython] [--gc] [--repeats N]

Builds side by side, each in a process of its own (an import that turns the
GIL back on must not slow the others):

- **module**: the installed pelorn.mail;
- **listing**: the Python that the module performs (pelorn/_source/mail.py,
  the tests' reference), loaded as the tests load it;
- **fast**: the fast Python peer of bench/peers;
- **naive-cython**, **fast-cython**: the Cython 3 builds of the peers (see
  build.py). On a free-threaded interpreter they are compiled with the
  directive freethreading_compatible=True: without it, Cython declares that
  its modules need the GIL, and importing one turns the GIL back on for the
  whole process. If Cython is missing or fails to build for this
  interpreter, the table says so and goes on without them.

Each thread translates a payload of its own (parse_payload removes its
"attachments", the C loop of _timer puts them back before each call) through
a bound method of its own, in chunks of calls from the C loop, until a common
deadline; the figure is all the threads' calls divided by the time from the
common start to the last thread's end. Before timing, each build's result on
the payload is checked against the module's (the naive peer on *realistic*
does other work: it cuts the display names at their commas; marked *).
The cyclic collector is off while timing (as in run.py), unless --gc.

The kits are run.py's (kits.py): *e2e* (the stand-in kest_mail, the real json
and email.utils) and *own* (callees of cheap C builtins only), so that what
stops the scaling can be told apart: the callees' own work, or the
translation's.

--quick: the e2e and own kits on a short sample each, without the Cython
builds (whose compilation takes longer than the rest): a few seconds.
"""

import argparse
import gc
import json
import os
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import build  # noqa: E402
import kits  # noqa: E402

BUILDS = ("module", "listing", "fast", "naive-cython", "fast-cython")
CYTHON_BUILDS = ("naive-cython", "fast-cython")
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# What a chunk of calls from the C loop lasts with one thread, about.
CHUNK_SECONDS = 0.002


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def thread_counts(text):
    counts = {int(item) for item in text.split(",") if item}
    counts.add(min(8, cores()))
    return sorted(counts)


# ------------------------------------------------------------------ one build, in a child process


def load_build(name, paths):
    import worker

    if name == "module":
        import pelorn.mail

        return pelorn.mail
    if name == "listing":
        sys.path.insert(0, str(ROOT / "tests" / "support"))
        import hostile_child

        return hostile_child.load("reference")
    if name == "fast":
        return worker.load_python("pelorn_peer_fast", build.PEERS["fast"])
    module_name, path = paths["cython"][name.removesuffix("-cython")]
    return worker.load_extension(module_name, path)


def measure_threads(timer, cls, make_payload, threads, duration):
    """Calls per second of `threads` threads, each translating its own
    payload through its own bound method until a common deadline."""
    barrier = threading.Barrier(threads + 1)
    calls = [0] * threads
    ends = [0.0] * threads
    clock = {}

    def work(index):
        bound = cls.parse_payload  # a bound method of this thread's own
        payload = make_payload()
        restore = (payload, "attachments", payload["attachments"]) if "attachments" in payload else None
        chunk = clock["chunk"]
        barrier.wait()
        deadline = clock["deadline"]
        done = 0
        while time.perf_counter() < deadline:
            timer.vectorcall_loop(bound, (payload,), None, chunk, restore)
            done += chunk
        ends[index] = time.perf_counter()
        calls[index] = done

    workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
    clock["chunk"] = chunk_size(timer, cls, make_payload)
    for thread in workers:
        thread.start()
    start = time.perf_counter()
    clock["deadline"] = start + duration
    barrier.wait()
    for thread in workers:
        thread.join()
    return sum(calls) / (max(ends) - start)


def chunk_size(timer, cls, make_payload):
    """Calls that last about CHUNK_SECONDS in one thread."""
    payload = make_payload()
    restore = (payload, "attachments", payload["attachments"]) if "attachments" in payload else None
    bound = cls.parse_payload
    loops = 10
    elapsed = timer.vectorcall_loop(bound, (payload,), None, loops, restore)
    return max(1, round(loops * CHUNK_SECONDS / max(elapsed, 1e-9)))


def child(options):
    """Measures one build on one kit at each thread count; prints JSON."""
    import worker

    kit, name, payload_name = options["kit"], options["build"], options["payload"]
    kits.set_up(kit)
    timer = worker.load_extension("_timer", options["paths"]["timer"])
    gil_before = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    module = load_build("module", options["paths"])
    built = module if name == "module" else load_build(name, options["paths"])
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    for each in {module, built}:
        kits.adapt(kit, each)
    make_payload = lambda: kits.PAYLOADS[payload_name](kit)  # noqa: E731
    expected = worker.outcome(module.PelornMail.parse_payload, make_payload())
    agrees = worker.outcome(built.PelornMail.parse_payload, make_payload()) == expected
    if not agrees and not (name.startswith("naive") and payload_name not in kits.NAIVE_AGREES):
        raise SystemExit(f"{name} gives another result than the module on {payload_name} ({kit} kit)")
    # Warm-up: the first calls' one-off work (specialisation, caches).
    measure_threads(timer, built.PelornMail, make_payload, 1, options["duration"] / 4)
    if not options["gc"]:
        gc.collect()
        gc.disable()
    rates = {}
    for threads in options["threads"]:
        rates[threads] = statistics.median(
            measure_threads(timer, built.PelornMail, make_payload, threads, options["duration"])
            for _ in range(options["repeats"])
        )
    gc.enable()
    print(json.dumps({"kit": kit, "build": name, "gil_before": gil_before, "gil": gil,
                      "agrees": agrees, "rates": rates}))


# ------------------------------------------------------------------ the parent


def build_extensions(scratch, with_cython):
    """The timing loops, and the Cython builds when wanted and possible:
    (paths, a note on Cython or None)."""
    paths = {"timer": str(build.compile_extension(HERE / "_timer.c", "_timer", scratch)), "cython": {}}
    if not with_cython:
        return paths, "Cython builds skipped (--quick or --no-cython)"
    directives = {"freethreading_compatible": "True"} if FREE_THREADED else None
    try:
        import Cython  # noqa: F401

        for peer, source in build.PEERS.items():
            paths["cython"][peer] = build.cython_build(source, scratch, directives)
    except (ImportError, OSError, subprocess.CalledProcessError) as error:
        paths["cython"] = {}
        return paths, f"Cython builds unavailable on this interpreter: {type(error).__name__}: {error}"
    if FREE_THREADED:
        return paths, "Cython builds compiled with freethreading_compatible=True"
    return paths, None


def run_child(options):
    completed = subprocess.run(
        [sys.executable, __file__, "--child", json.dumps(options)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    if completed.returncode != 0:
        return None, (completed.stderr.strip().splitlines() or [f"status {completed.returncode}"])[-1]
    return json.loads(completed.stdout.strip().splitlines()[-1]), None


def print_table(kit, results, counts, payload_name, out):
    w = out.write
    w(f"\n== {kits.KITS[kit]}; parse_payload {payload_name}: payloads per second (speed-up over 1 thread) ==\n")
    w(f"  {'':14}{'GIL':>5}" + "".join(f"{f'{n} thread' + ('s' if n > 1 else ''):>20}" for n in counts) + "\n")
    for name, result in results.items():
        if isinstance(result, str):
            w(f"  {name:14}  not measured: {result}\n")
            continue
        rates = {int(n): rate for n, rate in result["rates"].items()}
        mark = " " if result["agrees"] else "*"
        gil = "on" if result["gil"] else "off"
        w(f"  {name + mark:14}{gil:>5}" + "".join(
            f"{rates[n]:>12,.0f} ({rates[n] / rates[counts[0]]:4.1f}x)" for n in counts) + "\n")
    module = results.get("module")
    if isinstance(module, dict):
        at = str(min(8, cores()))
        for name, result in results.items():
            if name != "module" and isinstance(result, dict):
                w(f"  module / {name} at {at} threads: {module['rates'][at] / result['rates'][at]:.2f}\n")
    if any(isinstance(r, dict) and not r["agrees"] for r in results.values()):
        w("  * other work: gives another mail than the module on this payload\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="short samples, no Cython builds: a few seconds")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--kit", choices=kits.KITS, action="append", help="run only this kit")
    parser.add_argument("--payload", choices=kits.PAYLOADS, default="realistic")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts, comma-separated")
    parser.add_argument("--builds", default=",".join(BUILDS), help="builds, comma-separated")
    parser.add_argument("--no-cython", action="store_true", help="leave the Cython builds out")
    parser.add_argument("--gc", action="store_true", help="keep the cyclic collector on while timing")
    parser.add_argument("--repeats", type=int, default=3, help="samples of 0.5 s per figure (their median)")
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return 0

    counts = thread_counts(args.threads)
    wanted = [name for name in args.builds.split(",") if name]
    unknown = set(wanted) - set(BUILDS)
    if unknown:
        parser.error(f"unknown builds: {', '.join(sorted(unknown))}")
    with tempfile.TemporaryDirectory(prefix="pelorn-throughput-") as scratch:
        with_cython = not (args.quick or args.no_cython) and any(b in CYTHON_BUILDS for b in wanted)
        paths, note = build_extensions(pathlib.Path(scratch), with_cython)
        duration, repeats = (0.05, 1) if args.quick else (0.5, max(1, args.repeats))
        report = {"python": sys.version, "free_threaded": FREE_THREADED, "cores": cores(),
                  "payload": args.payload, "threads": counts, "cython": note, "kits": {}}
        for kit in args.kit or kits.KITS:
            results = {}
            for name in wanted:
                if name in CYTHON_BUILDS and name.removesuffix("-cython") not in paths["cython"]:
                    results[name] = note or "no Cython build"
                    continue
                print(f"  [{kit}] {name}", file=sys.stderr, flush=True)
                result, problem = run_child({"kit": kit, "build": name, "payload": args.payload, "paths": paths,
                                             "threads": counts, "duration": duration, "repeats": repeats,
                                             "gc": args.gc})
                results[name] = result if result is not None else f"failed: {problem}"
            report["kits"][kit] = results

    out = sys.stdout
    out.write(f"Python {sys.version.split()[0]}{' (free-threaded)' if FREE_THREADED else ''}, "
              f"{cores()} cores; {'quick run' if args.quick else 'full run'}: "
              f"{repeats} x {duration:g} s per figure (median), collector {'on' if args.gc else 'off'}\n")
    if note:
        out.write(f"{note}\n")
    for kit, results in report["kits"].items():
        print_table(kit, results, counts, args.payload, out)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(report, indent=1))
        out.write(f"\nfigures written to {args.json}\n")
    failed = [f"{kit} {name}" for kit, results in report["kits"].items()
              for name, result in results.items() if isinstance(result, str) and result.startswith("failed")]
    for item in failed:
        out.write(f"FAILED: {item}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
