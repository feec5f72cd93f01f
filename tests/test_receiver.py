"""examples/receiver.py, the Flask receiver, through Flask's test client, and
examples/replay.py against it on loopback.

Flask is an optional example, not a dependency of the package: without it
these tests are skipped.
"""

import base64
import importlib.util
import io
import json
import logging
import os
import pathlib
import subprocess
import sys
import threading

import pytest

pytest.importorskip("flask", reason="the receiver example needs Flask")

from pelorn.mail import PelornMail  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = json.loads((ROOT / "examples" / "payload.json").read_text(encoding="utf-8"))
DATE = "Mon, 2 Mar 2026 10:00:00 +0000"
USER, PASSWORD = "hosted-service", "correct horse battery staple"
AUTH = (USER, PASSWORD)


def load(name):
    # Registered before it runs: Flask finds an app's folder through its module.
    spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def receiver():
    try:
        yield load("receiver")
    finally:
        del sys.modules["receiver"]


@pytest.fixture
def spool(tmp_path):
    return tmp_path / "spool"


@pytest.fixture
def make_client(receiver, spool):
    def make(mail_class=PelornMail, **options):
        options = {"credentials": AUTH, "spool": spool, **options}
        return receiver.create_app(mail_class, **options).test_client()
    return make


def kept(spool):
    """The spool's files by name, with their bytes."""
    return {path.name: path.read_bytes() for path in spool.iterdir()} if spool.exists() else {}


def records(caplog):
    return [record for record in caplog.records if record.name == "receiver"]


class RejectingSenders(PelornMail):
    @classmethod
    def get_sender_dict(cls, address):
        raise LookupError(f"the directory is down, {address} unknown")


class StrictSenders(PelornMail):
    """A bug of the caller's own: a keyword that the base does not take."""

    @classmethod
    def get_sender_dict(cls, address):
        return super().get_sender_dict(address, strict=True)


class NoSenders(PelornMail):
    @classmethod
    def get_sender_dict(cls, address):
        return None


class NotTranslating(PelornMail):
    @classmethod
    def parse_payload(cls, payload):
        raise RuntimeError("never reaches the module")


TO = {"headers": {"date": DATE, "to": "a@example.com"}}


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
        pytest.param(RejectingSenders, json.dumps(TO), 500, {"error": "the mail could not be processed"},
                     id="callee-fails"),
        pytest.param(StrictSenders, json.dumps(TO), 500, {"error": "the mail could not be processed"},
                     id="override-s-own-type-error"),
        pytest.param(NoSenders, json.dumps(TO), 500, {"error": "the mail could not be processed"},
                     id="override-gives-none"),
        pytest.param(NotTranslating, json.dumps(SAMPLE), 500, {"error": "the mail could not be processed"},
                     id="not-the-translation-s"),
    ],
)
def test_inbound(make_client, spool, mail_class, body, status, answer, caplog):
    caplog.set_level(logging.WARNING, logger="receiver")
    body = body.encode() if isinstance(body, str) else body
    response = make_client(mail_class).post("/inbound", data=body, content_type="application/json", auth=AUTH)
    assert response.status_code == status
    got = response.get_json()
    logged = records(caplog)
    if status == 200:
        assert got == answer
        assert kept(spool) == {} and logged == []
        return
    # Kept whole before the answer, under the ID that the answer and the
    # one log line give.
    mail_id = got.pop("id")
    if answer is not None:
        assert got == answer
    assert kept(spool) == {f"{mail_id}.json": body}
    assert len(logged) == 1 and mail_id in logged[0].getMessage()
    assert "\n" not in logged[0].getMessage()
    if status == 400:
        assert (logged[0].levelname, logged[0].exc_info) == ("WARNING", None)
    else:
        assert logged[0].levelname == "ERROR" and logged[0].exc_info is not None
        assert "raised by get_sender_dict" not in logged[0].getMessage() or mail_class is not NoSenders


@pytest.mark.parametrize(
    "headers",
    [
        pytest.param({}, id="none"),
        pytest.param({"auth": (USER, "wrong horse")}, id="wrong-password"),
        pytest.param({"auth": ("someone", PASSWORD)}, id="wrong-user"),
        pytest.param({"auth": (USER, PASSWORD + "!")}, id="longer-password"),
        pytest.param({"headers": {"Authorization": "Bearer " + PASSWORD}}, id="not-basic"),
        pytest.param({"headers": {"Authorization": "Basic " + base64.b64encode(b"\xff:\xfe").decode()}},
                     id="not-utf-8"),
    ],
)
def test_without_the_credentials_nothing_is_kept(make_client, spool, headers, caplog):
    caplog.set_level(logging.WARNING, logger="receiver")
    response = make_client().post("/inbound", data=b'{"bad": ', content_type="application/json", **headers)
    assert response.status_code == 401
    assert response.headers["WWW-Authenticate"].startswith("Basic ")
    assert kept(spool) == {}
    logged = records(caplog)
    assert len(logged) == 1 and "401" in logged[0].getMessage()
    assert "horse" not in caplog.text and PASSWORD not in caplog.text


@pytest.mark.parametrize("missing", ["PELORN_RECEIVER_USER", "PELORN_RECEIVER_PASSWORD", "PELORN_SPOOL"])
def test_it_does_not_start_without_its_configuration(receiver, tmp_path, monkeypatch, missing):
    environment = {"PELORN_RECEIVER_USER": USER, "PELORN_RECEIVER_PASSWORD": PASSWORD,
                   "PELORN_SPOOL": str(tmp_path / "spool")}
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv(missing)
    with pytest.raises(SystemExit) as caught:
        receiver.create_app()
    message = str(caught.value.code)
    assert "\n" not in message and missing in message
    # Everything given in the environment, it starts.
    monkeypatch.setenv(missing, environment[missing])
    assert receiver.create_app().name == "receiver"


@pytest.mark.parametrize("value", ["0", "-5", "lots"])
def test_a_limit_that_is_no_number_of_bytes_is_refused(receiver, tmp_path, monkeypatch, value):
    monkeypatch.setenv("PELORN_MAX_BYTES", value)
    with pytest.raises(SystemExit, match="PELORN_MAX_BYTES"):
        receiver.create_app(credentials=AUTH, spool=tmp_path)


def test_the_limit_comes_from_the_environment(make_client, spool, monkeypatch):
    monkeypatch.setenv("PELORN_MAX_BYTES", "10")
    response = make_client().post("/inbound", data=b"{" + b" " * 10 + b"}", auth=AUTH)
    assert response.status_code == 413


@pytest.mark.parametrize("chunked", [False, True], ids=["with-a-length", "without-a-length"])
def test_a_body_over_the_limit_is_refused_unread(make_client, spool, chunked, caplog):
    caplog.set_level(logging.WARNING, logger="receiver")
    body = json.dumps(SAMPLE).encode()
    client = make_client(max_bytes=len(body) - 1)
    if chunked:
        # As a server passes a chunked body on: no length, the stream ends itself.
        response = client.post("/inbound", input_stream=io.BytesIO(body), auth=AUTH,
                               headers={"Transfer-Encoding": "chunked"},
                               environ_overrides={"wsgi.input_terminated": True})
    else:
        response = client.post("/inbound", data=body, auth=AUTH)
    assert response.status_code == 413
    assert kept(spool) == {}
    assert len(records(caplog)) == 1
    # At the limit exactly, it is read.
    assert make_client(max_bytes=len(body)).post("/inbound", data=body, auth=AUTH).status_code == 200


def test_a_spool_that_cannot_be_written_is_a_503(make_client, spool, caplog):
    caplog.set_level(logging.WARNING, logger="receiver")
    client = make_client()
    spool.rmdir()
    spool.write_bytes(b"")  # a file where the directory was
    response = client.post("/inbound", data=b"{headers", auth=AUTH)
    assert response.status_code == 503
    assert "id" not in response.get_json()
    logged = records(caplog)
    assert len(logged) == 1 and "503" in logged[0].getMessage()


def test_identical_faults_log_one_traceback(make_client, spool, caplog):
    caplog.set_level(logging.WARNING, logger="receiver")
    client = make_client(RejectingSenders)
    ids = {client.post("/inbound", data=json.dumps(TO), auth=AUTH).get_json()["id"] for _ in range(100)}
    logged = records(caplog)
    assert len(logged) == 100 and len(ids) == 100
    assert [record.exc_info is not None for record in logged] == [True] + [False] * 99
    assert ids == {name.removesuffix(".json") for name in kept(spool)}
    # Another fault has its own traceback.
    client_other = make_client(StrictSenders)
    client_other.post("/inbound", data=json.dumps(TO), auth=AUTH)
    assert records(caplog)[-1].exc_info is not None


def test_a_fault_s_traceback_comes_again_after_the_interval(receiver):
    now = [0.0]
    tracebacks = receiver.Tracebacks(interval=60.0, clock=lambda: now[0])
    errors = [raised_at_one_place(LookupError("down")) for _ in range(4)]
    assert tracebacks.admit(errors[0]) == (True, 0)
    assert tracebacks.admit(errors[1]) == (False, 1)
    now[0] = 59.0
    assert tracebacks.admit(errors[2]) == (False, 2)
    now[0] = 60.0
    assert tracebacks.admit(errors[3]) == (True, 2)  # with the count of those without one
    assert tracebacks.admit(raised_at_one_place(ValueError("other"))) == (True, 0)


def raised_at_one_place(error):
    try:
        raise error
    except Exception as caught:
        return caught


def test_replay_posts_the_spool_again_and_removes_what_passes(make_client, receiver, spool, tmp_path):
    failing = make_client(RejectingSenders)
    bodies = [json.dumps({**TO, "plain": f"mail {n}"}).encode() for n in range(3)]
    for body in bodies:
        assert failing.post("/inbound", data=body, auth=AUTH).status_code == 500
    before = kept(spool)
    assert sorted(before.values()) == sorted(bodies)
    # Still failing: every payload stays, and no second copy is made.
    completed = replay_against(receiver.create_app(RejectingSenders, credentials=AUTH, spool=spool), spool)
    assert completed.returncode == 1, completed.stderr
    assert kept(spool) == before
    # Fixed: each is answered 200 and removed.
    completed = replay_against(receiver.create_app(PelornMail, credentials=AUTH, spool=spool), spool)
    assert completed.returncode == 0, completed.stderr
    assert kept(spool) == {}
    assert completed.stdout.count(": 200, removed") == 3


def replay_against(app, spool, credentials=AUTH):
    """examples/replay.py run against `app` served on loopback, for this call only."""
    from werkzeug.serving import make_server

    server = make_server("127.0.0.1", 0, app, threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        env = {**os.environ, "PELORN_RECEIVER_USER": credentials[0], "PELORN_RECEIVER_PASSWORD": credentials[1]}
        return subprocess.run(
            [sys.executable, ROOT / "examples" / "replay.py", spool, f"http://127.0.0.1:{server.port}/inbound"],
            capture_output=True, text=True, env=env, timeout=120)
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=30)


def test_replay_with_wrong_credentials_keeps_everything(make_client, receiver, spool):
    make_client(RejectingSenders).post("/inbound", data=json.dumps(TO), auth=AUTH)
    before = kept(spool)
    completed = replay_against(receiver.create_app(PelornMail, credentials=AUTH, spool=spool), spool,
                               credentials=(USER, "wrong"))
    assert completed.returncode == 1
    assert ": 401, kept" in completed.stdout
    assert kept(spool) == before


def test_the_receiver_imports_from_the_checkout_s_root(tmp_path):
    """As gunicorn imports examples.receiver:app from the root."""
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env.update(PELORN_RECEIVER_USER=USER, PELORN_RECEIVER_PASSWORD=PASSWORD, PELORN_SPOOL=str(tmp_path))
    completed = subprocess.run([sys.executable, "-c", "import examples.receiver as r; print(r.app.name)"],
                               capture_output=True, cwd=ROOT, env=env, timeout=120)
    assert completed.returncode == 0, completed.stderr.decode()
    assert completed.stdout == b"examples.receiver\n"
