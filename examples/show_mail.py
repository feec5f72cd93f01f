"""Translates a payload file and prints the mail's fields.

    python examples/show_mail.py examples/payload.json

The fields are shown as `python -m pelorn` shows them (pelorn.display).
"""

import json
import sys

from pelorn.display import format_mail
from pelorn.mail import PelornMail


def main(path):
    with open(path, encoding="utf-8") as source:
        payload = json.load(source)
    mail = PelornMail.parse_payload(payload)
    # UTF-8 whatever the terminal's encoding, as the command writes it.
    sys.stdout.buffer.write(format_mail(mail).encode("utf-8") + b"\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/payload.json")
