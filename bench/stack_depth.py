"""How much C stack one level of nesting through the module takes.

    python bench/stack_depth.py [--stack KIB]

Nests payloads (a subclass whose parse_attachment is parse_payload, so that
each attachment is parsed as a payload of its own) and attachment entries
(MailAttachment.from_display replaced by PelornMail.parse_attachment) in a
thread with a stack of the size given, the recursion limit lifted, and finds
by bisection the deepest nesting that still returns. Each try runs in a
child process, since the deepest one that does not return ends its process.
The stack divided by that depth is what one level takes.
"""

import argparse
import subprocess
import sys

CHILD = r"""
import sys, threading
from pelorn.mail import PelornMail
import kest_mail

kind, depth, stack = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.setrecursionlimit(10**7)
threading.stack_size(stack)
DATE = "Mon, 2 Mar 2026 10:00:00 +0000"


def nest():
    try:
        translate()
    except Exception:  # an error is a return too: only a crash is not
        pass
    print("returned")


def translate():
    if kind == "parse_payload":
        class Nested(PelornMail):
            parse_attachment = PelornMail.__dict__["parse_payload"]

        payload = {"headers": {"date": DATE}}
        for _ in range(depth):
            payload = {"headers": {"date": DATE}, "attachments": [payload]}
        Nested.parse_payload(payload)
    else:
        kest_mail.MailAttachment.from_display = PelornMail.parse_attachment
        entry = {}
        for _ in range(depth):
            entry = {"attachment": entry}
        PelornMail.parse_attachment(entry)


thread = threading.Thread(target=nest)
thread.start()
thread.join()
"""


def returns(kind, depth, stack):
    completed = subprocess.run(
        [sys.executable, "-c", CHILD, kind, str(depth), str(stack)], capture_output=True, text=True
    )
    return completed.returncode == 0 and "returned" in completed.stdout


def deepest(kind, stack):
    low, high = 1, 1
    while returns(kind, high, stack):
        low, high = high, high * 2
    while low + 1 < high:
        middle = (low + high) // 2
        low, high = (middle, high) if returns(kind, middle, stack) else (low, middle)
    return low


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stack", type=int, default=4096, help="the thread's stack in KiB (4096)")
    stack = parser.parse_args().stack * 1024
    print(f"thread stack {stack // 1024} KiB, recursion limit lifted")
    for kind in ("parse_payload", "parse_attachment"):
        depth = deepest(kind, stack)
        print(f"  {kind:17} nested {depth:6} deep: {stack / depth / 1024:.2f} KiB per level")


if __name__ == "__main__":
    main()
