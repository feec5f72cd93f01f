"""Calls one build's parse_payload many times from the C loop, for a profiler.

Usage: profile.py --paths JSON [--kit own] [--case realistic] [--calls N]
                  [--build module] [--reference FILE]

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
    parser.add_argument("--case", choices=kits.PAYLOADS, default="realistic")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--build", choices=worker.BUILDS, default="module")
    parser.add_argument("--reference")
    args = parser.parse_args()
    paths = json.loads(args.paths)

    kits.set_up(args.kit)
    timer = worker.load_extension("_timer", paths["timer"])
    if args.build == "module":
        import pelorn.mail

        builds = [worker.Build("module", pelorn.mail)]
    else:
        builds = worker.load_builds(args.reference, paths)
    build = next(b for b in builds if b.name == args.build)
    kits.adapt(args.kit, build.module)
    payload = kits.PAYLOADS[args.case](args.kit)
    restore = (payload, "attachments", payload["attachments"]) if "attachments" in payload else None
    bound = build.cls.parse_payload
    # A few calls outside the measured loop, so that the first call's one-off
    # work (caches, dict resizing) is not counted.
    for _ in range(3):
        if restore:
            payload["attachments"] = restore[2]
        bound(payload)
    timer.vectorcall_loop(bound, (payload,), None, args.calls, restore)


if __name__ == "__main__":
    main()
