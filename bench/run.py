"""Side-by-side benchmark of the translation: this module, the pure-Python
reference of the tests, and that reference compiled by Cython 3.

    python bench/run.py [--quick] [--json FILE] [--reference FILE] [--kit KIT]
                        [--profile DIR] [--keep]

Builds the Cython extension and the timing loops into a scratch folder, runs
each kit in a fresh process (worker.py), and prints per kit the median time
per call, each build's own work (time per call minus the callee floor: every
call that one translation makes to the base library, the date parser, the
JSON encoder and the datetime, timed alone with the same arguments and
summed), the ratios of the module to the two others, and the memory of the
module after 10^4 and 10^6 calls. Exits 1 when the builds disagree or the
memory grows.

Times are per call of the bound class method (Class.parse_payload made once)
from a C loop. For the realistic payload the loop puts the removed
"attachments" back before each call; that store is part of every build's
figure alike, and its cost is printed as "harness".
"""

import argparse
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

BUILDS = ("module", "reference", "cython")
ROWS = (
    ("parse_payload", "realistic"),
    ("parse_payload", "minimal"),
    ("parse_attachment", "entry"),
)
# Blocks or resident memory that grow by more than this between the two
# readings mean that the calls keep something.
GROWTH_BLOCKS = 1000
GROWTH_KIB = 4096


def find_reference():
    """The tests' pure-Python reference: the file under tests/reference that
    defines parse_payload."""
    for path in sorted((ROOT / "tests" / "reference").glob("*.py")):
        if "def parse_payload" in path.read_text(encoding="utf-8"):
            return path
    raise SystemExit("no pure-Python reference in tests/reference (give one with --reference)")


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

    def floor(self, operation, case):
        return sum(self.callee(key) for _, key in self.floors[operation, case])

    def floor_parts(self, operation, case):
        parts = {}
        for name, key in self.floors[operation, case]:
            count, total = parts.get(name, (0, 0.0))
            parts[name] = (count + 1, total + self.callee(key))
        return parts

    def own(self, operation, case, build):
        return self.per_call(operation, case, build) - self.floor(operation, case)

    def worst_spread(self):
        return max(spread(v) for v in self.values.values())


def us(seconds):
    return f"{seconds * 1e6:10.3f}"


def ratio(a, b):
    return f"{a / b:8.3f}" if b > 0 else "     n/a"


def print_kit(result, out):
    w = out.write
    w(f"\n== {kits.KITS[result.kit]} ==\n")
    w(f"{'median per call, us':34}" + "".join(f"{b:>10}" for b in BUILDS) + f"{'floor':>10}\n")
    for operation, case in ROWS:
        w(f"  {operation + ' ' + case:32}")
        w("".join(us(result.per_call(operation, case, b)) for b in BUILDS))
        w(us(result.floor(operation, case)) + "\n")
    w(f"{'own work (per call - floor), us':34}" + "".join(f"{b:>10}" for b in BUILDS) + "\n")
    for operation, case in ROWS:
        w(f"  {operation + ' ' + case:32}")
        w("".join(us(result.own(operation, case, b)) for b in BUILDS) + "\n")
    w(f"{'ratios':34}{'own work':^20}  {'per call':^20}\n")
    w(f"{'':34}{'mod/ref':>10}{'mod/cy':>10}  {'mod/ref':>10}{'mod/cy':>10}\n")
    for operation, case in ROWS:
        own = [result.own(operation, case, b) for b in BUILDS]
        call = [result.per_call(operation, case, b) for b in BUILDS]
        w(f"  {operation + ' ' + case:32}")
        w(f"  {ratio(own[0], own[1])}  {ratio(own[0], own[2])}")
        w(f"    {ratio(call[0], call[1])}  {ratio(call[0], call[2])}\n")
    w("callee floor, us:")
    for operation, case in ROWS:
        parts = result.floor_parts(operation, case)
        text = ", ".join(
            f"{name}{'' if count == 1 else f' x{count}'} {total * 1e6:.3f}" for name, (count, total) in parts.items()
        )
        w(f"\n  {operation + ' ' + case:32}{text}")
    harness = median(result.values["harness", "restore"])
    w(f"\nharness: putting 'attachments' back and removing it {harness * 1e9:.1f} ns per call")
    w(f"\nrepeats {len(next(iter(result.values.values())))}, widest spread +-{result.worst_spread() * 100:.1f}%"
      f" (half the interquartile range), CPU {result.data['cpu']}, {result.data['seconds']:.0f} s\n")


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


def profile(paths, reference, directory, quick):
    """Instruction counts of the module's parse_payload on the own-work kit,
    by callgrind, collected inside the C loop only."""
    directory = pathlib.Path(directory).resolve()
    directory.mkdir(parents=True, exist_ok=True)
    calls = 200 if quick else 2000
    for case in kits.PAYLOADS:
        out = directory / f"callgrind.{case}.out"
        # A fixed hash seed: dict probing, and so the counts, repeat from run to run.
        run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=vectorcall_loop",
             f"--callgrind-out-file={out}", sys.executable, str(HERE / "profile.py"), "--paths", paths,
             "--kit", "own", "--case", case, "--calls", str(calls), "--reference", str(reference)],
            env={**os.environ, "PYTHONHASHSEED": "0"})
        annotated = run(["callgrind_annotate", "--inclusive=yes", str(out)])
        exclusive = run(["callgrind_annotate", str(out)])
        total = next(int(line.split()[0].replace(",", "")) for line in annotated.splitlines()
                     if line.rstrip().endswith("PROGRAM TOTALS"))
        print(f"\n== callgrind: module parse_payload, own-work kit, {case} payload: "
              f"{total / calls:,.0f} instructions per loop iteration (the call, freeing its result, "
              f"putting 'attachments' back) -- {out} ==")
        for title, text in (("inclusive", annotated), ("exclusive", exclusive)):
            print(f"-- top functions, {title}, instructions per call")
            shown = 0
            for line in text.split("file:function", 1)[1].splitlines()[2:]:
                if not line.strip() or shown == 30:
                    break
                count, rest = line.split(None, 1)
                count = int(count.replace(",", ""))
                if count >= total * 0.999:  # the frames around the loop
                    continue
                name = rest.split(")", 1)[1].strip() if rest.startswith("(") else rest
                name = name.split(" [")[0].split("Python-3.11.7/")[-1]
                print(f"{count / calls:12,.0f}  {name}")
                shown += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke run (few, short repeats)")
    parser.add_argument("--json", metavar="FILE", help="also write every value as a pyperf suite")
    parser.add_argument("--reference", type=pathlib.Path, help="the pure-Python reference file")
    parser.add_argument("--kit", choices=kits.KITS, action="append", help="run only this kit")
    parser.add_argument("--profile", metavar="DIR",
                        help="instead of timing, profile the module with callgrind, files into DIR")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    reference = (args.reference or find_reference()).resolve()

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="pelorn-bench-"))
    try:
        print(f"reference: {reference}\nbuilding the Cython build and the timing loops in {scratch}",
              file=sys.stderr, flush=True)
        paths = run([sys.executable, str(HERE / "build.py"), str(reference), str(scratch / "build")])
        paths = paths.strip().splitlines()[-1]
        if args.profile:
            profile(paths, reference, args.profile, args.quick)
            return 0
        results = []
        for kit in args.kit or kits.KITS:
            out = scratch / f"{kit}.json"
            command = [sys.executable, str(HERE / "worker.py"), "--kit", kit, "--paths", paths,
                       "--reference", str(reference), "--out", str(out)]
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
    out.write(f"reference {os.path.relpath(reference, ROOT)}; {'quick run' if args.quick else 'full run'}\n")
    problems = []
    for result in results:
        print_kit(result, out)
        problems += [f"{result.kit}: {p}" for p in result.data["problems"]]
    grown = print_memory(results, out)
    if args.json:
        write_pyperf(results, args.json)
        out.write(f"\nall values written to {args.json} (pyperf suite)\n")
    for problem in problems:
        out.write(f"DIFFERENT RESULTS: {problem}\n")
    if grown:
        out.write(f"MEMORY GROWS: {', '.join(grown)}\n")
    return 1 if problems or grown else 0


if __name__ == "__main__":
    sys.exit(main())
