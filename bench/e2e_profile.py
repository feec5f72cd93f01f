"""Instruction counts of every build on every payload of the end-to-end kit
(the stand-in base library, the real json and email.utils), by callgrind.

    python bench/e2e_profile.py DIR [--calls N]

In an environment with the module and the bench extra installed (as
scripts/bench makes it). Builds the Cython peers, the timing loops and the
floor into DIR, then runs bench/profile.py --kit e2e for each build and
payload under callgrind, counting only inside the C loop, with a fixed hash
seed (as run.py --profile does for the own-work kit, the runs side by side),
and prints instructions per call with the module's ratio to each build.
Callees included: end to end, the module against every peer that gives its
mail. The floors check that they give the module's outcome first.

The payloads are the timed ones and the mails of every size of
kits.MAILS. A second table gives, for each, the fastest peer that gives
the module's mail, the module's ratio to it (and its geometric mean over the
mails), the JSON text's share of each count (for the module, its own text,
mail::recorded_dumps_text, inclusive, or where it made the real call, that
call; for a peer, json.dumps of the payload alone, counted in its own loop),
and the rest of the module's count against the rest of the per-item floor's.
"""

import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import kits  # noqa: E402
import worker  # noqa: E402
from run import run  # noqa: E402  (the command runner of bench/run.py)

#: The module's own JSON text, as callgrind names its function.
JSON_TEXT = re.compile(r"^\s*([\d,]+)\s.*\bmail::recorded_dumps_text\(", re.MULTILINE)
PEERS = worker.BUILDS[1:]


def count(paths, directory, build, case, calls, *options):
    """Instructions per call; and the output file."""
    name = "json-alone" if options else build
    out = directory / f"callgrind.e2e.{name}.{case.replace(' ', '-')}.out"
    run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=vectorcall_loop",
         f"--callgrind-out-file={out}", sys.executable, str(HERE / "profile.py"), "--paths", paths,
         "--kit", "e2e", "--build", build, "--case", case, "--calls", str(calls), *options],
        env={**os.environ, "PYTHONHASHSEED": "0"})
    totals = next(line for line in out.read_text().splitlines() if line.startswith("totals:"))
    return int(totals.split()[1]) / calls, out


def own_json_text(out, calls):
    """The module's own JSON text per call (inclusive), or None where it made none."""
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(out)],
                               capture_output=True, text=True, check=True).stdout
    found = JSON_TEXT.search(annotated)
    return int(found[1].replace(",", "")) / calls if found else None


def agreeing(paths):
    """(case, build) pairs where the build gives the module's outcome."""
    builds = worker.load_builds(json.loads(paths))
    agree = set()
    for operation, case in kits.E2E_ROWS:
        make = kits.make_case(case)
        expected = worker.outcome(getattr(builds[0].cls, operation), make("e2e"))
        for build in builds[1:]:
            if worker.outcome(getattr(build.cls, operation), make("e2e")) == expected:
                agree.add((case, build.name))
    return agree


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory")
    parser.add_argument("--calls", type=int, default=1000)
    args = parser.parse_args()
    directory = pathlib.Path(args.directory).resolve()
    directory.mkdir(parents=True, exist_ok=True)
    paths = run([sys.executable, str(HERE / "build.py"), str(directory / "build"), "--floor"])
    paths = paths.strip().splitlines()[-1]
    builds = worker.BUILDS + worker.FLOORS
    agree = agreeing(paths)
    payload_rows = [case for operation, case in kits.E2E_ROWS if operation == "parse_payload"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        jobs = {(case, build): pool.submit(count, paths, directory, build, case, args.calls)
                for _, case in kits.E2E_ROWS for build in builds}
        alone = {case: pool.submit(count, paths, directory, "module", case, args.calls, "--json-alone")
                 for case in payload_rows}
        counts = {key: job.result()[0] for key, job in jobs.items()}
        outputs = {key: job.result()[1] for key, job in jobs.items()}
        dumps = {case: job.result()[0] for case, job in alone.items()}

    print(f"== callgrind, e2e kit: instructions per loop iteration, {args.calls} calls; "
          f"(x): the module's count / the build's ==")
    print(f"  {'':30}{'module':>10}" + "".join(f"{b:>19}" for b in builds[1:]))
    for operation, case in kits.E2E_ROWS:
        mine = counts[case, "module"]
        cells = "".join(
            f"{counts[case, b]:11,.0f}{' ' if (case, b) in agree else '*'}"
            f"({mine / counts[case, b]:.3f})" for b in builds[1:])
        print(f"  {operation + ' ' + case:30}{mine:10,.0f}{cells}")
    print("  * another outcome than the module's: not compared below")

    print("\n== the fastest peer that gives the module's mail, and the JSON text's share of each count ==")
    print(f"  {'':30}{'module':>10}{'fastest peer':>26}{'module/peer':>13}{'JSON, module':>14}"
          f"{'JSON, peer':>12}{'the rest':>10}")
    ratios = []
    for operation, case in kits.E2E_ROWS:
        mine = counts[case, "module"]
        fastest = min((b for b in PEERS if (case, b) in agree), key=lambda b: counts[case, b])
        theirs = counts[case, fastest]
        ratio = mine / theirs
        if case in kits.MAILS:
            ratios.append(ratio)
        shares = ""
        if case in dumps:
            own = own_json_text(outputs[case, "module"], args.calls)
            own = own if own is not None else dumps[case]
            # All but the JSON text, against the per-item floor's: the same
            # callees and the module's own work besides.
            rest = (mine - own) / (counts[case, worker.PER_ITEM_FLOOR] - dumps[case])
            shares = f"{own / mine:14.1%}{dumps[case] / theirs:12.1%}{rest:10.3f}"
        print(f"  {operation + ' ' + case:30}{mine:10,.0f}{fastest:>14}{theirs:12,.0f}{ratio:13.3f}{shares}")
    geometric = math.exp(sum(map(math.log, ratios)) / len(ratios))
    print(f"  module / fastest peer over the {len(ratios)} mails of every size: geometric mean {geometric:.3f}, "
          f"highest {max(ratios):.3f}")
    print("  the rest: the module's count less its JSON text, over the per-item floor's less json.dumps alone")


if __name__ == "__main__":
    main()
