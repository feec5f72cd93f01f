"""How much C stack the module's nesting takes: one level, and the deepest of
what runs below a level.

    python bench/stack_depth.py

Each figure comes from a child process of its own, on a thread whose stack is
16 MiB, with the recursion limit lifted. bench/_stack.c (built at run time
into a scratch folder) paints the stack below its own frame, makes the call
and finds the lowest byte that the call wrote. Each call runs three times,
the first in a fresh process (with the dynamic linker's first binding of
each function that it calls, and whatever a callee sets up on first use),
and the deepest of the three is kept.

- One level: nestings of payloads (a subclass whose parse_attachment is
  parse_payload), of attachment entries (MailAttachment.from_display
  replaced by parse_attachment) and of entries with a Python function
  between two levels (from_display replaced by one that calls
  parse_attachment), each 16 and 48 deep: the difference divided by 32.
- Below a level: one translation of each kind in LEAVES (a full payload and
  the failures that make a traceback entry and a message), from the call:
  what the module's check before a level must find free beyond the level
  itself, until the callees' own next check.

Linux only (the stack's bounds come from pthread_getattr_np).
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

from build import compile_extension

HERE = pathlib.Path(__file__).resolve().parent
SUPPORT = HERE.parent / "tests" / "support"

CHILD = r"""
import json, sys, threading
import _stack
import kest_mail
import pelorn.mail as mail
from fakes import full_payload

DATE = "Mon, 2 Mar 2026 10:00:00 +0000"


def nested_payloads(depth):
    class Nested(mail.PelornMail):
        parse_attachment = mail.PelornMail.__dict__["parse_payload"]

        def validate(self):
            pass  # its attachments are mails

    payload = {"headers": {"date": DATE}}
    for _ in range(depth):
        payload = {"headers": {"date": DATE}, "attachments": [payload]}
    return Nested.parse_payload, payload


def nested_entries(depth, callee=mail.PelornMail.parse_attachment):
    entry = {}
    for _ in range(depth):
        entry = {"attachment": entry}
    kest_mail.MailAttachment.from_display = callee
    return mail.PelornMail.parse_attachment, entry


def through_python(attachment):
    return mail.PelornMail.parse_attachment(attachment)


class Opaque:
    pass


NESTINGS = {
    "payloads": nested_payloads,
    "entries": nested_entries,
    "entries through Python": lambda depth: nested_entries(depth, through_python),
}
parse = mail.PelornMail.parse_payload
LEAVES = {
    "a full payload": lambda: (parse, full_payload()),
    "no headers": lambda: (parse, {}),
    "a date that does not parse": lambda: (parse, full_payload({"date": "someday"})),
    "no JSON form": lambda: (parse, full_payload(plain=Opaque())),
    "a field that fails validation": lambda: (parse, full_payload(plain=5)),
    "an entry that is not base64": lambda: (parse, full_payload(attachments=[{"filename": "a", "content": "!"}])),
    "an entry with an unknown key": lambda: (parse, full_payload(attachments=[{"filename": "a", "urls": "u"}])),
    "a keyword that the module lacks": lambda: (lambda: mail.PelornMail.parse_attachment(attachmnt={}),),
}


def main():
    sys.setrecursionlimit(10**6)
    kind, name, depth = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "names":
        print(json.dumps(list(LEAVES)))
        return
    # A fresh call each time: a payload loses its attachments to the call.
    make = (lambda: NESTINGS[name](depth)) if kind == "nesting" else LEAVES[name]
    print(json.dumps(max(_stack.depth(*make()) for _ in range(3))))


threading.stack_size(16 << 20)
thread = threading.Thread(target=main)
thread.start()
thread.join()
"""


def measure(folder, kind, name, depth=0):
    """What a child measures: a call's depth in bytes, or the leaves' names."""
    path = [str(folder), str(SUPPORT), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)))
    completed = subprocess.run(
        [sys.executable, "-c", CHILD, kind, name, str(depth)], capture_output=True, text=True, env=env
    )
    if completed.returncode != 0 or not completed.stdout:
        raise SystemExit(f"{kind} {name} {depth}: exit status {completed.returncode}\n{completed.stderr}")
    return json.loads(completed.stdout)


def kib(size):
    return f"{size / 1024:5.2f} KiB"


def main():
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        compile_extension(HERE / "_stack.c", "_stack", folder)
        print(f"CPython {sys.version.split()[0]}, one level of nesting:")
        levels = {}
        for name in ("payloads", "entries", "entries through Python"):
            shallow, deep = measure(folder, "nesting", name, 16), measure(folder, "nesting", name, 48)
            levels[name] = (deep - shallow) / 32
            print(f"  {name:32} {kib(levels[name])}")
        print("below a level, from the call:")
        leaves = {name: measure(folder, "leaf", name) for name in measure(folder, "names", "")}
        for name, size in leaves.items():
            print(f"  {name:32} {kib(size)}")
        print(f"one level and the deepest below it: {kib(max(levels.values()) + max(leaves.values()))}")


if __name__ == "__main__":
    main()
