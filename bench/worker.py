"""Measures one kit in a process of its own; run by run.py.

Usage: worker.py --kit {e2e,own} --paths JSON --out FILE [--quick]

The five builds (this module; the naive and the fast Python peers of
bench/peers, loaded from their files; the Cython builds of those two files)
are imported into this process after the kit is set up, checked to give the
module's results where they should, and timed side by side: every sample of
every benchmark is taken in turn, repeat after repeat, so that a slow spell
of the machine spreads over all of them alike.

Why not pyperf's runner: it spawns a fresh worker process per benchmark and
per batch of values, which would rebuild each kit (and, for the own-work kit,
re-import every build under the replaced base library) a hundred times over,
and its Python-level loop adds tens of nanoseconds to each call, which is a
sizeable part of a callee that costs fifty. Instead this one process per kit
pins itself to one CPU, turns the cyclic collector off while timing (as
timeit does), calibrates each benchmark to a fixed sample duration, warms it
up, and times it with the C loops of _timer; run.py reports the median of
the repeats and can store every value in pyperf's format for compare_to.
"""

import argparse
import gc
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import sys
import time

import kits
from build import PEERS

BUILDS = ("module", "naive", "fast", "naive-cython", "fast-cython")
# The floor (bench/_floor.cpp, bench/peers/floor.py): built and loaded for
# the profile only, where the module is measured against it.
FLOOR = "floor"
# The same plus each item's lookups, signal check and recursion guards.
PER_ITEM_FLOOR = "per-item-floor"
FLOORS = (FLOOR, PER_ITEM_FLOOR)
FLOOR_CLASS = pathlib.Path(__file__).resolve().parent / "peers" / "floor.py"


class Build:
    def __init__(self, name, module, cls=None):
        self.name = name
        self.module = module
        self.cls = cls or module.PelornMail
        self.naive = name.startswith("naive")


def load_extension(name, path):
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def load_python(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_builds(paths):
    import pelorn.mail

    builds = [Build("module", pelorn.mail)]
    for peer, path in PEERS.items():
        builds.append(Build(peer, load_python(f"pelorn_peer_{peer}", path)))
    for peer in PEERS:
        name, path = paths["cython"][peer]
        builds.append(Build(f"{peer}-cython", load_extension(name, path)))
    if FLOOR in paths:
        sys.modules["_floor"] = load_extension("_floor", paths[FLOOR])
        floor = load_python("pelorn_floor", FLOOR_CLASS)
        builds.append(Build(FLOOR, floor))
        builds.append(Build(PER_ITEM_FLOOR, floor, floor.PelornMailPerItem))
    builds.sort(key=lambda build: (BUILDS + FLOORS).index(build.name))
    for build in builds[1:]:
        kind = type(vars(build.cls)["parse_payload"].__func__).__name__
        expected = ("cython_function_or_method" if build.name.endswith("-cython")
                    else "builtin_function_or_method" if build.name in FLOORS else "function")
        if kind != expected:
            raise RuntimeError(f"unexpected build: {build.name} gives {kind}")
    return builds


def outcome(call, argument):
    """What one call gives, as comparable data: the record of the mail (or
    the attachment's attributes), or the error's type and arguments; and
    the payload afterwards, with whether its attachments are the very
    object that it held before."""
    before = argument.get("attachments")
    try:
        result = call(argument)
    except Exception as error:
        result = ("raised", type(error), error.args)
    else:
        if hasattr(result, "mail_to"):
            result = kits.fields(result)
        elif hasattr(result, "__dict__"):
            result = vars(result)
    return result, argument, argument.get("attachments") is before


def difference(got, expected):
    """What differs between two outcomes, in a few words."""
    (result, payload, same), (wanted, wanted_payload, wanted_same) = got, expected
    if isinstance(result, dict) and isinstance(wanted, dict) and result.keys() == wanted.keys():
        text = "; ".join(f"{key} {result[key]!r}, the module {wanted[key]!r}"
                         for key in result if result[key] != wanted[key])
    else:
        text = f"gives {result!r}, the module {wanted!r}" if result != wanted else ""
    if payload != wanted_payload or same != wanted_same:
        text += ("; " if text else "") + (f"leaves the payload {payload!r} (its own attachments: {same}), "
                                          f"the module {wanted_payload!r} ({wanted_same})")
    return text


def check_same_results(kit, builds):
    """A peer must give the module's results wherever it should; else its
    times would be those of other work. Returns the disagreements and the
    names of the payloads checked."""
    cases = [("parse_payload", name, make) for name, make in kits.PAYLOADS.items()]
    cases.append(("parse_attachment", "attachment", kits.attachment_entry))
    cases += [("parse_payload", name, make) for name, make in kits.AGREEMENT + kits.GROUPS]
    problems = []
    for operation, name, make in cases:
        expected = outcome(getattr(builds[0].cls, operation), make(kit))
        for build in builds[1:]:
            if build.naive and name not in kits.NAIVE_AGREES:
                continue
            got = outcome(getattr(build.cls, operation), make(kit))
            if got != expected:
                group = " (an address group payload)" if name in kits.GROUP_NAMES else ""
                problems.append(f"{operation} {name}{group}: {build.name} {difference(got, expected)}")
    return problems, [name for _, name, _ in cases]


# ------------------------------------------------------------------ benchmarks
# A benchmark is a function of the loop count that returns the elapsed seconds.


def translations(kit, timer, builds):
    """(operation, case, build) -> benchmark, for each build."""
    benches = {}
    for build in builds:
        bound = build.cls.parse_payload  # the bound class method, made once
        for case, make in kits.PAYLOADS.items():
            payload = make(kit)
            # The call removes "attachments": it is put back before each call.
            restore = (payload, "attachments", payload["attachments"]) if "attachments" in payload else None
            benches["parse_payload", case, build.name] = (
                lambda loops, bound=bound, payload=payload, restore=restore: timer.vectorcall_loop(
                    bound, (payload,), None, loops, restore
                )
            )
        benches["parse_attachment", "attachment", build.name] = (
            lambda loops, bound=build.cls.parse_attachment, entry=kits.attachment_entry(kit): timer.vectorcall_loop(
                bound, (entry,), None, loops, None
            )
        )
    return benches


def callee_calls(kit, timer, builds):
    """(operation, case, build) -> [(callee, key)] and key -> benchmark:
    every call that one build's translation makes outside itself, with the
    very arguments it passes. Where a peer gives the module's mail, its calls
    are the module's and share their benchmarks; the naive peer on a payload
    where it gives another mail makes other calls (other recipients, another
    record), and those are timed for it."""
    namespace = builds[0].module
    shared, cases = {}, {}

    def vectorcall(key, callable_, stack, kwnames=None):
        shared.setdefault(
            key, lambda loops: timer.vectorcall_loop(callable_, stack, kwnames, loops, None)
        )
        return key

    def dict_call(key, callable_, kwargs):
        # The cheaper of the two ways to pass an exact dict of keywords: the
        # vectorcall (which unpacks it into keyword names) and the type's
        # call slot (which some types, such as classes and dict, take it
        # as it is through); run.py keeps the lower median.
        for through_type in (False, True):
            shared.setdefault(
                (*key, through_type),
                lambda loops, t=through_type: timer.dict_call_loop(callable_, kwargs, loops, t),
            )
        return key

    for case, make in kits.PAYLOADS.items():
        module_record = None
        for build in builds:
            cls = build.cls
            payload = make(kit)
            mail = cls.parse_payload(make(kit))
            record = kits.fields(mail)
            if module_record is None:
                module_record = record
            # The module's mail: the module's construction and validate() benchmarks.
            whose = "module" if record == module_record else build.name
            calls = []
            parse = namespace.parsedate_to_datetime
            date_text = payload["headers"]["date"]
            calls.append(("parsedate_to_datetime", vectorcall(("parse", date_text), parse, (date_text,))))
            date = parse(date_text)
            calls.append(("timestamp", vectorcall(("timestamp", date_text), type(date).timestamp, (date,))))
            from_display = namespace.MailAttachment.from_display
            for index, entry in enumerate(payload.get("attachments", [])):
                calls.append(("from_display", dict_call(("from_display", index), from_display, entry)))
            rest = {key: value for key, value in payload.items() if key != "attachments"}
            calls.append(
                ("json.dumps", vectorcall(("dumps", case), namespace.json.dumps, (rest, False), ("ensure_ascii",)))
            )
            recipients = mail.mail_bcc or mail.mail_to + mail.mail_cc
            for address in recipients:
                calls.append(
                    ("get_sender_dict", vectorcall(("sender", address), cls.get_sender_dict, (address,)))
                )
            # The very record that the build passes, in the build's own order of keys.
            record = {key: getattr(mail, key) for key in kits.RECORD_KEYS}
            calls.append(("construction", dict_call(("construct", case, whose), cls, record)))
            calls.append(("validate", vectorcall(("validate", case, whose), type(mail).validate, (mail,))))
            cases["parse_payload", case, build.name] = calls
    for build in builds:
        cases["parse_attachment", "attachment", build.name] = [
            ("from_display", dict_call(("from_display", 0), namespace.MailAttachment.from_display,
                                       kits.attachment_entry(kit)))
        ]
    return cases, shared


def harness(timer, kit):
    """What the harness itself adds to a parse_payload call of the realistic
    payload: putting "attachments" back (timed with its removal)."""
    payload = kits.realistic_payload(kit)
    restore = (payload, "attachments", payload["attachments"])
    return {("harness", "restore"): lambda loops: timer.restore_loop(loops, restore)}


def calibrate(bench, target):
    loops = 1
    while True:
        elapsed = bench(loops)
        if elapsed >= target / 10 or loops >= 10**8:
            return max(1, round(loops * target / max(elapsed, 1e-9)))
        loops *= 10


def measure(benches, repeats, target, progress):
    loops = {key: calibrate(bench, target) for key, bench in benches.items()}
    for key, bench in benches.items():  # warm-up
        bench(loops[key])
    values = {key: [] for key in benches}
    keys = list(benches)
    for repeat in range(repeats):
        progress(f"repeat {repeat + 1}/{repeats}")
        # Rotate the order so that no benchmark always follows the same one.
        shift = repeat % len(keys)
        for key in keys[shift:] + keys[:shift]:
            values[key].append(benches[key](loops[key]) / loops[key])
    return values, loops


# ------------------------------------------------------------------ memory


def rss_kib():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except OSError:
        import resource

        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def memory(kit, timer, module, counts):
    """Blocks and RSS after counts[i] calls of the module's parse_payload."""
    payload = kits.realistic_payload(kit)
    restore = (payload, "attachments", payload["attachments"])
    bound = module.cls.parse_payload
    gc.enable()
    readings, done = [], 0
    for count in counts:
        timer.vectorcall_loop(bound, (payload,), None, count - done, restore)
        done = count
        gc.collect()
        readings.append({"calls": count, "blocks": sys.getallocatedblocks(), "rss_kib": rss_kib()})
    return readings


def pin_to_one_cpu():
    try:
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpus[-1]})
        return cpus[-1]
    except (AttributeError, OSError):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kit", choices=kits.KITS, required=True)
    parser.add_argument("--paths", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    paths = json.loads(args.paths)

    def progress(text):
        print(f"  [{args.kit}] {text}", file=sys.stderr, flush=True)

    kits.set_up(args.kit)
    timer = load_extension("_timer", paths["timer"])
    builds = load_builds(paths)
    for build in builds:
        kits.adapt(args.kit, build.module)
    problems, checked = check_same_results(args.kit, builds)

    cpu = pin_to_one_cpu()
    cases, callees = callee_calls(args.kit, timer, builds)
    benches = {**translations(args.kit, timer, builds), **callees, **harness(timer, args.kit)}
    repeats, target = (3, 0.002) if args.quick else (20, 0.025)
    progress(f"{len(benches)} benchmarks, {repeats} repeats of {target * 1e3:g} ms, CPU {cpu}")
    gc.collect()
    gc.disable()
    started = time.perf_counter()
    values, loops = measure(benches, repeats, target, progress)
    gc.enable()
    counts = (10**3, 10**4) if args.quick else (10**4, 10**6)
    progress(f"memory: {counts[-1]} calls")
    readings = memory(args.kit, timer, builds[0], counts)

    result = {
        "kit": args.kit,
        "module_file": builds[0].module.__file__,
        "cpu": cpu,
        "seconds": time.perf_counter() - started,
        "problems": problems,
        "checked": checked,
        "values": [[list(key), values[key], loops[key]] for key in benches],
        # Benchmark keys are tuples, written as lists.
        "floors": [[list(k), [[name, list(key)] for name, key in v]] for k, v in cases.items()],
        "memory": readings,
    }
    pathlib.Path(args.out).write_text(json.dumps(result))


if __name__ == "__main__":
    main()
