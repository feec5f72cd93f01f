"""Calls one build's parse_payload (or, for the "attachment" case, its
parse_attachment) many times from the C loop, for a profiler.

Usage: profile.py --paths JSON [--kit own] [--case realistic] [--calls N]
                  [--build module]

Under callgrind, collect only inside the loop:

    valgrind --tool=callgrind --collect-atstart=no \\
        --toggle-collect=vectorcall_loop python bench/profile.py --paths ...

so that start-up, imports and the kit's set-up are left out; divide the
counts by --calls for instructions per call. run.py --profile does this.
"""

import argparse
import json

import kits
import worker


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--paths", required=True)
    parser.add_argument("--kit", choices=kits.KITS, default="own")
    parser.add_argument("--case", choices=[case for _, case in kits.E2E_ROWS], default="realistic")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--build", choices=worker.BUILDS + worker.FLOORS, default="module")
    parser.add_argument("--callees", action="store_true",
                        help="instead, each call that the build's translation makes outside itself, alone")
    parser.add_argument("--json-alone", action="store_true",
                        help="instead, json.dumps of the case's payload without its attachments, alone")
    args = parser.parse_args()
    paths = json.loads(args.paths)

    kits.set_up(args.kit)
    timer = worker.load_extension("_timer", paths["timer"])
    builds = worker.load_builds(paths)
    build = next(b for b in builds if b.name == args.build)
    for each in builds:
        kits.adapt(args.kit, each.module)
    make = kits.make_case(args.case)
    operation = "parse_attachment" if make is kits.attachment_entry else "parse_payload"
    if args.callees:
        callees(timer, builds, operation, args)
        return
    if args.json_alone:
        # The JSON text as the peers get it: the very call that they make.
        rest = {key: value for key, value in make(args.kit).items() if key != "attachments"}
        dumps = build.module.json.dumps
        for _ in range(10):
            dumps(rest, ensure_ascii=False)
        timer.vectorcall_loop(dumps, (rest, False), ("ensure_ascii",), args.calls, None)
        return
    if build.name in worker.FLOORS:
        # The floor counts only where it gives the module's mail.
        expected = worker.outcome(getattr(builds[0].cls, operation), make(args.kit))
        got = worker.outcome(getattr(build.cls, operation), make(args.kit))
        if got != expected:
            raise SystemExit(f"the {build.name} disagrees with the module on {args.case}: "
                             f"{worker.difference(got, expected)}")
    payload = make(args.kit)
    restore = (payload, "attachments", payload["attachments"]) if "attachments" in payload else None
    bound = getattr(build.cls, operation)
    # A few calls outside the measured loop, so that the first call's one-off
    # work (caches, dict resizing, specialisation of the bytecode) is not counted.
    for _ in range(10):
        if restore:
            payload["attachments"] = restore[2]
        bound(payload)
    timer.vectorcall_loop(bound, (payload,), None, args.calls, restore)


def callees(timer, builds, operation, args):
    """Runs, one loop each, every call that the build's translation of the
    case makes outside itself, with the very arguments it passes (the
    benchmark's callee floor, worker.callee_calls): a call with a keyword
    dictionary once as a vectorcall and once through the type's call slot;
    the module makes no call of timestamp(), so that is left out for it.
    Under callgrind with --dump-after on the loops, each loop is one dump;
    prints, as JSON, what each dump counts: [callee, variant or null]."""
    cases, shared = worker.callee_calls(args.kit, timer, builds)
    order = []
    for callee, key in cases[operation, args.case, args.build]:
        if callee == "timestamp" and args.build == "module":
            continue  # the module computes an exact datetime's timestamp itself: that is its own work
        variants = [(key, None)] if key in shared else [((*key, False), "vectorcall"), ((*key, True), "slot")]
        for bench, variant in variants:
            shared[bench](args.calls)
            order.append([callee, variant])
    print(json.dumps(order))


if __name__ == "__main__":
    main()
