"""`python -m pelorn`: a payload file in, the mail's fields out as JSON.

Each test runs the command of the installed package in a fresh interpreter,
from a temporary working directory so that the source tree is not on the path.
"""

import base64
import datetime
import json
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

from fakes import kest_mail_source
from tracebacks import MODULE_FILE

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "payload.json"
INSTALLED = os.pathsep.join(dict.fromkeys(sysconfig.get_paths()[key] for key in ("platlib", "purelib")))


@pytest.fixture
def pelorn_command(tmp_path):
    """Runs `python [flags] -m pelorn *args` and returns the completed process.

    ``flags`` go to the interpreter; ``pythonpath`` replaces PYTHONPATH;
    ``env`` adds environment variables.
    """

    def run(*args, stdin=b"", flags=(), pythonpath=None, env=None):
        env = {**os.environ, **(env or {})}
        env.pop("PYTHONPATH", None)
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
    "stdin, line",
    [
        pytest.param(
            b"headers: {}",
            r"json\.decoder\.JSONDecodeError: Expecting value: line 1 column 1 \(char 0\)",
            id="not-json",
        ),
        pytest.param(
            b'{"headers": "\xff"}',
            r"UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 13: "
            r"invalid start byte",
            id="not-utf-8",
        ),
        pytest.param(b"{}", r"KeyError: 'headers'", id="no-headers"),
        pytest.param(
            b"[]", r"TypeError: list indices must be integers or slices, not str", id="not-an-object"
        ),
        pytest.param(
            b'{"headers": {"subject": "no date"}}', r"KeyError: 'date'", id="no-date"
        ),
        pytest.param(
            b'{"headers": {"date": "last\\nTuesday"}}',
            r'ValueError: Invalid date value or format "last\\nTuesday"',
            id="message-with-line-break",
        ),
        pytest.param(
            b'{"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000"}, "attachments": [["filename", "a"]]}',
            r"TypeError: \S*from_display\(\) argument after \*\* must be a mapping, not list",
            id="attachment-not-a-mapping",
        ),
        pytest.param(
            b'{"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000"}, "attachments": null}',
            r"TypeError: 'NoneType' object is not iterable",
            id="attachments-null",
        ),
        pytest.param(
            b'{"headers": {"date": "Mon, 2 Mar 2026 10:00:00 +0000", "cc": null}}',
            r"AttributeError: 'NoneType' object has no attribute 'split'",
            id="header-null",
        ),
    ],
)
def test_bad_payload(pelorn_command, stdin, line):
    completed = pelorn_command("-", stdin=stdin)
    assert completed.returncode == 1
    assert completed.stdout == b""
    assert re.fullmatch(line + "\n", completed.stderr.decode()), completed.stderr.decode()


def test_traceback_option(pelorn_command):
    completed = pelorn_command("--traceback", "-", stdin=b'{"headers": {"date": "soon"}}')
    assert completed.returncode == 1
    assert completed.stdout == b""
    lines = completed.stderr.decode().splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert f'  File "{MODULE_FILE}", line 26, in parse_payload' in lines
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


def test_run_from_the_source_tree_says_how_to_run_it():
    """From the checkout's root Python finds the source package first, which
    has no extension: the command says so, and -P gets past it."""

    def run(*flags):
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        return subprocess.run(
            [sys.executable, *flags, "-m", "pelorn", str(SAMPLE)],
            capture_output=True,
            cwd=ROOT,
            env=env,
            timeout=120,
        )

    from_root = run()
    assert from_root.returncode == 2
    assert from_root.stdout == b""
    assert b"is not in " + str(ROOT / "pelorn").encode() in from_root.stderr
    assert b"python -P -m pelorn FILE" in from_root.stderr
    assert decoded(run("-P"))["subject"] == "Quarterly report — draft for Zoë"
