"""examples/receiver.py, the Flask receiver, through Flask's test client.

Flask is an optional example, not a dependency of the package: without it
these tests are skipped.
"""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("flask", reason="the receiver example needs Flask")

from pelorn.mail import PelornMail  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = json.loads((ROOT / "examples" / "payload.json").read_text(encoding="utf-8"))
DATE = "Mon, 2 Mar 2026 10:00:00 +0000"


@pytest.fixture(scope="module")
def receiver():
    # Registered before it runs: Flask finds an app's folder through its module.
    spec = importlib.util.spec_from_file_location("receiver", ROOT / "examples" / "receiver.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules["receiver"] = module
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules["receiver"]


class RejectingSenders(PelornMail):
    @classmethod
    def get_sender_dict(cls, address):
        raise LookupError(f"the directory is down, {address} unknown")


class NotTranslating(PelornMail):
    @classmethod
    def parse_payload(cls, payload):
        raise RuntimeError("never reaches the module")


@pytest.mark.parametrize(
    "mail_class, body, status, answer",
    [
        pytest.param(
            PelornMail, json.dumps(SAMPLE), 200,
            {"subject": SAMPLE["headers"]["subject"], "from": SAMPLE["headers"]["from"],
             "recipients": 4, "attachments": 2},
            id="translated",
        ),
        pytest.param(
            PelornMail, b"{headers", 400,
            {"error": "the body is not JSON: Expecting property name enclosed in double quotes: "
                      "line 1 column 2 (char 1)"},
            id="not-json",
        ),
        pytest.param(
            PelornMail, json.dumps({"headers": {"date": "soon"}}), 400,
            {"error": 'line 26, the Date header as a timestamp, headers["date"]: '
                      'ValueError: Invalid date value or format "soon"',
             "line": 26, "field": 'headers["date"]'},
            id="bad-date",
        ),
        pytest.param(
            PelornMail, json.dumps({"headers": {"date": DATE}, "attachments": [{"filename": "a", "url": "u"}, "b"]}),
            400,
            {"error": "line 27, converting the attachment entries, attachments[1]: TypeError: "
                      + ("Value after ** must be a mapping, not str" if sys.version_info >= (3, 15)
                         else "kest_mail.MailAttachment.from_display() argument after ** must be a mapping, not str"),
             "line": 27, "field": "attachments[1]"},
            id="entry-not-a-mapping",
        ),
        pytest.param(
            PelornMail, json.dumps({"headers": {"date": DATE}, "attachments": [{"filename": "a"}]}), 400,
            {"error": "line 27, converting the attachment entries, attachments[0], raised by from_display: "
                      "ValueError: an attachment needs exactly one of content and url",
             "line": 27, "field": "attachments[0]"},
            id="from-display-rejects",
        ),
        pytest.param(
            PelornMail, json.dumps({"headers": {"date": DATE}, "attachments": [{"filename": "a", "content": "@@"}]}),
            400, None, id="not-base64",
        ),
        pytest.param(
            PelornMail, json.dumps({"headers": {"date": DATE, "subject": 7}}), 400,
            {"error": "line 36, validating the mail, raised by validate: ValueError: subject: expected str, got int",
             "line": 36, "field": None},
            id="validate-rejects",
        ),
        pytest.param(PelornMail, b"[" * 100_000 + b"]" * 100_000, 400, None, id="nested-too-deep"),
        pytest.param(
            RejectingSenders, json.dumps({"headers": {"date": DATE, "to": "a@example.com"}}), 500,
            {"error": "the mail could not be processed"},
            id="callee-fails",
        ),
    ],
)
def test_inbound(receiver, mail_class, body, status, answer, caplog):
    client = receiver.create_app(mail_class).test_client()
    response = client.post("/inbound", data=body, content_type="application/json")
    assert response.status_code == status
    if answer is not None:
        assert response.get_json() == answer
    # One line at WARNING for a payload that can never translate; one
    # record with its traceback for a 500.
    records = [record for record in caplog.records if record.name == "receiver"]
    if status == 200:
        assert records == []
    elif status == 400:
        assert [(record.levelname, record.exc_info) for record in records] == [("WARNING", None)]
        assert "\n" not in records[0].getMessage()
    else:
        assert [record.levelname for record in records] == ["ERROR"]
        assert records[0].exc_info is not None


def test_a_failure_outside_the_module_is_the_server_s(receiver):
    """Not explained, so not the payload's: Flask's own 500."""
    client = receiver.create_app(NotTranslating).test_client()
    response = client.post("/inbound", data=json.dumps(SAMPLE), content_type="application/json")
    assert response.status_code == 500
    assert response.get_json() is None


def test_the_receiver_imports_from_the_checkout_s_root():
    """As gunicorn imports examples.receiver:app from the root."""
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    completed = subprocess.run([sys.executable, "-c", "import examples.receiver as r; print(r.app.name)"],
                               capture_output=True, cwd=ROOT, env=env, timeout=120)
    assert completed.returncode == 0, completed.stderr.decode()
    assert completed.stdout == b"examples.receiver\n"
