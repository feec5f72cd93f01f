"""`python -m pelorn`: a payload file in, the mail's fields out as JSON.

Each test runs the command of the installed package in a fresh interpreter,
from a temporary working directory so that the source tree is not on the path.
"""

import base64
import datetime
import fcntl
import json
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import sysconfig
import termios
import time

import pytest

from fakes import kest_mail_source
from lines import LINE_OF
from tracebacks import MODULE_FILE
from versions import CONCURRENT_INTERPRETERS, not_a_mapping_pattern

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "payload.json"
INSTALLED = os.pathsep.join(dict.fromkeys(sysconfig.get_paths()[key] for key in ("platlib", "purelib")))


def installed_only():
    """The environment without PYTHONPATH, so that the command finds the
    installed package and nothing else."""
    return {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}


@pytest.fixture
def pelorn_command(tmp_path):
    """Runs `python [flags] -m pelorn *args` and returns the completed process.

    ``flags`` go to the interpreter; ``pythonpath`` replaces PYTHONPATH;
    ``env`` adds environment variables.
    """

    def run(*args, stdin=b"", flags=(), pythonpath=None, env=None):
        env = {**installed_only(), **(env or {})}
        if pythonpath is not None:
            env["PYTHONPATH"] = pythonpath
        return subprocess.run(
            [sys.executable, *flags, "-m", "pelorn", *map(str, args)],
            input=stdin,
            capture_output=True,
            cwd=tmp_path,
            env=env,
            timeout=120,
        )

    return run


def decoded(completed):
    assert completed.returncode == 0, completed.stderr.decode()
    assert completed.stderr == b""
    return json.loads(completed.stdout.decode("utf-8"))


def test_sample_payload(pelorn_command):
    fields = decoded(pelorn_command(SAMPLE))
    payload = json.loads(SAMPLE.read_text(encoding="utf-8"))
    assert list(fields) == [
        "subject", "is_html", "content", "mail_from", "mail_to", "mail_cc", "mail_bcc",
        "mail_date", "attachments", "raw_content", "mail_recipients",
    ]
    assert fields["subject"] == "Quarterly report — draft for Zoë"
    assert fields["is_html"] is True
    assert fields["content"] == payload["html"]
    assert fields["mail_from"] == "\"Lindqvist, Åsa\" <asa.lindqvist@example.org>"
    assert fields["mail_to"] == [
        "\"Doe, John\" <john.doe@example.com>",
        "Zoë Müller <zoe@example.net>",
        "reports@example.com",
    ]
    assert fields["mail_cc"] == ["Team (weekly list, do not reply) <team@example.com>"]
    assert fields["mail_bcc"] == []
    assert fields["mail_date"] == datetime.datetime(
        2026, 12, 17, 8, 15, 2, tzinfo=datetime.timezone.utc
    ).timestamp()
    assert fields["mail_recipients"] == [
        "john.doe@example.com", "zoe@example.net", "reports@example.com", "team@example.com",
    ]
    # Attachments as objects of their attributes; data as its length only.
    first, second = fields["attachments"]
    assert first["filename"] == "report-draft.txt"
    assert first["content_type"] == "text/plain"
    assert first["size"] == 25
    assert first["data"] == {"bytes": 25}
    assert second["filename"] == "figures.pdf"
    assert second["data"] is None
    assert second["url"] == "https://files.example.org/a/8f2c/figures.pdf"
    del payload["attachments"]
    assert json.loads(fields["raw_content"]) == payload


def test_output_is_utf_8_whatever_the_terminal(pelorn_command):
    fields = decoded(pelorn_command(SAMPLE, env={"PYTHONIOENCODING": "ascii"}))
    assert fields["subject"] == "Quarterly report — draft for Zoë"


def test_standard_input_and_data(pelorn_command):
    payload = {
        "headers": {
            "date": "Mon, 2 Mar 2026 10:00:00",
            "to": "a@example.com, ,",
            "bcc": "\"Roe, Jane\" <jane@example.com>",
        },
        "plain": "text",
        "html": None,
        "attachments": [{"filename": "a.bin", "content": base64.b64encode(b"\0\1\2").decode()}],
    }
    fields = decoded(pelorn_command("--data", "-", stdin=json.dumps(payload).encode()))
    assert fields["is_html"] is False
    assert fields["content"] == "text"
    assert fields["mail_to"] == ["a@example.com"]
    assert fields["mail_recipients"] == ["jane@example.com"]
    assert fields["mail_date"] == datetime.datetime(
        2026, 3, 2, 10, tzinfo=datetime.timezone.utc
    ).timestamp()
    assert fields["attachments"][0]["data"] == {"bytes": 3, "base64": "AAEC"}


@pytest.mark.parametrize(
    "stdin, where, line",
    [
        pytest.param(
            b"headers: {}",
            "reading the JSON",
            r"json\.decoder\.JSONDecodeError: Expecting value: line 1 column 1 \(char 0\)",
            id="not-json",
        ),
        pytest.param(
            b'{"headers": "\xff"}',
            "reading the JSON",
            r"UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 13: "
            r"invalid start byte",
            id="not-utf-8",
        ),
        pytest.param(b" \n", "reading the JSON", "the input is empty", id="empty"),
        pytest.param(
            b"[" * 100_000 + b"]" * 100_000,
            "reading the JSON",
            r"RecursionError: .* while decoding a JSON array from a unicode string",
            id="nested-too-deep",
        ),
        pytest.param(b"{}", f"line {LINE_OF['header']}, reading the header mapping, headers", r"KeyError: 'headers'",
                     id="no-headers"),
        pytest.param(
            b"[]",
            f"line {LINE_OF['header']}, reading the header mapping, headers",
            r"TypeError: list indices must be integers or slices, not str",
            id="not-an-object",
        ),
        pytest.param(
            b'{"headers": {"subject": "no date"}}',
            f'line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]',
            r"KeyError: 'date'",
            id="no-date",
        ),
        pytest.param(
            b'{"headers": {"date": "last\\nTuesday"}}',
            f'line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]',
            r'ValueError: Invalid date value or format "last\\nTuesday"',
            id="message-with-line-break",
        ),
        pytest.param(
            b'{"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000"}, "attachments": [["filename", "a"]]}',
            f"line {LINE_OF['converted_attachments']}, converting the attachment entries, attachments[0]",
            "TypeError: " + not_a_mapping_pattern("list"),
            id="attachment-not-a-mapping",
        ),
        pytest.param(
            b'{"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000"}, "attachments": [{"filename": "a"}]}',
            f"line {LINE_OF['converted_attachments']}, converting the attachment entries, attachments[0], "
            "raised by from_display",
            r"ValueError: an attachment needs exactly one of content and url",
            id="attachment-rejected",
        ),
        pytest.param(
            b'{"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000"}, "attachments": null}',
            f"line {LINE_OF['converted_attachments']}, converting the attachment entries, attachments",
            r"TypeError: 'NoneType' object is not iterable",
            id="attachments-null",
        ),
        pytest.param(
            b'{"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000", "cc": null}}',
            f'line {LINE_OF["mail_cc"]}, splitting the Cc header, headers["cc"]',
            r"AttributeError: 'NoneType' object has no attribute 'split'",
            id="header-null",
        ),
    ],
)
def test_bad_payload(pelorn_command, stdin, where, line):
    """One line on standard error: where the payload came from, the step and
    field that failed, and the exception as a traceback's last line names it."""
    completed = pelorn_command("-", stdin=stdin)
    assert completed.returncode == 1
    assert completed.stdout == b""
    expected = re.escape(f"<stdin>: {where}: ") + line + "\n"
    assert re.fullmatch(expected, completed.stderr.decode()), completed.stderr.decode()


def test_traceback_option(pelorn_command):
    completed = pelorn_command("--traceback", "-", stdin=b'{"headers": {"date": "soon"}}')
    assert completed.returncode == 1
    assert completed.stdout == b""
    lines = completed.stderr.decode().splitlines()
    assert lines[0] == (
        f'<stdin>: line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]: '
        'ValueError: Invalid date value or format "soon"'
    )
    assert lines[1] == "Traceback (most recent call last):"
    assert f'  File "{MODULE_FILE}", line {LINE_OF["mail_date"]}, in parse_payload' in lines
    assert lines[-1] == 'ValueError: Invalid date value or format "soon"'


def test_file_that_cannot_be_read(pelorn_command, tmp_path):
    completed = pelorn_command(tmp_path / "missing.json")
    assert completed.returncode == 2
    assert completed.stdout == b""
    assert completed.stderr.decode().startswith(f"pelorn: cannot read {tmp_path / 'missing.json'}: ")


def test_without_base_library(pelorn_command):
    """Without kest_mail the command says how to use the stand-in, and that advice works."""
    # -S: site-packages, and so the stand-in's .pth file, are not processed;
    # the installed package is reached through PYTHONPATH alone.
    probe = subprocess.run(
        [sys.executable, "-S", "-c", "import importlib.util; print(importlib.util.find_spec('kest_mail'))"],
        env={**os.environ, "PYTHONPATH": INSTALLED},
        capture_output=True,
        text=True,
        check=True,
    )
    if probe.stdout.strip() != "None":
        pytest.skip("a kest_mail is installed beside pelorn")
    completed = pelorn_command(SAMPLE, flags=["-S"], pythonpath=INSTALLED)
    assert completed.returncode == 2
    assert completed.stdout == b""
    message = completed.stderr.decode()
    assert message.startswith(
        "pelorn: the base mail library kest_mail cannot be imported (No module named 'kest_mail').\n"
    )
    assert "PYTHONPATH=/path/to/pelorn/standin" in message

    with_standin = pelorn_command(
        SAMPLE, flags=["-S"], pythonpath=os.pathsep.join([INSTALLED, str(ROOT / "standin")])
    )
    assert decoded(with_standin)["subject"] == "Quarterly report — draft for Zoë"


def test_base_library_that_cannot_serve(pelorn_command, tmp_path):
    package = tmp_path / "lib" / "kest_mail"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(kest_mail_source(("Mail", "MailAttachment")))
    completed = pelorn_command(SAMPLE, pythonpath=str(tmp_path / "lib"))
    assert completed.returncode == 2
    assert completed.stdout == b""
    assert completed.stderr.decode() == (
        "pelorn: cannot import pelorn.mail: ImportError: cannot import name 'MailField' "
        f"from 'kest_mail' ({package / '__init__.py'})\n"
    )


def test_the_command_runs_from_the_checkout_s_root():
    """The package's sources are under src/: from the checkout's root Python
    finds the installed package, as it does anywhere."""
    env = installed_only()
    completed = subprocess.run([sys.executable, "-m", "pelorn", str(SAMPLE)], capture_output=True, cwd=ROOT,
                               env=env, timeout=120)
    assert decoded(completed)["subject"] == "Quarterly report — draft for Zoë"


# ---------------------------------------------------------------- many payloads

GOOD = {"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000", "subject": "one", "to": "a@example.com"}}
BAD_DATE = {"headers": {"date": "soon"}}
BAD_ENTRY = {"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000"}, "attachments": [{"filename": "a"}]}


def jsonl(*payloads):
    return b"".join(
        (item if isinstance(item, bytes) else json.dumps(item).encode()) + b"\n" for item in payloads
    )


def subjects(completed):
    return [json.loads(line)["subject"] for line in completed.stdout.decode("utf-8").splitlines()]


def with_subject(subject):
    return {"headers": {**GOOD["headers"], "subject": subject}}


@pytest.mark.parametrize(
    "args, files, stdin, out, err, status",
    [
        pytest.param(
            ["--jsonl", "-"], {}, jsonl(with_subject("1"), BAD_DATE, b"", b"  ", with_subject("5")),
            ["1", "5"],
            [
                f'<stdin>:2: line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]: '
                'ValueError: Invalid date value or format "soon"',
                "pelorn: 2 translated, 1 failed",
                f'  1  line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]',
            ],
            1,
            id="jsonl-stdin-blank-lines-skipped",
        ),
        pytest.param(
            ["--jsonl"], {}, jsonl(with_subject("only")),
            ["only"], ["pelorn: 1 translated, 0 failed"], 0,
            id="jsonl-stdin-by-default",
        ),
        pytest.param(
            ["--jsonl", "a.jsonl", "b.jsonl"],
            {"a.jsonl": jsonl(BAD_ENTRY, with_subject("a2")),
             "b.jsonl": jsonl(b"{", BAD_ENTRY, BAD_DATE, with_subject("b4"))},
            b"",
            ["a2", "b4"],
            [
                f"a.jsonl:1: line {LINE_OF['converted_attachments']}, converting the attachment entries, attachments[0], "
                "raised by "
                "from_display: ValueError: an attachment needs exactly one of content and url",
                "b.jsonl:1: reading the JSON: json.decoder.JSONDecodeError: Expecting property name "
                "enclosed in double quotes: line 1 column 2 (char 1) (a first line of '{' alone: is "
                "b.jsonl one indented JSON document rather than JSON Lines? Without --jsonl it is read "
                "as one payload)",
                f"b.jsonl:2: line {LINE_OF['converted_attachments']}, converting the attachment entries, attachments[0], "
                "raised by "
                "from_display: ValueError: an attachment needs exactly one of content and url",
                f'b.jsonl:3: line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]: '
                'ValueError: Invalid date value or format "soon"',
                "pelorn: 2 translated, 4 failed",
                f"  2  line {LINE_OF['converted_attachments']}, converting the attachment entries, attachments[*]",
                f'  1  line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]',
                "  1  reading the JSON",
            ],
            1,
            id="jsonl-files-grouped-summary",
        ),
        pytest.param(
            ["x.json", "-", "y.json"],
            {"x.json": json.dumps(with_subject("x")).encode(), "y.json": json.dumps(with_subject("y")).encode()},
            json.dumps(with_subject("stdin")).encode(),
            ["x", "stdin", "y"], ["pelorn: 3 translated, 0 failed"], 0,
            id="several-files-in-order",
        ),
        pytest.param(
            ["x.json", "bad.json"],
            {"x.json": json.dumps(with_subject("x")).encode(), "bad.json": json.dumps(BAD_DATE).encode()},
            b"",
            ["x"],
            [
                f'bad.json: line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]: '
                'ValueError: Invalid date value or format "soon"',
                "pelorn: 1 translated, 1 failed",
                f'  1  line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]',
            ],
            1,
            id="several-files-one-failing",
        ),
        pytest.param(
            ["x.json", "missing.json", "y.json"],
            {"x.json": json.dumps(with_subject("x")).encode(), "y.json": json.dumps(with_subject("y")).encode()},
            b"",
            ["x", "y"],
            [
                "pelorn: cannot read missing.json: FileNotFoundError: [Errno 2] No such file or "
                "directory: 'missing.json'",
                "pelorn: 2 translated, 0 failed, 1 unreadable",
            ],
            2,
            id="an-unreadable-file-among-several",
        ),
    ],
)
def test_many_payloads(pelorn_command, tmp_path, args, files, stdin, out, err, status):
    """JSON Lines out, one mail a line in input order; a line on standard
    error for each failure naming where it came from; a summary at the end."""
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    completed = pelorn_command(*args, stdin=stdin)
    assert completed.stderr.decode().splitlines() == err
    assert subjects(completed) == out
    assert completed.returncode == status


def test_nothing_is_lost_past_a_lone_surrogate_or_input_nested_too_deep(pelorn_command):
    stdin = (jsonl(with_subject("1"), with_subject("half \ud83d")) + b"[" * 100_000 + b"]" * 100_000 + b"\n"
             + jsonl(with_subject("4")))
    completed = pelorn_command("--jsonl", "-", stdin=stdin)
    assert subjects(completed) == ["1", "half \ud83d", "4"]
    deep, *summary = completed.stderr.decode().splitlines()
    # The interpreter words the recursion error its own way (3.14: "Stack overflow ...").
    assert re.fullmatch(r"<stdin>:3: reading the JSON: RecursionError: .* while decoding a JSON array "
                        r"from a unicode string", deep), deep
    assert summary == ["pelorn: 3 translated, 1 failed", "  1  reading the JSON"]
    assert completed.returncode == 1


def test_json_lines_hold_the_indented_object_s_fields(pelorn_command, tmp_path):
    (tmp_path / "sample.jsonl").write_bytes(jsonl(json.loads(SAMPLE.read_text(encoding="utf-8"))))
    lines = pelorn_command("--jsonl", "sample.jsonl").stdout.decode("utf-8").splitlines()
    assert len(lines) == 1
    assert json.loads(lines[0]) == decoded(pelorn_command(SAMPLE))


def test_version(pelorn_command, run_python):
    # The one place of the version is meson.build's project(); the installed
    # metadata, the command, the package and the changelog's newest entry
    # all give it (the changelog's newest released entry: "Unreleased" may
    # stand above it).
    import importlib.metadata

    project = (ROOT / "meson.build").read_text(encoding="utf-8").split("project(", 1)[1]
    version = re.search(r"^\s+version: '([^']+)',$", project, re.M).group(1)
    assert importlib.metadata.version("pelorn") == version
    completed = pelorn_command("--version")
    assert completed.returncode == 0
    assert completed.stdout.decode() == f"pelorn {version}\n"
    assert run_python("import json, pelorn; print(json.dumps(pelorn.__version__))").result == version
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    assert re.search(r"^## (?!Unreleased$)(\S+)", changelog, re.M).group(1) == version


def supported_interpreters():
    """The labels of scripts/interpreters, the one list of the supported
    interpreters: X.Y, or X.Yt for a free-threaded build."""
    lines = (ROOT / "scripts" / "interpreters").read_text(encoding="utf-8").splitlines()
    return [line.split()[0] for line in lines if line.strip() and not line.startswith("#")]


def test_metadata_names_the_supported_interpreters():
    # pyproject.toml cannot read the list, so its classifiers are checked
    # against it, in the installed wheel's metadata.
    import importlib.metadata

    labels = supported_interpreters()
    versions = sorted({label.removesuffix("t") for label in labels}, key=lambda v: tuple(map(int, v.split("."))))
    metadata = importlib.metadata.metadata("pelorn")
    classifiers = metadata.get_all("Classifier")
    named = [c.rsplit(" :: ", 1)[1] for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    assert named == versions
    free_threading = any(c.startswith("Programming Language :: Python :: Free Threading :: ") for c in classifiers)
    assert free_threading == any(label.endswith("t") for label in labels)
    assert metadata["Requires-Python"] == f">={versions[0]}"


def test_docs_name_the_supported_interpreters():
    # The README's table has a row for each interpreter of the list, and the
    # README and the index's page name the same range.
    labels = supported_interpreters()
    default = [label for label in labels if not label.endswith("t")]
    free = [label.removesuffix("t") for label in labels if label.endswith("t")]
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    table = readme.split("\n## Interpreters\n", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| (3\.\d+) \| (default|free-threaded) \|", table, re.M)
    assert sorted(version + ("t" if build == "free-threaded" else "") for version, build in rows) == sorted(labels)
    range_named = f"CPython {default[0]} to {default[-1]} and free-threaded {' and '.join(free)}"
    for doc in (ROOT / "README.md", ROOT / "docs" / "pypi.md"):
        assert range_named in " ".join(doc.read_text(encoding="utf-8").split()), doc.name


def test_metadata_says_typed_as_the_wheel_is():
    import importlib.metadata
    import importlib.resources

    assert importlib.resources.files("pelorn").joinpath("py.typed").is_file()
    assert "Typing :: Typed" in importlib.metadata.metadata("pelorn").get_all("Classifier")


TICKETS = """\
from pelorn.mail import PelornMail

class TicketMail(PelornMail):
    @classmethod
    def get_sender_dict(cls, address):
        return {"email": super().get_sender_dict(address)["email"].upper()}

    @classmethod
    def parse_attachment(cls, attachment):
        return super().parse_attachment({**attachment, "filename": "ticket-" + attachment["filename"]})

class Nested:
    Mail = TicketMail

NOT_A_CLASS = 3
"""


def test_class_option_uses_the_overrides(pelorn_command, tmp_path):
    (tmp_path / "tickets.py").write_text(TICKETS)
    for name in ("TicketMail", "Nested.Mail"):
        fields = decoded(pelorn_command("--class", f"tickets:{name}", SAMPLE))
        assert fields["mail_recipients"][0] == "JOHN.DOE@EXAMPLE.COM"
        assert [entry["filename"] for entry in fields["attachments"]] == [
            "ticket-report-draft.txt", "ticket-figures.pdf",
        ]


@pytest.mark.parametrize(
    "reference, message",
    [
        pytest.param("missing_module:Mail",
                     "pelorn: --class missing_module:Mail: cannot import missing_module: "
                     "ModuleNotFoundError: No module named 'missing_module'\n", id="no-module"),
        pytest.param("broken:Mail",
                     "pelorn: --class broken:Mail: cannot import broken: RuntimeError: broken on import\n",
                     id="module-raises"),
        pytest.param("tickets:Missing", "pelorn: --class tickets:Missing: tickets has no Missing\n",
                     id="no-such-name"),
        pytest.param("tickets:NOT_A_CLASS",
                     "pelorn: --class tickets:NOT_A_CLASS: 3 is not a subclass of PelornMail\n",
                     id="not-a-class"),
        pytest.param("tickets:Nested",
                     "pelorn: --class tickets:Nested: <class 'tickets.Nested'> is not a subclass of PelornMail\n",
                     id="not-a-subclass"),
        pytest.param("exits:Mail", "pelorn: --class exits:Mail: exits exits at import (SystemExit: 0)\n",
                     id="module-exits"),
        pytest.param("lookups:Mail",
                     "pelorn: --class lookups:Mail: looking up Mail raised RuntimeError: no lookups\n",
                     id="lookup-raises"),
        pytest.param("tickets", None, id="no-colon"),
    ],
)
def test_class_option_that_cannot_serve(pelorn_command, tmp_path, reference, message):
    (tmp_path / "tickets.py").write_text(TICKETS)
    (tmp_path / "broken.py").write_text("raise RuntimeError('broken on import')\n")
    (tmp_path / "exits.py").write_text("import sys\nsys.exit(0)\n")
    (tmp_path / "lookups.py").write_text("def __getattr__(name):\n    raise RuntimeError('no lookups')\n")
    completed = pelorn_command("--class", reference, SAMPLE)
    assert completed.returncode == 2
    assert completed.stdout == b""
    if message is None:
        assert "error: argument --class: expected MODULE:NAME, got 'tickets'" in completed.stderr.decode()
    else:
        assert completed.stderr.decode() == message


def test_lone_surrogate_is_written_as_json_escapes_it(pelorn_command):
    payload = b'{"headers": {"subject": "half \\ud83d of a pair", "date": "Mon, 2 Mar 2026 10:00:00"}}'
    completed = pelorn_command("-", stdin=payload)
    assert b"half \\ud83d of a pair" in completed.stdout
    assert decoded(completed)["subject"] == "half \ud83d of a pair"


def run_with_streams(tmp_path, redirections, *args, stdin=None, stdout=subprocess.PIPE, env=None):
    """The command with the shell's `redirections` (``>&-`` closes standard output)."""
    env = installed_only() if env is None else env
    return subprocess.run(
        ["sh", "-c", f'exec "$0" -m pelorn "$@" {redirections}', sys.executable, *map(str, args)],
        input=stdin, stdout=stdout, stderr=subprocess.PIPE, cwd=tmp_path, env=env, timeout=120,
    )


@pytest.mark.parametrize(
    "redirections, args, stderr",
    [
        pytest.param(">&-", [SAMPLE], "pelorn: standard output is closed: the mails have nowhere to go\n",
                     id="stdout-closed"),
        pytest.param("<&-", ["-"], "pelorn: cannot read -: OSError: [Errno 9] standard input is closed\n",
                     id="stdin-closed"),
        pytest.param("<&-", ["--jsonl"], "pelorn: cannot read -: OSError: [Errno 9] standard input is closed\n"
                     "pelorn: 0 translated, 0 failed, 1 unreadable\n", id="stdin-closed-jsonl"),
        pytest.param("<&-", ["-", SAMPLE], "pelorn: cannot read -: OSError: [Errno 9] standard input is closed\n"
                     "pelorn: 1 translated, 0 failed, 1 unreadable\n", id="stdin-closed-among-files"),
        pytest.param(">/dev/full", [SAMPLE],
                     "pelorn: cannot write the output: OSError: [Errno 28] No space left on device\n",
                     id="disk-full"),
    ],
)
def test_streams_that_cannot_serve(tmp_path, redirections, args, stderr):
    completed = run_with_streams(tmp_path, redirections, *args)
    assert completed.stderr.decode() == stderr
    assert completed.returncode == 2


def test_a_file_read_with_standard_input_closed(tmp_path):
    (tmp_path / "one.jsonl").write_bytes(jsonl(with_subject("one")))
    completed = run_with_streams(tmp_path, "<&-", "--jsonl", "one.jsonl")
    assert completed.stderr.decode() == "pelorn: 1 translated, 0 failed\n"
    assert completed.returncode == 0


def test_a_pretty_printed_file_given_to_jsonl_is_one_failure(tmp_path):
    completed = run_with_streams(tmp_path, "", "--jsonl", SAMPLE)
    lines = completed.stderr.decode().splitlines()
    assert lines[0].startswith(f"{SAMPLE}:1: reading the JSON: ")
    assert lines[0].endswith(f"is {SAMPLE} one indented JSON document rather than JSON Lines? "
                             "Without --jsonl it is read as one payload)")
    assert lines[1:] == ["pelorn: 0 translated, 1 failed", "  1  reading the JSON"]
    assert (completed.stdout, completed.returncode) == (b"", 1)


@pytest.mark.parametrize("jobs", ["1", "4"])
def test_a_reader_that_goes_away_ends_the_command_quietly(tmp_path, jobs):
    (tmp_path / "many.jsonl").write_bytes(jsonl(*[with_subject(str(n)) for n in range(20_000)]))
    env = installed_only()
    with subprocess.Popen([sys.executable, "-m", "pelorn", "--jsonl", "--jobs", jobs, "many.jsonl"], cwd=tmp_path,
                          env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as command:
        assert json.loads(command.stdout.readline())["subject"] == "0"
        command.stdout.close()
        stderr = command.stderr.read()
        assert command.wait(timeout=120) == 141
    assert stderr == b""


def buffered():
    """The environment of the installed package with Python's own buffering
    of standard output and error (no PYTHONUNBUFFERED)."""
    return {key: value for key, value in installed_only().items() if key != "PYTHONUNBUFFERED"}


@pytest.mark.parametrize("env", [installed_only, buffered], ids=["unbuffered", "buffered"])
@pytest.mark.parametrize(
    "redirections, args, status",
    [
        pytest.param("2>/dev/full", ["--jsonl", "two.jsonl"], 0, id="stderr-full"),
        pytest.param("2>/dev/full", ["--jsonl", "failing.jsonl"], 1, id="stderr-full-a-failure"),
        pytest.param("2>/dev/full", ["--traceback", "--jsonl", "failing.jsonl"], 1,
                     id="stderr-full-a-traceback"),
        pytest.param("2>/dev/full", [], 2, id="stderr-full-usage-error"),
        pytest.param(">/dev/full 2>/dev/full", ["--jsonl", "two.jsonl"], 2, id="both-full"),
        pytest.param("2>&-", ["--jsonl", "two.jsonl"], 0, id="stderr-closed"),
        pytest.param("2>&-", ["--jsonl", "failing.jsonl"], 1, id="stderr-closed-a-failure"),
        pytest.param("2>&-", [], 2, id="stderr-closed-usage-error"),
    ],
)
def test_a_standard_error_that_cannot_serve_changes_no_status(tmp_path, redirections, args, status, env):
    (tmp_path / "two.jsonl").write_bytes(jsonl(GOOD, GOOD))
    (tmp_path / "failing.jsonl").write_bytes(jsonl(GOOD, BAD_DATE))
    completed = run_with_streams(tmp_path, redirections, *args, stdout=subprocess.DEVNULL, env=env())
    assert completed.returncode == status, completed.stderr


# A --class that sends the command SIGINT while it validates the mail of
# payload INTERRUPT_AT (0: while the module is imported).
INTERRUPTING = """
import os, signal
from pelorn.mail import PelornMail

AT = int(os.environ["INTERRUPT_AT"])
if AT == 0:
    os.kill(os.getpid(), signal.SIGINT)

class Mail(PelornMail):
    validated = 0

    def validate(self):
        Mail.validated += 1
        if Mail.validated == AT:
            os.kill(os.getpid(), signal.SIGINT)
        super().validate()
"""

FIVE = [with_subject(str(n)) for n in range(1, 6)]
DATE_FAILURE = f'line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]'


@pytest.mark.parametrize(
    "shell, args, at, out, err, status",
    [
        pytest.param("", ["--jsonl", "five.jsonl"], 0, [], "pelorn: 0 translated, 0 failed\n", 130,
                     id="importing-the-class"),
        pytest.param("", ["--jsonl", "five.jsonl"], 3, ["1", "2"], "pelorn: 2 translated, 0 failed\n", 130,
                     id="translating"),
        pytest.param("", ["--jsonl", "failing.jsonl"], 3, ["1", "3"],
                     "failing.jsonl:2: " + DATE_FAILURE + ': ValueError: Invalid date value or format "soon"\n'
                     "pelorn: 2 translated, 1 failed\n  1  " + DATE_FAILURE + "\n", 130,
                     id="translating-past-a-failure"),
        pytest.param("", ["one.json"], 1, [], "", 130, id="translating-one-file"),
        pytest.param("", ["one.json", "two.json"], 2, ["one"], "pelorn: 1 translated, 0 failed\n", 130,
                     id="translating-files"),
        # A command started with SIGINT ignored (a background job of a script) keeps it ignored.
        pytest.param("trap '' INT; ", ["--jsonl", "five.jsonl"], 3, ["1", "2", "3", "4", "5"],
                     "pelorn: 5 translated, 0 failed\n", 0, id="ignored"),
    ],
)
def test_sigint_ends_the_command_with_the_summary_so_far(tmp_path, shell, args, at, out, err, status):
    (tmp_path / "interrupting.py").write_text(INTERRUPTING)
    (tmp_path / "five.jsonl").write_bytes(jsonl(*FIVE))
    (tmp_path / "failing.jsonl").write_bytes(jsonl(FIVE[0], BAD_DATE, *FIVE[2:]))
    (tmp_path / "one.json").write_text(json.dumps(with_subject("one")))
    (tmp_path / "two.json").write_text(json.dumps(with_subject("two")))
    # Buffered, so that the mails written before the interrupt are seen to go out.
    env = {**buffered(), "INTERRUPT_AT": str(at)}
    completed = subprocess.run(
        ["sh", "-c", shell + 'exec "$0" -m pelorn --class interrupting:Mail "$@"', sys.executable, *args],
        stdin=subprocess.DEVNULL, capture_output=True, cwd=tmp_path, env=env, timeout=120,
    )
    assert (subjects(completed), completed.stderr.decode(), completed.returncode) == (out, err, status)


def test_sigint_while_reading_a_slow_pipe(tmp_path):
    env = {**installed_only(), "PYTHONUNBUFFERED": "1"}  # each mail out as it is written
    with subprocess.Popen([sys.executable, "-m", "pelorn", "--jsonl"], cwd=tmp_path, env=env,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as command:
        for n in range(3):
            command.stdin.write(jsonl(with_subject(str(n))))
            command.stdin.flush()
            assert json.loads(command.stdout.readline())["subject"] == str(n)
        # The command now waits for the next line.
        command.send_signal(signal.SIGINT)
        out, err = command.communicate(timeout=120)
    assert (out, err.decode(), command.returncode) == (b"", "pelorn: 3 translated, 0 failed\n", 130)


def bytes_in(pipe):
    """How many bytes wait in `pipe` to be read."""
    count = bytearray(4)
    fcntl.ioctl(pipe, termios.FIONREAD, count)
    return struct.unpack("i", count)[0]


def test_sigint_while_writing_to_a_full_pipe(tmp_path):
    (tmp_path / "many.jsonl").write_bytes(jsonl(*[with_subject(str(n)) for n in range(20_000)]))
    with subprocess.Popen([sys.executable, "-m", "pelorn", "--jsonl", "many.jsonl"], cwd=tmp_path,
                          env=buffered(), stdout=subprocess.PIPE, stderr=subprocess.PIPE) as command:
        # Nothing is read until the pipe is full, and the command waits in a write.
        deadline = time.monotonic() + 60
        waiting = -1
        while waiting != (waiting := bytes_in(command.stdout)) or not waiting:
            assert time.monotonic() < deadline, "the command's output never filled the pipe"
            time.sleep(0.2)
        command.send_signal(signal.SIGINT)
        out, err = command.communicate(timeout=120)
    translated = re.fullmatch(r"pelorn: (\d+) translated, 0 failed\n", err.decode())
    assert translated and command.returncode == 130, (err, command.returncode)
    # Each mail counted went out but the one being written, which may be cut short.
    *complete, _ = out.split(b"\n")
    assert [json.loads(line)["subject"] for line in complete] == [str(n) for n in range(len(complete))]
    assert len(complete) in (int(translated[1]), int(translated[1]) - 1)


def test_a_directory_gets_a_hint(pelorn_command, tmp_path):
    (tmp_path / "payloads").mkdir()
    completed = pelorn_command("payloads")
    assert completed.stderr.decode() == (
        "pelorn: cannot read payloads: IsADirectoryError: [Errno 21] Is a directory: 'payloads'; "
        f"name the files in it ({os.path.join('payloads', '*.json')})\n"
    )
    assert completed.returncode == 2


def test_no_file_is_a_usage_error(pelorn_command):
    completed = pelorn_command()
    assert completed.returncode == 2
    assert b"a FILE is required" in completed.stderr


def large_input(tmp_path):
    """JSON Lines past the size that gets a progress bar, one payload failing."""
    sample = json.loads(SAMPLE.read_text(encoding="utf-8"))
    line = jsonl(sample)
    count = (1 << 20) // len(line) + 50
    (tmp_path / "large.jsonl").write_bytes(line * (count - 1) + jsonl(BAD_DATE))
    return "large.jsonl", count


def run_on_a_terminal(tmp_path, *args, stdin=None, env=None):
    """The command with standard error on a pseudo-terminal, `stdin` through
    a pipe, `env` added to the environment: (stdout, what the terminal got,
    status)."""
    import pty
    import threading

    leader, follower = pty.openpty()
    received = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                return
            if not chunk:
                return
            received.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    env = {**installed_only(), **(env or {})}
    try:
        completed = subprocess.run(
            [sys.executable, "-m", "pelorn", *map(str, args)],
            input=stdin, stdin=subprocess.DEVNULL if stdin is None else None,
            stdout=subprocess.PIPE, stderr=follower, cwd=tmp_path, env=env, timeout=300,
        )
    finally:
        os.close(follower)
        reader.join(timeout=30)
        os.close(leader)
    return completed.stdout, bytes(received).replace(b"\r\n", b"\n"), completed.returncode


@pytest.mark.parametrize(
    "through_stdin, bar, jobs",
    [
        pytest.param(False, rb"\r\[[#-]{30}\] +\d+% \d+ payloads", "1", id="file-of-known-size"),
        # A pipe's size is not known beforehand: the bar counts what was read.
        pytest.param(True, rb"\r1 MiB \d+ payloads", "1", id="pipe"),
        pytest.param(False, rb"\r\[[#-]{30}\] +\d+% \d+ payloads", "3", id="file-with-jobs"),
    ],
)
def test_progress_bar_on_a_terminal_for_large_input(tmp_path, through_stdin, bar, jobs):
    name, count = large_input(tmp_path)
    if through_stdin:
        stdout, terminal, status = run_on_a_terminal(
            tmp_path, "--jsonl", "--jobs", jobs, stdin=(tmp_path / name).read_bytes())
        name = "<stdin>"
    else:
        stdout, terminal, status = run_on_a_terminal(tmp_path, "--jsonl", "--jobs", jobs, name)
    assert status == 1
    assert len(stdout.splitlines()) == count - 1
    assert re.search(bar, terminal), terminal[:300]
    # The bar is cleared before each line and at the end: what stays on the
    # screen of each line is what follows its last clearing.
    shown = [line.rsplit("\r\x1b[K", 1)[-1] for line in terminal.decode("utf-8").split("\n")]
    assert shown[-3:] == [
        f"pelorn: {count - 1} translated, 1 failed",
        f'  1  line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]',
        "",
    ]
    assert (f'{name}:{count}: line {LINE_OF["mail_date"]}, the Date header as a timestamp, headers["date"]: '
            'ValueError: Invalid date value or format "soon"') in shown


def test_sigint_during_the_progress_bar(tmp_path):
    name, count = large_input(tmp_path)
    (tmp_path / "interrupting.py").write_text(INTERRUPTING)
    at = count // 2
    stdout, terminal, status = run_on_a_terminal(tmp_path, "--class", "interrupting:Mail", "--jsonl", name,
                                                 env={"INTERRUPT_AT": str(at)})
    assert status == 130
    assert len(stdout.splitlines()) == at - 1
    assert re.search(rb"\r\[[#-]{30}\] +\d+% \d+ payloads", terminal), terminal[:300]
    shown = [line.rsplit("\r\x1b[K", 1)[-1] for line in terminal.decode("utf-8").split("\n")]
    assert shown[-2:] == [f"pelorn: {at - 1} translated, 0 failed", ""]
    assert b"Traceback" not in terminal


@pytest.mark.parametrize("large", [True, False], ids=["large-input-to-a-pipe", "small-input-on-a-terminal"])
def test_no_progress_bar(pelorn_command, tmp_path, large):
    if large:
        path, _ = large_input(tmp_path)
        err = pelorn_command("--jsonl", path).stderr
    else:
        (tmp_path / "small.jsonl").write_bytes(jsonl(GOOD, GOOD))
        _, err, _ = run_on_a_terminal(tmp_path, "--jsonl", "small.jsonl")
    assert b"\r" not in err and b"payloads" not in err
    assert re.search(rb"^pelorn: \d+ translated, \d+ failed$", err, re.M)


def test_the_demo_and_the_command_print_alike(pelorn_command, tmp_path):
    env = installed_only()
    demo = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "show_mail.py"), str(SAMPLE)],
        capture_output=True, cwd=tmp_path, env=env, timeout=120, check=True,
    )
    command = pelorn_command(SAMPLE)
    assert demo.stdout == command.stdout
    assert json.loads(demo.stdout)["attachments"][0]["disposition"] == "attachment"


def test_the_demo_explains_a_bad_payload_as_the_command_does(pelorn_command, tmp_path):
    (tmp_path / "bad.json").write_text(json.dumps(BAD_DATE))
    env = installed_only()
    demo = subprocess.run([sys.executable, str(ROOT / "examples" / "show_mail.py"), "bad.json"],
                          capture_output=True, cwd=tmp_path, env=env, timeout=120)
    command = pelorn_command("bad.json")
    assert (demo.returncode, demo.stdout, demo.stderr) == (1, b"", command.stderr)
    assert demo.stderr.decode().startswith(f"bad.json: {DATE_FAILURE}: ")


# ---------------------------------------------------------------- on several cores

ATTACHED = {"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000", "to": '"Doe, J" <j@example.com>'},
            "attachments": [{"filename": "a.txt", "content": base64.b64encode(b"data").decode()}]}
NESTED_TOO_DEEP = b"[" * 100_000 + b"]" * 100_000
# Each a line of JSON Lines: payloads that translate, fail in the
# translation, at --class's override or in the JSON; blank lines.
MIXED = [with_subject("good"), BAD_DATE, BAD_ENTRY, ATTACHED, b"{", b'{"headers": "\xff"}', b"", b"  ", b"[]",
         with_subject("half \ud83d")]


def same_but_the_stack(text):
    """Standard error without the figure of a RecursionError that 3.14 on
    words by the stack used, which moves from run to run with one job too."""
    return re.sub(rb"Stack overflow \(used \d+ kB\)", b"Stack overflow", text)


@pytest.mark.parametrize(
    "args, files, stdin",
    [
        # b.jsonl opens with a lone "{", and so does the pretty-printed SAMPLE.
        pytest.param(["--jsonl", "a.jsonl", "missing.jsonl", "-", "b.jsonl", SAMPLE],
                     {"a.jsonl": jsonl(*MIXED * 200, NESTED_TOO_DEEP), "b.jsonl": jsonl(b"{", *MIXED[::-1] * 60)},
                     jsonl(NESTED_TOO_DEEP, *MIXED * 40), id="jsonl"),
        pytest.param(["x.json", "-", "missing.json", "bad.json", "x.json"],
                     {"x.json": json.dumps(ATTACHED).encode(), "bad.json": json.dumps(BAD_ENTRY).encode()},
                     json.dumps(with_subject("stdin")).encode(), id="several-files"),
    ],
)
def test_jobs_print_what_one_job_prints(pelorn_command, tmp_path, args, files, stdin):
    """Byte for byte, on both streams, with the exit status: the mails in
    input order, each failure's lines where one job writes them, a file
    that cannot be read between the others', the summary."""
    (tmp_path / "tickets.py").write_text(TICKETS)
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    options = ["--class", "tickets:TicketMail", "--traceback", "--data"]
    one, four = (pelorn_command(*options, "--jobs", jobs, *args, stdin=stdin) for jobs in ("1", "4"))
    assert one.returncode == 2
    assert (four.returncode, four.stdout) == (one.returncode, one.stdout)
    assert same_but_the_stack(four.stderr) == same_but_the_stack(one.stderr)
    assert b"cannot read missing.json" in one.stderr
    assert one.stderr.count(b"(a first line of '{' alone") == (2 if "--jsonl" in args else 0)
    assert one.stdout.count(b"ticket-a.txt") == (300 if "--jsonl" in args else 2)


def test_jobs_0_is_one_a_core(pelorn_command, tmp_path):
    (tmp_path / "a.jsonl").write_bytes(jsonl(*MIXED[:6] * 100))
    one, every = (pelorn_command("--jsonl", "--jobs", jobs, "a.jsonl") for jobs in ("1", "0"))
    assert (every.returncode, every.stdout, every.stderr) == (one.returncode, one.stdout, one.stderr)


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(["--jobs", "-1", "--jsonl"], "argument --jobs: expected a number of workers (0: one a core), "
                     "got '-1'", id="negative"),
        pytest.param(["--jobs", "many", "--jsonl"], "argument --jobs: expected a number of workers (0: one a core), "
                     "got 'many'", id="not-a-number"),
        pytest.param(["--jobs", "4", SAMPLE],
                     "pelorn: --jobs translates JSON Lines (--jsonl) or several FILEs, not one payload", id="one-file"),
    ],
)
def test_jobs_that_cannot_serve(pelorn_command, args, message):
    completed = pelorn_command(*args)
    assert (completed.returncode, completed.stdout) == (2, b"")
    lines = completed.stderr.decode().splitlines()
    assert lines[-1].endswith(message)
    assert len(lines) == 1 or lines[0].startswith("usage: ")


# Each translation writes a line on where it ran: the process, the
# interpreter, and whether it ran on the process's main thread.
PROBE = """\
import os, threading
try:
    from concurrent import interpreters
except ImportError:
    interpreters = None
from pelorn.mail import PelornMail

if interpreters is not None and interpreters.get_current().id != 0 and os.environ.get("NO_INTERPRETERS"):
    raise ImportError("not in an interpreter of its own")

class Probe(PelornMail):
    @classmethod
    def parse_payload(cls, payload):
        interpreter = 0 if interpreters is None else interpreters.get_current().id
        on_main = threading.current_thread() is threading.main_thread()
        with open("where.log", "a") as log:
            log.write(f"{os.getpid()} {interpreter} {on_main}\\n")
        return super().parse_payload(payload)
"""


def where_it_ran(tmp_path, env=None):
    """Where the translations of --jobs 3 ran, by what the probe wrote: the
    set of "processes" (another process), "interpreters" (another
    interpreter of the command's process), "threads" (another thread of its
    main interpreter), "main" (its main thread); and the output."""
    (tmp_path / "probe.py").write_text(PROBE)
    (tmp_path / "a.jsonl").write_bytes(jsonl(*[with_subject(str(n)) for n in range(2000)]))
    with subprocess.Popen([sys.executable, "-m", "pelorn", "--jsonl", "--jobs", "3", "--class", "probe:Probe",
                           "a.jsonl"], cwd=tmp_path, env={**installed_only(), **(env or {})},
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as command:
        out, err = command.communicate(timeout=120)
    assert (command.returncode, err) == (0, b"pelorn: 2000 translated, 0 failed\n")
    runs = [line.split() for line in (tmp_path / "where.log").read_text().splitlines()]
    assert len(runs) == 2000
    kinds = {"processes" if int(pid) != command.pid else "interpreters" if interpreter != "0"
             else "main" if on_main == "True" else "threads" for pid, interpreter, on_main in runs}
    return kinds, out


FREE_THREADS = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and os.environ.get("PYTHON_GIL") != "1"
INTERPRETERS = not FREE_THREADS and CONCURRENT_INTERPRETERS


def test_the_workers_are_of_the_interpreter_s_kind(tmp_path):
    """Threads where the GIL is off, interpreters with a GIL of their own
    from 3.14 on, processes elsewhere."""
    kinds, _ = where_it_ran(tmp_path)
    assert kinds == {"threads" if FREE_THREADS else "interpreters" if INTERPRETERS else "processes"}


@pytest.mark.skipif(not INTERPRETERS, reason="interpreters are the workers from 3.14 on, with the GIL")
def test_a_class_that_refuses_interpreters_runs_in_processes(tmp_path):
    kinds, out = where_it_ran(tmp_path, {"NO_INTERPRETERS": "1"})
    assert kinds == {"processes"}
    assert subjects(subprocess.CompletedProcess((), 0, out)) == [str(n) for n in range(2000)]


BREAKS = """\
import multiprocessing, os
from pelorn.mail import PelornMail

IN_A_WORKER = multiprocessing.parent_process() is not None
if IN_A_WORKER and os.environ["BREAK"] == "import":
    raise ImportError("not in a worker")

class Mail(PelornMail):
    @classmethod
    def parse_payload(cls, payload):
        if IN_A_WORKER and os.environ["BREAK"] == "exit":
            os._exit(3)
        return super().parse_payload(payload)
"""


@pytest.mark.skipif(FREE_THREADS or INTERPRETERS, reason="the workers are processes before 3.14, with the GIL")
@pytest.mark.parametrize(
    "how, message",
    [
        pytest.param("import", "pelorn: a worker process cannot translate: breaks:Mail: ImportError: not in a worker",
                     id="cannot-import-the-class"),
        pytest.param("exit", "pelorn: a worker stopped: concurrent.futures.process.BrokenProcessPool: A process in "
                     "the process pool was terminated abruptly while the future was running or pending.",
                     id="a-worker-ends"),
    ],
)
def test_workers_that_cannot_serve(pelorn_command, tmp_path, how, message):
    (tmp_path / "breaks.py").write_text(BREAKS)
    (tmp_path / "a.jsonl").write_bytes(jsonl(GOOD, GOOD))
    completed = pelorn_command("--jsonl", "--jobs", "2", "--class", "breaks:Mail", "a.jsonl", env={"BREAK": how})
    assert (completed.returncode, completed.stdout, completed.stderr.decode()) == (2, b"", message + "\n")


def processes_marked(mark):
    """The processes whose environment holds `mark`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and mark in (entry / "environ").read_bytes():
                found.append(int(entry.name))
        except OSError:  # gone, or not ours to read
            pass
    return found


@pytest.mark.skipif(not pathlib.Path("/proc/self/environ").exists(), reason="finds the processes in /proc")
def test_sigint_stops_every_worker_and_gives_the_summary(tmp_path):
    """SIGINT to the command's process group, as a terminal's ^C sends it,
    while the input still comes: the summary of what was written, no
    traceback, and no process of the command's left."""
    import threading
    import uuid

    mark = uuid.uuid4().hex
    line = jsonl(with_subject("x" * 2000))
    with subprocess.Popen([sys.executable, "-m", "pelorn", "--jsonl", "--jobs", "4"], cwd=tmp_path,
                          env={**installed_only(), "PELORN_TEST_MARK": mark}, start_new_session=True, bufsize=0,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as command:

        def feed():
            try:
                while True:
                    command.stdin.write(line * 100)
            except (OSError, ValueError):  # the command ended, or its input was closed here
                pass

        lines = []
        threading.Thread(target=feed, daemon=True).start()
        reader = threading.Thread(target=lambda: lines.extend(command.stdout))
        reader.start()
        deadline = time.monotonic() + 60
        while len(lines) < 3000 and time.monotonic() < deadline:
            time.sleep(0.01)
        if not (FREE_THREADS or INTERPRETERS):
            assert len(processes_marked(mark.encode())) > 4  # the workers are running
        os.killpg(command.pid, signal.SIGINT)
        try:
            status = command.wait(timeout=30)
        finally:
            if command.poll() is None:
                os.killpg(command.pid, signal.SIGKILL)
        stderr = command.stderr.read()
        reader.join(timeout=30)
    assert status == 130
    assert b"Traceback" not in stderr, stderr.decode()
    summary = re.search(r"^pelorn: (\d+) translated, 0 failed$", stderr.decode(), re.M)
    # A SIGINT that comes as a write returns stops that mail's count, not its line.
    assert len(lines) - 1 <= int(summary.group(1)) <= len(lines)
    for _ in range(100):  # what a process leaves behind goes once the process has ended
        if not processes_marked(mark.encode()):
            break
        time.sleep(0.1)
    assert processes_marked(mark.encode()) == []
