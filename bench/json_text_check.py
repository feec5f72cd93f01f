"""The module's raw_content against json.dumps on generated payloads.

    python bench/json_text_check.py [--cases N] [--seed S] [--processes P]

In an environment with the module installed (scripts/bench makes one; run.py
runs this with a million cases, ten thousand with --quick). Each case is a
payload of tests/support/json_payloads.py (every JSON shape, text of every
width with controls, quotes, backslashes and lone surrogates, ints and
floats at their edges, keys of each kind, nesting up to 100 levels) drawn
from random.Random(f"{seed}:{case}"), translated by parse_payload; its
raw_content must be json.dumps(payload, ensure_ascii=False). Prints the
count, the share of the cases that a profiler saw take the module's own
text (every 100th case is watched), and the first mismatches by case
number, which --seed and the case number reproduce. Exits 1 on a mismatch.
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import random
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))

import json_payloads  # noqa: E402

DATE = "Thu, 17 Dec 2026 09:15:02 +0100"
WATCHED = 100
JSON_DIRECTORY = os.path.dirname(json.__file__) + os.sep


def real_call_made(call):
    """Whether json's Python code ran in `call()`: the real call did."""
    ran = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.startswith(JSON_DIRECTORY):
            ran.append(True)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return bool(ran)


def check(seed, first, count):
    """(cases, watched, watched on the module's own text, mismatching cases)."""
    from pelorn.mail import PelornMail

    mismatches, watched, native = [], 0, 0
    for case in range(first, first + count):
        payload = json_payloads.payload(random.Random(f"{seed}:{case}"), DATE)
        expected = json.dumps(payload, ensure_ascii=False)
        if PelornMail.parse_payload(dict(payload)).raw_content != expected:
            mismatches.append(case)
        if case % WATCHED == 0:
            watched += 1
            native += not real_call_made(lambda: PelornMail.parse_payload(dict(payload)))
    return count, watched, native, mismatches


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=10**6)
    parser.add_argument("--seed", default="0")
    parser.add_argument("--processes", type=int, default=min(8, os.cpu_count() or 1))
    args = parser.parse_args()
    chunk = max(1, args.cases // (args.processes * 8))
    starts = range(0, args.cases, chunk)
    begun = time.monotonic()
    totals = [0, 0, 0]
    mismatches = []
    with concurrent.futures.ProcessPoolExecutor(args.processes) as pool:
        for done, watched, native, wrong in pool.map(
                check, [args.seed] * len(starts), starts,
                [min(chunk, args.cases - start) for start in starts]):
            totals[0] += done
            totals[1] += watched
            totals[2] += native
            mismatches += wrong
    cases, watched, native = totals
    print(f"raw_content against json.dumps: {cases:,} cases (seed {args.seed!r}), "
          f"{len(mismatches)} mismatches; the module's own text in {native} of {watched} watched cases; "
          f"{time.monotonic() - begun:.0f} s")
    for case in sorted(mismatches)[:10]:
        print(f"MISMATCH: case {case} (json_payloads.payload(random.Random('{args.seed}:{case}'), DATE))")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
