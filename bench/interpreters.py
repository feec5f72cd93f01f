"""Throughput of the translation in interpreters with a GIL of their own:
payloads per second with InterpreterPoolExecutor at 1, 2, 4 and 8 workers
(3.14 and later), and the memory that interpreters made, used and closed one
after another leave behind (3.13 and later).

    python bench/interpreters.py [--quick] [--json FILE] [--workers 1,2,4,8]
                                 [--builds module,listing,fast] [--payload NAME]
                                 [--churn N] [--no-pool]

Builds, each in a process of its own:

- **module**: the installed pelorn.mail;
- **listing**: the Python that the module performs (pelorn/_source/mail.py),
  loaded as the tests load it;
- **fast**: the fast Python peer of bench/peers.

The kit is throughput.py's end-to-end one (the stand-in kest_mail, the real
json and email.utils), on the *realistic* payload unless --payload says
otherwise. Before timing, the build's result is checked against the
module's in the main interpreter, and each worker interpreter loads the
build itself (its own json, email.utils, datetime and kest_mail).

**Pool**: for each worker count, an InterpreterPoolExecutor is made and
warmed up (each worker's interpreter made and the build loaded by the
initializer, then one short round); then each round submits one task per
worker, all starting at a common instant and translating their own payload
through the C loop of _timer in chunks until a common deadline. A task
reports the interpreter it ran in, so a round where two tasks shared a
worker is refused. The figure is all calls over the time from the common
start to the last task's end; the median of 5 rounds of 0.5 s (one of 0.1 s
with --quick). The collector stays on, as each interpreter has its own.

**Churn** (--churn N, default 200; 20 with --quick): N interpreters with a
GIL of their own made, used for one translation and closed, one after
another, after 10 such cycles of warm-up; the growth of the resident set
(VmRSS) and of sys.getallocatedblocks() in the main interpreter over the N.
"""

import argparse
import importlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

BUILDS = ("module", "listing", "fast")
KIT = "e2e"
# What a chunk of calls from the C loop lasts, about.
CHUNK_SECONDS = 0.002
WARM_UP_CYCLES = 10


def has_pool():
    try:
        from concurrent.futures import InterpreterPoolExecutor  # noqa: F401
    except ImportError:
        return False
    return True


# ------------------------------------------------------------------ inside a worker interpreter

_loaded = {}


def prepare(name, paths, payload_name):
    """A pool's initializer: loads the build, _timer and the kit in this
    interpreter and sizes its chunk of calls."""
    import kits
    import throughput
    import worker

    kits.set_up(KIT)
    timer = worker.load_extension("_timer", paths["timer"])
    built = throughput.load_build(name, paths)
    kits.adapt(KIT, built)
    make_payload = lambda: kits.PAYLOADS[payload_name](KIT)  # noqa: E731
    chunk = throughput.chunk_size(timer, built.PelornMail, make_payload)
    _loaded.update(timer=timer, cls=built.PelornMail, make_payload=make_payload, chunk=chunk)


def translate_until(start, deadline):
    """Waits for `start`, then translates until `deadline`: (this
    interpreter's id, calls, end)."""
    from concurrent import interpreters as subinterpreters

    timer, cls, chunk = _loaded["timer"], _loaded["cls"], _loaded["chunk"]
    bound = cls.parse_payload
    payload = _loaded["make_payload"]()
    restore = (payload, "attachments", payload["attachments"]) if "attachments" in payload else None
    time.sleep(max(0.0, start - time.perf_counter()))
    done = 0
    while time.perf_counter() < deadline:
        timer.vectorcall_loop(bound, (payload,), None, chunk, restore)
        done += chunk
    return subinterpreters.get_current().id, done, time.perf_counter()


def use_once(name, payload_name):
    """One translation in a fresh interpreter (the churn's cycle)."""
    import kits
    import throughput

    built = throughput.load_build(name, {})
    payload = kits.PAYLOADS[payload_name](KIT)
    return built.PelornMail.parse_payload(payload).mail_date


# ------------------------------------------------------------------ one build, in a child process


def pool_rates(name, paths, payload_name, counts, duration, repeats):
    """Payloads per second at each worker count."""
    from concurrent.futures import InterpreterPoolExecutor

    this = importlib.import_module("interpreters")  # this file, by a name the workers can import
    rates = {}
    for workers in counts:
        with InterpreterPoolExecutor(workers, initializer=this.prepare,
                                     initargs=(name, paths, payload_name)) as pool:
            # Every worker made, its build loaded, and one short round.
            start = time.perf_counter() + 2.0
            list(pool.map(this.translate_until, [start] * workers, [start + duration / 4] * workers))
            samples = []
            for _ in range(repeats):
                start = time.perf_counter() + 0.05
                deadline = start + duration
                results = list(pool.map(this.translate_until, [start] * workers, [deadline] * workers))
                if len({interpreter for interpreter, _, _ in results}) != workers:
                    raise SystemExit(f"{name}: two tasks of a round ran in one worker")
                samples.append(sum(calls for _, calls, _ in results) / (max(end for _, _, end in results) - start))
            rates[workers] = statistics.median(samples)
    return rates


def resident_bytes():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def churn(name, payload_name, cycles):
    """Growth of the resident set and the allocated blocks over `cycles`
    interpreters made, used once and closed."""
    import gc

    try:
        from concurrent import interpreters as subinterpreters
    except ImportError:  # 3.13: the private module
        import _interpreters

        def cycle():
            interpreter = _interpreters.create("isolated")
            try:
                failure = _interpreters.exec(interpreter, code)
                if failure is not None:
                    raise RuntimeError(failure.formatted)
            finally:
                _interpreters.destroy(interpreter)
    else:
        def cycle():
            interpreter = subinterpreters.create()
            try:
                interpreter.exec(code)
            finally:
                interpreter.close()

    code = (f"import sys\nsys.path[:0] = {[str(HERE)]!r}\nimport interpreters\n"
            f"interpreters.use_once({name!r}, {payload_name!r})\n")
    for _ in range(WARM_UP_CYCLES):
        cycle()
    gc.collect()
    rss, blocks = resident_bytes(), sys.getallocatedblocks()
    for _ in range(cycles):
        cycle()
    gc.collect()
    return {"rss": resident_bytes() - rss, "blocks": sys.getallocatedblocks() - blocks}


def child(options):
    import kits
    import throughput
    import worker

    name, payload_name = options["build"], options["payload"]
    kits.set_up(KIT)
    # The main interpreter loads the module and the build first (and with
    # them datetime, as an application would).
    module = throughput.load_build("module", options["paths"])
    built = module if name == "module" else throughput.load_build(name, options["paths"])
    make_payload = lambda: kits.PAYLOADS[payload_name](KIT)  # noqa: E731
    if worker.outcome(built.PelornMail.parse_payload, make_payload()) != worker.outcome(
            module.PelornMail.parse_payload, make_payload()):
        raise SystemExit(f"{name} gives another result than the module on {payload_name}")
    report = {"build": name}
    if options["churn"]:
        report["churn"] = churn(name, payload_name, options["churn"])
    if options["pool"]:
        report["rates"] = pool_rates(name, options["paths"], payload_name, options["workers"],
                                     options["duration"], options["repeats"])
    print(json.dumps(report))


# ------------------------------------------------------------------ the parent


def run_child(options):
    completed = subprocess.run([sys.executable, __file__, "--child", json.dumps(options)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if completed.returncode != 0:
        return None, (completed.stderr.strip().splitlines() or [f"status {completed.returncode}"])[-1]
    return json.loads(completed.stdout.strip().splitlines()[-1]), None


def print_report(results, counts, payload_name, cycles, out):
    w = out.write
    measured = {name: r for name, r in results.items() if isinstance(r, dict)}
    if all("rates" in r for r in measured.values()) and measured:
        w(f"\n== InterpreterPoolExecutor, parse_payload {payload_name} (end to end): "
          "payloads per second (speed-up over 1 worker) ==\n")
        w(f"  {'':10}" + "".join(f"{f'{n} worker' + ('s' if n > 1 else ''):>20}" for n in counts) + "\n")
        for name, result in results.items():
            if not isinstance(result, dict):
                w(f"  {name:10}  not measured: {result}\n")
                continue
            rates = {int(n): rate for n, rate in result["rates"].items()}
            w(f"  {name:10}" + "".join(f"{rates[n]:>12,.0f} ({rates[n] / rates[counts[0]]:4.1f}x)"
                                       for n in counts) + "\n")
        module = measured.get("module")
        if module:
            for name, result in measured.items():
                if name != "module":
                    ratios = ", ".join(f"{n}: {module['rates'][str(n)] / result['rates'][str(n)]:.2f}"
                                       for n in counts)
                    w(f"  module / {name} by workers: {ratios}\n")
    if any("churn" in r for r in measured.values()):
        w(f"\n== {cycles} interpreters made, used once and closed: growth in the main interpreter ==\n")
        for name, result in measured.items():
            if "churn" not in result:
                continue
            growth = result["churn"]
            w(f"  {name:10} resident set {growth['rss'] / 2**20:+8.2f} MiB   blocks {growth['blocks']:+9,d}\n")
        module, listing = measured.get("module"), measured.get("listing")
        if module and listing:
            extra = (module["churn"]["rss"] - listing["churn"]["rss"]) / 2**20
            w(f"  module - listing: resident set {extra:+.2f} MiB\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="short rounds and a short churn")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts, comma-separated")
    parser.add_argument("--builds", default=",".join(BUILDS), help="builds, comma-separated")
    parser.add_argument("--payload", default="realistic")
    parser.add_argument("--churn", type=int, help="interpreters made, used and closed (0: none)")
    parser.add_argument("--no-pool", action="store_true", help="leave the pool's throughput out")
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return 0

    import build
    import kits

    if args.payload not in kits.PAYLOADS:
        parser.error(f"unknown payload {args.payload}")
    wanted = [name for name in args.builds.split(",") if name]
    if set(wanted) - set(BUILDS):
        parser.error(f"unknown builds: {', '.join(sorted(set(wanted) - set(BUILDS)))}")
    counts = sorted({int(item) for item in args.workers.split(",") if item})
    cycles = args.churn if args.churn is not None else (20 if args.quick else 200)
    pool = not args.no_pool and has_pool()
    if sys.version_info < (3, 13):
        raise SystemExit("interpreters with a GIL of their own load these builds from 3.13 on")
    duration, repeats = (0.1, 1) if args.quick else (0.5, 5)
    results = {}
    with tempfile.TemporaryDirectory(prefix="pelorn-interpreters-") as scratch:
        paths = {"timer": str(build.compile_extension(HERE / "_timer.c", "_timer", pathlib.Path(scratch))),
                 "cython": {}}
        for name in wanted:
            print(f"  {name}", file=sys.stderr, flush=True)
            churned = cycles if name in ("module", "listing") else 0
            result, problem = run_child({"build": name, "payload": args.payload, "paths": paths,
                                         "workers": counts, "duration": duration, "repeats": repeats,
                                         "churn": churned, "pool": pool})
            results[name] = result if result is not None else f"failed: {problem}"
    out = sys.stdout
    out.write(f"Python {sys.version.split()[0]}, {os.cpu_count()} cores; "
              f"{'quick run' if args.quick else 'full run'}: {repeats} x {duration:g} s per figure (median)\n")
    if not pool:
        out.write("no InterpreterPoolExecutor on this interpreter (3.14 on), or --no-pool: churn only\n")
    print_report(results, counts, args.payload, cycles, out)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"python": sys.version, "results": results}, indent=1))
    failed = [name for name, result in results.items() if isinstance(result, str)]
    for name in failed:
        out.write(f"FAILED: {name}: {results[name]}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
