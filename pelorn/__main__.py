"""Translates one payload and prints the mail's fields as JSON.

    python -m pelorn [--traceback] [--data] FILE
    python -m pelorn - < payload.json

FILE holds the payload as JSON ("-" reads it from standard input). The payload
is translated with PelornMail.parse_payload, using whichever kest_mail is
importable, and the eleven fields of the mail are printed as one JSON object.
Attachments are shown as objects of their attributes; bytes values as
{"bytes": LENGTH}, with --data also {"base64": TEXT}. Other values that JSON
cannot hold are shown as their repr().

Exit status: 0 when the payload translates; 1 when it does not (JSON that
cannot be read, or any exception of the translation): the exception goes to
standard error as "Type: message" on one line (line breaks in the message
written as \\n), and nothing to standard output; --traceback prints the
whole traceback instead. 2 when the command cannot run: a usage error, a file
that cannot be read, or a pelorn.mail that cannot be imported (for example
without kest_mail).
"""

import argparse
import base64
import json
import os
import sys
import traceback

FIELDS = (
    "subject",
    "is_html",
    "content",
    "mail_from",
    "mail_to",
    "mail_cc",
    "mail_bcc",
    "mail_date",
    "attachments",
    "raw_content",
    "mail_recipients",
)

NO_BASE_LIBRARY = """\
pelorn: the base mail library kest_mail cannot be imported ({error}).
Install kest_mail into this environment, or use the stand-in that the pelorn
source tree carries by putting its folder on the module search path:

    PYTHONPATH=/path/to/pelorn/standin {python} -m pelorn FILE
"""

SOURCE_TREE = """\
pelorn: the extension pelorn.mail is not in {package} ({error}).
That is the source tree, which Python found first because it runs from the
current folder; the extension is built into the installed package only.
Run the command from another folder, or keep the current folder off the
module search path with -P:

    python -P -m pelorn FILE
"""


def exception_line(error):
    """`error` as "Type: message" on one line, as a traceback's last line names it."""
    kind = type(error)
    name = kind.__qualname__
    if kind.__module__ not in ("builtins", "__main__"):
        name = f"{kind.__module__}.{name}"
    try:
        message = str(error)
    except Exception:
        message = "<exception str() failed>"
    message = message.replace("\r", "\\r").replace("\n", "\\n")
    return f"{name}: {message}" if message else name


def report(error, with_traceback):
    """Writes the failure to standard error: its one line, or the whole traceback."""
    if with_traceback:
        traceback.print_exception(error, file=sys.stderr)
    else:
        print(exception_line(error), file=sys.stderr)


class View:
    """Makes field values JSON-friendly."""

    def __init__(self, with_data):
        self.with_data = with_data

    def __call__(self, value):
        if value is None or isinstance(value, (bool, int, float, str)):
            return value
        if isinstance(value, (bytes, bytearray, memoryview)):
            data = bytes(value)
            shown = {"bytes": len(data)}
            if self.with_data:
                shown["base64"] = base64.b64encode(data).decode("ascii")
            return shown
        if isinstance(value, (list, tuple)):
            return [self(item) for item in value]
        if isinstance(value, dict):
            return {str(key): self(item) for key, item in value.items()}
        attributes = self.attributes(value)
        if attributes is None:
            return repr(value)
        return {name: self(getattr(value, name)) for name in attributes}

    @staticmethod
    def attributes(value):
        """The names of the attributes to show of an object, or None for its repr()."""
        fields = getattr(type(value), "__fields__", None)
        if isinstance(fields, (list, tuple)):
            names = [getattr(field, "name", None) for field in fields]
            if names and all(isinstance(name, str) for name in names):
                return names
        try:
            names = [name for name in vars(value) if not name.startswith("_")]
        except TypeError:
            return None
        return names or None


def read_payload(source):
    """The bytes of FILE, or of standard input for "-"."""
    if source == "-":
        return sys.stdin.buffer.read()
    with open(source, "rb") as file:
        return file.read()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m pelorn",
        description="Translate a payload of the hosted mail service with "
        "PelornMail.parse_payload and print the mail's fields as JSON.",
    )
    parser.add_argument("file", metavar="FILE", help='the payload as JSON, or "-" for standard input')
    parser.add_argument(
        "--traceback", action="store_true", help="print the whole traceback of a failure"
    )
    parser.add_argument(
        "--data", action="store_true", help="show bytes values in base64 besides their length"
    )
    options = parser.parse_args(argv)

    try:
        from pelorn.mail import PelornMail
    except ImportError as error:
        if options.traceback:
            traceback.print_exception(error, file=sys.stderr)
        if isinstance(error, ModuleNotFoundError) and error.name == "kest_mail":
            sys.stderr.write(NO_BASE_LIBRARY.format(error=error, python=sys.executable))
        elif isinstance(error, ModuleNotFoundError) and error.name == "pelorn.mail":
            sys.stderr.write(SOURCE_TREE.format(error=error, package=os.path.dirname(__file__)))
        else:
            print(f"pelorn: cannot import pelorn.mail: {exception_line(error)}", file=sys.stderr)
        return 2

    try:
        text = read_payload(options.file)
    except OSError as error:
        print(f"pelorn: cannot read {options.file}: {exception_line(error)}", file=sys.stderr)
        return 2

    view = View(options.data)
    try:
        payload = json.loads(text)
        mail = PelornMail.parse_payload(payload)
        shown = {name: view(getattr(mail, name)) for name in FIELDS}
        output = json.dumps(shown, ensure_ascii=False, indent=2)
    except Exception as error:
        report(error, options.traceback)
        return 1
    # JSON text is UTF-8, whatever the terminal's encoding.
    sys.stdout.buffer.write(output.encode("utf-8") + b"\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
