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
"""

import argparse
import concurrent.futures
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import kits  # noqa: E402
import worker  # noqa: E402
from run import run  # noqa: E402  (the command runner of bench/run.py)


def count(paths, directory, build, case, calls):
    out = directory / f"callgrind.e2e.{build}.{case}.out"
    run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=vectorcall_loop",
         f"--callgrind-out-file={out}", sys.executable, str(HERE / "profile.py"), "--paths", paths,
         "--kit", "e2e", "--build", build, "--case", case, "--calls", str(calls)],
        env={**os.environ, "PYTHONHASHSEED": "0"})
    totals = next(line for line in out.read_text().splitlines() if line.startswith("totals:"))
    return int(totals.split()[1]) / calls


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
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        jobs = {(case, build): pool.submit(count, paths, directory, build, case, args.calls)
                for _, case in kits.ROWS for build in builds}
        counts = {key: job.result() for key, job in jobs.items()}
    print(f"== callgrind, e2e kit: instructions per loop iteration, {args.calls} calls; "
          f"(x): the module's count / the build's ==")
    print(f"  {'':30}{'module':>10}" + "".join(f"{b:>19}" for b in builds[1:]))
    for operation, case in kits.ROWS:
        mine = counts[case, "module"]
        cells = "".join(
            f"{counts[case, b]:11,.0f}{'*' if b.startswith('naive') and case not in kits.NAIVE_AGREES else ' '}"
            f"({mine / counts[case, b]:.3f})" for b in builds[1:])
        print(f"  {operation + ' ' + case:30}{mine:10,.0f}{cells}")
    print("  * other work: the naive peers give another mail than the module here")


if __name__ == "__main__":
    main()
