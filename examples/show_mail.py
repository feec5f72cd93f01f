"""Translates a payload file and prints the mail's fields.

    python examples/show_mail.py examples/payload.json
"""

import json
import sys

from pelorn.mail import PelornMail


def describe(value):
    """A JSON-friendly view of one field value."""
    if isinstance(value, list):
        return [describe(item) for item in value]
    if hasattr(value, "filename"):
        return {
            "filename": value.filename,
            "content_type": value.content_type,
            "size": value.size,
            "data": None if value.data is None else f"{len(value.data)} bytes",
            "url": value.url,
        }
    return value


def main(path):
    with open(path, encoding="utf-8") as source:
        payload = json.load(source)
    mail = PelornMail.parse_payload(payload)
    fields = {name: describe(getattr(mail, name)) for name in (
        "subject", "is_html", "content", "mail_from", "mail_to", "mail_cc", "mail_bcc",
        "mail_date", "attachments", "raw_content", "mail_recipients",
    )}
    print(json.dumps(fields, ensure_ascii=False, indent=2))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/payload.json")
