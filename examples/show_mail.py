"""Translates a payload file and prints the mail's fields.

    python examples/show_mail.py examples/payload.json

The fields are shown as `python -m pelorn` shows them (pelorn.display). A
payload that does not translate prints one line on standard error, as the
command prints it: the file, the step and field that failed (pelorn.explain)
and the exception.
"""

import json
import sys

from pelorn.display import format_mail
from pelorn import exception_line, explain
from pelorn.mail import PelornMail


def main(path):
    try:
        with open(path, "rb") as source:
            payload = json.load(source)
    except (OSError, ValueError, RecursionError) as error:
        print(f"{path}: reading the JSON: {exception_line(error)}", file=sys.stderr)
        return 1
    try:
        mail = PelornMail.parse_payload(payload)
    except Exception as error:
        # Where the translation failed, or just the exception when it did
        # not fail inside the translation.
        failure = explain(error)
        print(f"{path}: {failure if failure is not None else exception_line(error)}", file=sys.stderr)
        return 1
    # UTF-8 whatever the terminal's encoding, as the command writes it.
    sys.stdout.buffer.write(format_mail(mail).encode("utf-8") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "examples/payload.json"))
