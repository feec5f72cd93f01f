"""Side-by-side benchmark of the translation: this module, and the same
translation written in Python by its users, as it stands and compiled by
Cython 3.

    python bench/run.py [--quick] [--json FILE] [--kit KIT] [--profile DIR] [--keep]

The peers (bench/peers): "naive", the plain statements that users had before
the module, without its corrections; "fast", the module's corrected
behaviour written in Python for speed; and the Cython 3 builds of both.

Builds the Cython extensions and the timing loops into a scratch folder,
runs each kit in a fresh process (worker.py), and prints per kit the median
time per call, each build's own work (time per call minus its callee floor:
every call that the translation makes to the base library, the date parser,
the JSON encoder and the datetime, timed alone with the same arguments and
summed), the ratios of the module to each peer beside the times, whether the
speed figures that the README states hold in this run, and the memory of
the module after 10^4 and 10^6 calls. Exits 1 when a peer disagrees with the
module where it should agree, or when the memory grows; a missed speed
target is reported only: timing ratios on a busy machine are indicative, the
instruction counts of --profile are the figures.

Times are per call of the bound class method (Class.parse_payload made once)
from a C loop. For a payload with attachments the loop puts the removed
"attachments" back before each call; that store is part of every build's
figure alike, and its cost is printed as "harness".
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import kits  # noqa: E402
from worker import BUILDS, FLOORS  # noqa: E402

PEERS = BUILDS[1:]
PYTHON_PEERS = tuple(b for b in PEERS if not b.endswith("-cython"))
CYTHON_PEERS = tuple(b for b in PEERS if b.endswith("-cython"))
ROWS = kits.ROWS
# Blocks or resident memory that grow by more than this between the two
# readings mean that the calls keep something.
GROWTH_BLOCKS = 1000
GROWTH_KIB = 4096
# The speed that the README claims in words, and only that, on the payloads
# with addresses, as docs/performance.md ("What the benchmark checks") reads
# it: the module's own work (own-work kit) "a third to two thirds" of the
# faster Python peer's and "a half to four fifths" of the faster Cython
# peer's (a ratio under 0.7 and 0.8); its time per call end to end below the
# fastest peer's.
ADDRESS_ROWS = (("parse_payload", "plain"), ("parse_payload", "realistic"))
OWN_WORK_TARGETS = (("Python", PYTHON_PEERS, 0.7, "a third to two thirds"),
                    ("Cython", CYTHON_PEERS, 0.8, "a half to four fifths"))
END_TO_END_TARGET = 1.0


def run(command, **kwargs):
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if completed.returncode != 0:
        sys.stderr.write(completed.stdout + completed.stderr)
        raise SystemExit(f"failed ({completed.returncode}): {' '.join(map(str, command))}")
    return completed.stdout


def median(values):
    return statistics.median(values)


def spread(values):
    """Half the interquartile range, relative to the median."""
    if len(values) < 4:
        return (max(values) - min(values)) / 2 / median(values)
    q1, _, q3 = statistics.quantiles(values, n=4)
    return (q3 - q1) / 2 / median(values)


class KitResult:
    def __init__(self, data):
        self.kit = data["kit"]
        self.data = data
        self.values = {tuple(key): values for key, values, _ in data["values"]}
        self.loops = {tuple(key): loops for key, _, loops in data["values"]}
        self.floors = {tuple(k): [(name, tuple(key)) for name, key in v] for k, v in data["floors"]}

    def per_call(self, operation, case, build):
        return median(self.values[operation, case, build])

    def callee(self, key):
        """The median time of one callee call; a call with a keyword dict was
        timed in two ways (see worker.callee_calls), the cheaper one counts."""
        if key in self.values:
            return median(self.values[key])
        return min(median(self.values[(*key, way)]) for way in (False, True))

    def floor(self, operation, case, build="module"):
        return sum(self.callee(key) for _, key in self.floors[operation, case, build])

    def own_floor(self, operation, case, build):
        """Whether the build's callee calls are not the module's."""
        return self.floors[operation, case, build] != self.floors[operation, case, "module"]

    def floor_parts(self, operation, case, build="module"):
        parts = {}
        for name, key in self.floors[operation, case, build]:
            count, total = parts.get(name, (0, 0.0))
            parts[name] = (count + 1, total + self.callee(key))
        return parts

    def own(self, operation, case, build):
        return self.per_call(operation, case, build) - self.floor(operation, case, build)

    def worst_spread(self):
        return max(spread(v) for v in self.values.values())


def us(seconds, width=10):
    return f"{seconds * 1e6:{width}.3f}"


def ratio(a, b):
    return f"{a / b:.3f}" if b > 0 else "n/a"


def other_work(operation, case, build):
    """Whether the build gives another result than the module here (the
    naive peer where a correction applies): its figure is of other work."""
    return build.startswith("naive") and case not in kits.NAIVE_AGREES


def print_table(result, out, title, figure):
    w = out.write
    w(f"{title:32}{'module':>10}" + "".join(f"{b:>19}" for b in PEERS)
      + (f"{'floor':>10}" if figure == result.per_call else "") + "\n")
    for operation, case in ROWS:
        mine = figure(operation, case, "module")
        w(f"  {operation + ' ' + case:30}{us(mine)}")
        for build in PEERS:
            theirs = figure(operation, case, build)
            mark = "*" if other_work(operation, case, build) else " "
            w(f"{us(theirs, 11)}{mark}({ratio(mine, theirs):>5})")
        if figure == result.per_call:
            w(us(result.floor(operation, case)))
        w("\n")


def print_kit(result, out):
    w = out.write
    w(f"\n== {kits.KITS[result.kit]} ==\n")
    print_table(result, out, "per call, us (module/peer)", result.per_call)
    print_table(result, out, "own work, us (module/peer)", result.own)
    w("own work: per call minus the build's callee floor; (x): the module's figure / the peer's\n")
    others = sorted({case for operation, case in ROWS for build in PEERS if other_work(operation, case, build)})
    if others:
        w(f"* other work: the naive peers give another mail than the module on {', '.join(others)}"
          " (display names cut at their commas); their own callee floor is subtracted\n")
    w("callee floor, us:")
    for operation, case in ROWS:
        for build in BUILDS:
            if build != "module" and not result.own_floor(operation, case, build):
                continue
            parts = result.floor_parts(operation, case, build)
            text = ", ".join(
                f"{name}{'' if count == 1 else f' x{count}'} {total * 1e6:.3f}" for name, (count, total) in parts.items()
            )
            label = operation + " " + case + ("" if build == "module" else f" ({build})")
            w(f"\n  {label:40}{text}")
    harness = median(result.values["harness", "restore"])
    w(f"\nharness: putting 'attachments' back and removing it {harness * 1e9:.1f} ns per call")
    w(f"\nrepeats {len(next(iter(result.values.values())))}, widest spread +-{result.worst_spread() * 100:.1f}%"
      f" (half the interquartile range), CPU {result.data['cpu']}, {result.data['seconds']:.0f} s\n")


def print_targets(results, grown, out):
    """Whether the speed that the README states holds in this run, on the
    payloads with addresses. The own work is compared on the own-work kit
    (end to end it also holds what the callees cost more inside a whole
    translation than alone), the time per call end to end. A peer is
    compared only where it gives the module's mail: a naive peer that does
    other work is no measure of the same job."""
    w = out.write
    w("\n== the speed the README claims (docs/performance.md, what the benchmark checks), this run ==\n")
    w("  (timing ratios on a busy machine are indicative; the instruction counts of --profile are the figures)\n")
    missed = 0

    def compare(measure, peers, limit):
        """One line per row: the module's figure against the best peer that
        gives its mail; whether it is below `limit` times that peer's."""
        nonlocal missed
        for operation, case in ADDRESS_ROWS:
            mine = measure(operation, case, "module")
            same = [b for b in peers if not other_work(operation, case, b)]
            best = min(same, key=lambda b: measure(operation, case, b))
            theirs = measure(operation, case, best)
            holds = theirs > 0 and mine < limit * theirs
            missed += not holds
            w(f"    {operation + ' ' + case:30}{us(mine)} vs {best:12}{us(theirs)}  "
              f"{ratio(mine, theirs):>6}  {'holds' if holds else 'missed'}\n")

    for result in results:
        if result.kit == "own":
            for kind, peers, limit, stated in OWN_WORK_TARGETS:
                w(f"  own work (own-work kit) {stated} of the faster {kind} peer's (< {limit})\n")
                compare(result.own, peers, limit)
        elif result.kit == "e2e":
            w("  time per call (end to end) below the fastest peer's\n")
            compare(result.per_call, PEERS, END_TO_END_TARGET)
    w(f"  memory flat over the calls: {'MISSED (' + ', '.join(grown) + ')' if grown else 'holds'}\n")
    timing = f"{missed} of the claimed timing figures missed in this run (indicative)" if missed else (
        "the claimed timing figures hold in this run")
    w(f"  {timing}; memory {'GROWS' if grown else 'flat'}\n")


def print_memory(results, out):
    w = out.write
    w("\n== memory: the module's parse_payload on the realistic payload ==\n")
    w(f"  {'kit':6}{'calls':>10}{'blocks':>12}{'RSS KiB':>10}\n")
    grown = []
    for result in results:
        readings = result.data["memory"]
        for reading in readings:
            w(f"  {result.kit:6}{reading['calls']:>10}{reading['blocks']:>12}{reading['rss_kib']:>10}\n")
        blocks = readings[-1]["blocks"] - readings[0]["blocks"]
        rss = readings[-1]["rss_kib"] - readings[0]["rss_kib"]
        verdict = "ok" if blocks <= GROWTH_BLOCKS and rss <= GROWTH_KIB else "GROWS"
        if verdict != "ok":
            grown.append(result.kit)
        w(f"  {result.kit:6}{'growth':>10}{blocks:>+12}{rss:>+10}  {verdict}\n")
    return grown


def write_pyperf(results, path):
    import pyperf

    benchmarks = []
    for result in results:
        for key, values in result.values.items():
            name = f"{result.kit} " + " ".join(map(str, key))
            run_ = pyperf.Run(
                values,
                metadata={"name": name, "loops": result.loops[key], "unit": "second"},
                collect_metadata=False,
            )
            benchmarks.append(pyperf.Benchmark([run_]))
    pyperf.BenchmarkSuite(benchmarks).dump(path, replace=True)


def callgrind(paths, directory, build, operation, case, calls):
    """One build's calls under callgrind, counted inside the C loop only:
    (file, instructions per call, the annotations inclusive and exclusive)."""
    out = directory / f"callgrind.{build}.{case}.out"
    # A fixed hash seed: dict probing, and so the counts, repeat from run to run.
    run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=vectorcall_loop",
         f"--callgrind-out-file={out}", sys.executable, str(HERE / "profile.py"), "--paths", paths,
         "--kit", "own", "--build", build, "--case", case, "--calls", str(calls)],
        env={**os.environ, "PYTHONHASHSEED": "0"})
    annotated = run(["callgrind_annotate", "--inclusive=yes", str(out)])
    exclusive = run(["callgrind_annotate", str(out)])
    total = next(int(line.split()[0].replace(",", "")) for line in annotated.splitlines()
                 if line.rstrip().endswith("PROGRAM TOTALS"))
    return out, total / calls, annotated, exclusive, total


def callgrind_callees(paths, directory, build, operation, case, calls):
    """The instructions per translation of every call that one build's
    translation makes outside itself, each alone in its loop under
    callgrind (one dump per loop); a call with a keyword dictionary counts
    the cheaper of its vectorcall and its call through the type's slot, as
    the timings' callee floor does. Each loop's own bookkeeping (a few
    instructions per call) counts with its callee."""
    out = directory / "callees" / f"callgrind.{build}.{case}.out"
    out.parent.mkdir(parents=True, exist_ok=True)
    for stale in out.parent.glob(out.name + ".*"):
        stale.unlink()
    order = json.loads(run(
        ["valgrind", "--tool=callgrind", "--collect-atstart=no",
         "--toggle-collect=vectorcall_loop", "--toggle-collect=dict_call_loop",
         "--dump-after=vectorcall_loop", "--dump-after=dict_call_loop",
         f"--callgrind-out-file={out}", sys.executable, str(HERE / "profile.py"), "--paths", paths,
         "--kit", "own", "--build", build, "--case", case, "--calls", str(calls), "--callees"],
        env={**os.environ, "PYTHONHASHSEED": "0"}).strip().splitlines()[-1])
    dumps = sorted(out.parent.glob(out.name + ".*"), key=lambda part: int(part.suffix[1:]))
    if len(dumps) != len(order):
        raise RuntimeError(f"{build} {case}: {len(order)} callee loops, {len(dumps)} callgrind dumps")
    counts = []
    for part in dumps:
        totals = next(line for line in part.read_text().splitlines() if line.startswith("totals:"))
        counts.append(int(totals.split()[1]) / calls)
    parts, index = {}, 0
    while index < len(order):
        callee, variant = order[index]
        count = counts[index]
        if variant is not None:  # the vectorcall, then the call slot
            count = min(count, counts[index + 1])
            index += 1
        parts[callee] = parts.get(callee, 0) + count
        index += 1
    return sum(parts.values()), parts


def print_top(text, total, calls, title):
    print(f"-- top functions, {title}, instructions per call")
    shown = 0
    for line in text.split("file:function", 1)[1].splitlines()[2:]:
        if not line.strip() or shown == 25:
            break
        count, rest = line.split(None, 1)
        count = int(count.replace(",", ""))
        if count >= total * 0.999:  # the frames around the loop
            continue
        name = rest.split(")", 1)[1].strip() if rest.startswith("(") else rest
        name = name.split(" [")[0].split("Python-3.11.7/")[-1]
        print(f"{count / calls:12,.0f}  {name}")
        shown += 1


def profile(paths, directory, quick):
    """Instruction counts per call of every build on every payload, on the
    own-work kit, by callgrind (the runs side by side: the counts do not
    depend on the timing); then where the module's instructions go."""
    directory = pathlib.Path(directory).resolve()
    directory.mkdir(parents=True, exist_ok=True)
    calls = 200 if quick else 2000
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for operation, case in ROWS:
            for build in BUILDS + FLOORS:
                jobs[case, build] = pool.submit(callgrind, paths, directory, build, operation, case, calls)
                jobs[case, build, "callees"] = pool.submit(
                    callgrind_callees, paths, directory, build, operation, case, calls)
        counts = {key: job.result() for key, job in jobs.items()}
    print(f"\n== callgrind, own-work kit: instructions per loop iteration (the call, freeing its result, "
          f"putting 'attachments' back), {calls} calls; (x): the module's count / the peer's ==")
    print(f"  {'':30}{'module':>10}" + "".join(f"{b:>19}" for b in PEERS + FLOORS))
    for operation, case in ROWS:
        mine = counts[case, "module"][1]
        cells = "".join(f"{counts[case, b][1]:11,.0f}{'*' if other_work(operation, case, b) else ' '}"
                        f"({ratio(mine, counts[case, b][1]):>5})" for b in PEERS + FLOORS)
        print(f"  {operation + ' ' + case:30}{mine:10,.0f}{cells}")
    print("  * other work: the naive peers give another mail than the module here")
    print("  floor: the least C API work that gives the module's mail here (bench/_floor.cpp);")
    print("  per-item-floor: the same, with each item's lookups, signal check and recursion guards")
    print(f"\n== callgrind, own-work kit: own work, the instructions per call less those of the calls "
          f"the build makes outside itself, each counted alone with its very arguments; "
          f"(x): the module's / the build's ==")
    print(f"  {'':30}{'module':>10}" + "".join(f"{b:>19}" for b in PEERS + FLOORS))
    for operation, case in ROWS:
        own = {b: counts[case, b][1] - counts[case, b, "callees"][0] for b in BUILDS + FLOORS}
        cells = "".join(f"{own[b]:11,.0f}{'*' if other_work(operation, case, b) else ' '}"
                        f"({ratio(own['module'], own[b]):>5})" for b in PEERS + FLOORS)
        print(f"  {operation + ' ' + case:30}{own['module']:10,.0f}{cells}")
    print("  callees of the module, instructions per call:")
    for operation, case in ROWS:
        parts = counts[case, "module", "callees"][1]
        print(f"    {operation + ' ' + case:28}" + ", ".join(f"{name} {count:,.0f}" for name, count in parts.items()))
    for operation, case in ROWS:
        out, per_call, annotated, exclusive, total = counts[case, "module"]
        print(f"\n== callgrind: module {operation}, own-work kit, {case} payload: "
              f"{per_call:,.0f} instructions per call -- {out} ==")
        print_top(annotated, total, calls, "inclusive")
        print_top(exclusive, total, calls, "exclusive")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke run (few, short repeats)")
    parser.add_argument("--json", metavar="FILE", help="also write every value as a pyperf suite")
    parser.add_argument("--kit", choices=kits.KITS, action="append", help="run only this kit")
    parser.add_argument("--profile", metavar="DIR",
                        help="instead of timing, profile every build with callgrind, files into DIR")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="pelorn-bench-"))
    try:
        print(f"building the Cython builds of the peers and the timing loops in {scratch}",
              file=sys.stderr, flush=True)
        paths = run([sys.executable, str(HERE / "build.py"), str(scratch / "build")]
                    + (["--floor"] if args.profile else []))
        paths = paths.strip().splitlines()[-1]
        if args.profile:
            profile(paths, args.profile, args.quick)
            return 0
        results = []
        for kit in args.kit or kits.KITS:
            out = scratch / f"{kit}.json"
            command = [sys.executable, str(HERE / "worker.py"), "--kit", kit, "--paths", paths,
                       "--out", str(out)]
            if args.quick:
                command.append("--quick")
            # The worker's progress goes straight to our stderr.
            completed = subprocess.run(command, cwd=scratch)
            if completed.returncode != 0:
                raise SystemExit(f"the {kit} kit failed ({completed.returncode})")
            results.append(KitResult(json.loads(out.read_text())))
    finally:
        if args.keep:
            print(f"kept {scratch}", file=sys.stderr)
        else:
            shutil.rmtree(scratch, ignore_errors=True)

    out = sys.stdout
    out.write(f"Python {sys.version.split()[0]}, module {results[0].data['module_file']}\n")
    out.write(f"peers {os.path.relpath(HERE / 'peers', ROOT)}: {', '.join(PEERS)}; "
              f"{'quick run' if args.quick else 'full run'}\n")
    problems = []
    for result in results:
        print_kit(result, out)
        problems += [f"{result.kit}: {p}" for p in result.data["problems"]]
    grown = print_memory(results, out)
    print_targets(results, grown, out)
    if args.json:
        write_pyperf(results, args.json)
        out.write(f"\nall values written to {args.json} (pyperf suite)\n")
    checked = results[0].data["checked"]
    out.write(f"\nagreement with the module checked on {len(checked)} payloads per kit "
              f"({len(kits.GROUPS)} of them address groups); the naive peers on "
              f"{', '.join(sorted(kits.NAIVE_AGREES))} only\n")
    for problem in problems:
        out.write(f"DIFFERENT RESULTS: {problem}\n")
    if grown:
        out.write(f"MEMORY GROWS: {', '.join(grown)}\n")
    return 1 if problems or grown else 0


if __name__ == "__main__":
    sys.exit(main())
