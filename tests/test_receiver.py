"""pelorn.receiver, installed, through Flask's test client: the answers, the
spool's one entry per payload, handle, the limits, /health, the log lines,
and replay (through a send function, and over loopback).

The receiver is the extra pelorn[receiver]: without Flask these tests are
skipped.
"""

import base64
import hashlib
import io
import json
import logging
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

pytest.importorskip("flask", reason="the receiver needs the extra pelorn[receiver]")

from pelorn.mail import PelornMail  # noqa: E402
from pelorn.receiver import create_app, replay  # noqa: E402
from pelorn.receiver._logs import LONGEST_LINE, MOST_LINES, Repeats, Scrubber, format_traceback  # noqa: E402

from versions import not_a_mapping  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = json.loads((ROOT / "examples" / "payload.json").read_text(encoding="utf-8"))
DATE = "Mon, 2 Mar 2026 10:00:00 +0000"
USER, PASSWORD = "hosted-service", "correct horse battery staple"
AUTH = (USER, PASSWORD)
TO = {"headers": {"date": DATE, "to": "a@example.com"}}
SETTINGS = ("PELORN_RECEIVER_USER", "PELORN_RECEIVER_PASSWORD", "PELORN_SPOOL", "PELORN_MAX_BYTES",
            "PELORN_SPOOL_MAX_BYTES", "PELORN_INVALID_DAYS", "PELORN_LOG_INTERVAL")


@pytest.fixture(autouse=True)
def no_settings_of_the_caller(monkeypatch):
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def spool(tmp_path):
    return tmp_path / "spool"


@pytest.fixture
def make_client(spool):
    def make(mail_class=PelornMail, **options):
        options = {"credentials": AUTH, "spool": spool, **options}
        return create_app(mail_class, **options).test_client()
    return make


def key_of(body):
    return hashlib.sha256(body).hexdigest()


def kept(spool):
    """The spool's entries, as {"folder/name": bytes}; no other file may be
    in its folders."""
    found = {}
    for path in sorted(spool.glob("*/*")):
        assert path.suffix == ".json", path
        found[f"{path.parent.name}/{path.name}"] = path.read_bytes()
    return found


def records(caplog):
    return [record for record in caplog.records if record.name == "pelorn.receiver"]


def post(client, body, **options):
    body = body.encode() if isinstance(body, str) else body
    return client.post("/inbound", data=body, content_type="application/json", auth=AUTH, **options)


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
                      + not_a_mapping("str", "kest_mail.MailAttachment.from_display()"),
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
    caplog.set_level(logging.INFO, logger="pelorn.receiver")
    body = body.encode() if isinstance(body, str) else body
    response = post(make_client(mail_class), body)
    assert response.status_code == status
    got = response.get_json()
    # Every answer names the payload's key, the SHA-256 of its body.
    key = key_of(body)
    assert got.pop("key") == key == response.headers["X-Pelorn-Key"]
    if answer is not None:
        assert got == answer
    logged = records(caplog)
    if status == 200:
        assert kept(spool) == {} and logged == []
        return
    # Kept whole before the answer, in the folder of its kind, under the
    # key that the answer and the one log line give.
    assert kept(spool) == {f"{'invalid' if status == 400 else 'retry'}/{key}.json": body}
    assert len(logged) == 1 and key in logged[0].getMessage()
    message = logged[0].getMessage()
    if status == 400:
        assert logged[0].levelname == "WARNING" and "\n" not in message
    else:
        assert logged[0].levelname == "ERROR" and "\nTraceback (most recent call last):\n" in message
    if mail_class is NoSenders:  # get_sender_dict returned: the subscript of its result failed
        assert "raised by" not in message
        assert "the result of get_sender_dict('a@example.com') cannot be subscripted with 'email'" in message


def test_handle_gets_each_mail_with_its_key_and_a_failure_keeps_it(make_client, spool):
    handled, failing = [], [True]

    def handle(mail, key):
        if failing[0]:
            raise ConnectionError("the store is down")
        handled.append((type(mail), mail.subject, key))

    client = make_client(handle=handle)
    bodies = [json.dumps({**SAMPLE, "headers": {**SAMPLE["headers"], "subject": f"mail {n}"}}).encode()
              for n in range(3)]
    # Failing five times: kept once, under its key, for replay.
    for _ in range(5):
        assert [post(client, body).status_code for body in bodies] == [500] * 3
    assert kept(spool) == {f"retry/{key_of(body)}.json": body for body in bodies}
    assert handled == []
    # Handled at last: the entry goes.
    failing[0] = False
    assert [post(client, body).status_code for body in bodies] == [200] * 3
    assert handled == [(PelornMail, f"mail {n}", key_of(body)) for n, body in enumerate(bodies)]
    assert kept(spool) == {}


def test_an_invalid_payload_is_kept_once_apart_and_a_retryable_one_moves_there(make_client, spool):
    body = json.dumps({**TO, "headers": {**TO["headers"], "subject": 7}}).encode()
    key = key_of(body)
    # A bug of the caller's first (500, retryable), then fixed: the payload
    # is found invalid, and its entry moves.
    assert post(make_client(RejectingSenders), body).status_code == 500
    assert list(kept(spool)) == [f"retry/{key}.json"]
    client = make_client()
    for _ in range(5):
        assert post(client, body).status_code == 400
    assert kept(spool) == {f"invalid/{key}.json": body}


@pytest.mark.parametrize(
    "headers",
    [
        pytest.param({}, id="none"),
        pytest.param({"auth": (USER, "wrong horse")}, id="wrong-password"),
        pytest.param({"auth": ("someone", PASSWORD)}, id="wrong-user"),
        pytest.param({"auth": (USER, PASSWORD + "!")}, id="longer-password"),
        pytest.param({"auth": (PASSWORD, "")}, id="password-as-the-user"),
        pytest.param({"headers": {"Authorization": "Basic " + base64.b64encode(PASSWORD.encode()).decode()}},
                     id="password-alone"),
        pytest.param({"headers": {"Authorization": "Bearer " + PASSWORD}}, id="not-basic"),
        pytest.param({"headers": {"Authorization": "Basic " + base64.b64encode(b"\xff:\xfe").decode()}},
                     id="not-utf-8"),
    ],
)
@pytest.mark.parametrize("path, method", [("/inbound", "post"), ("/health", "get")])
def test_without_the_credentials_nothing_is_kept_or_told(make_client, spool, headers, path, method, caplog):
    caplog.set_level(logging.INFO, logger="pelorn.receiver")
    response = getattr(make_client(), method)(path, data=b'{"bad": ', **headers)
    assert response.status_code == 401
    assert response.headers["WWW-Authenticate"].startswith("Basic ")
    assert "key" not in response.get_json() and "retry" not in response.get_data(as_text=True)
    assert kept(spool) == {}
    logged = records(caplog)
    assert len(logged) == 1 and "401" in logged[0].getMessage()
    assert "horse" not in caplog.text and USER not in caplog.text


@pytest.mark.parametrize("missing", ["PELORN_RECEIVER_USER", "PELORN_RECEIVER_PASSWORD", "PELORN_SPOOL"])
def test_it_does_not_start_without_its_settings(tmp_path, monkeypatch, missing):
    environment = {"PELORN_RECEIVER_USER": USER, "PELORN_RECEIVER_PASSWORD": PASSWORD,
                   "PELORN_SPOOL": str(tmp_path / "spool")}
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv(missing)
    with pytest.raises(SystemExit) as caught:
        create_app()
    message = str(caught.value.code)
    assert "\n" not in message and missing in message
    # Everything given in the environment, it starts.
    monkeypatch.setenv(missing, environment[missing])
    assert create_app().name == "pelorn.receiver"


@pytest.mark.parametrize("variable", ["PELORN_MAX_BYTES", "PELORN_SPOOL_MAX_BYTES", "PELORN_INVALID_DAYS",
                                      "PELORN_LOG_INTERVAL"])
@pytest.mark.parametrize("value", ["0", "-5", "lots", "nan"])
def test_a_setting_that_is_no_positive_number_is_refused(tmp_path, monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    with pytest.raises(SystemExit, match=variable):
        create_app(credentials=AUTH, spool=tmp_path)


def test_the_docs_give_the_receiver_s_settings():
    from pelorn.receiver._settings import SETTINGS

    text = (ROOT / "docs" / "receiver.md").read_text(encoding="utf-8")
    rows = [line.split(" | ") for line in text.splitlines() if line.startswith("| `PELORN_")]
    assert [(v.strip("| `"), d, m.rstrip(" |")) for v, d, m in rows] == [
        (s.variable, "required" if s.default is None else f"{s.default:.15g}", s.means) for s in SETTINGS]


def test_the_limit_comes_from_the_environment(make_client, monkeypatch):
    monkeypatch.setenv("PELORN_MAX_BYTES", "10")
    assert post(make_client(), b"{" + b" " * 10 + b"}").status_code == 413


@pytest.mark.parametrize("chunked", [False, True], ids=["with-a-length", "without-a-length"])
def test_a_body_over_the_limit_is_refused(make_client, spool, chunked, caplog):
    caplog.set_level(logging.INFO, logger="pelorn.receiver")
    body = json.dumps(SAMPLE).encode()
    client = make_client(max_bytes=len(body) - 1)
    if chunked:
        # As a server passes a chunked body on: no length, the stream ends itself.
        response = client.post("/inbound", input_stream=io.BytesIO(body), auth=AUTH,
                               headers={"Transfer-Encoding": "chunked"},
                               environ_overrides={"wsgi.input_terminated": True})
    else:
        response = post(client, body)
    assert response.status_code == 413
    assert kept(spool) == {}
    assert len(records(caplog)) == 1
    # At the limit exactly, it is read.
    assert post(make_client(max_bytes=len(body)), body).status_code == 200


class Broken(io.BytesIO):
    """A body whose client goes away before any of it comes."""

    def read(self, size=-1):
        raise ConnectionResetError(104, "Connection reset by peer")

    read1 = readline = read

    def readinto(self, buffer):
        return self.read()


@pytest.mark.parametrize("length", [None, 5_000], ids=["without-a-length", "over-the-limit"])
def test_a_body_that_cannot_be_read_is_a_400_and_nothing_is_kept(make_client, spool, length, caplog):
    caplog.set_level(logging.INFO, logger="pelorn.receiver")
    headers = {"Content-Length": str(length)} if length else {"Transfer-Encoding": "chunked"}
    response = make_client(max_bytes=4_000).post("/inbound", input_stream=Broken(b"{}"), auth=AUTH, headers=headers,
                                                 environ_overrides={"wsgi.input_terminated": length is None})
    assert response.status_code == 400 and response.get_json() == {"error": "the body could not be read"}
    assert kept(spool) == {}
    assert [record.getMessage() for record in records(caplog)] == [
        "inbound request refused, answered 400: the body cannot be read: ConnectionResetError: "
        "[Errno 104] Connection reset by peer"]


def test_a_spool_that_cannot_be_written_is_a_503(make_client, spool, caplog):
    caplog.set_level(logging.INFO, logger="pelorn.receiver")
    client = make_client()
    (spool / "invalid").rmdir()
    (spool / "invalid").write_bytes(b"")  # a file where the folder was
    response = post(client, b"{headers")
    assert response.status_code == 503
    assert response.get_json()["key"] == key_of(b"{headers")
    logged = records(caplog)
    assert len(logged) == 1 and "503" in logged[0].getMessage()
    # What translates is still answered 200.
    assert post(client, json.dumps(SAMPLE)).status_code == 200


def test_past_its_limit_the_spool_keeps_nothing_and_warns_once_a_crossing(make_client, spool, caplog):
    caplog.set_level(logging.INFO, logger="pelorn.receiver")
    retryable = [json.dumps({**TO, "plain": f"{n:03}" + "x" * 96}).encode() for n in range(4)]
    invalid = json.dumps({"headers": {"date": "soon"}}).encode()
    # Two apps on one spool, as two workers: each crossing is told once.
    limit = 2 * len(retryable[0]) + 10
    clients = [make_client(RejectingSenders, spool_max_bytes=limit) for _ in range(2)]
    assert [post(clients[0], body).status_code for body in retryable[:3]] == [500, 500, 503]
    assert post(clients[1], retryable[3]).status_code == 503
    assert post(clients[1], invalid).status_code == 400
    assert post(clients[1], retryable[0]).status_code == 500  # kept already: nothing to add
    assert sorted(kept(spool)) == sorted(f"retry/{key_of(body)}.json" for body in retryable[:2])
    warnings = [r.getMessage() for r in records(caplog) if "limit of" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].startswith("spool: over its limit")
    # Back under (a replay delivered one), and over again: told each time.
    (spool / "retry" / f"{key_of(retryable[0])}.json").unlink()
    time.sleep(1.1)  # past the interval that a reading of the spool's size is used
    assert post(clients[0], retryable[2]).status_code == 500
    assert post(clients[1], retryable[3]).status_code == 503
    warnings = [r.getMessage() for r in records(caplog) if "limit of" in r.getMessage()]
    assert [w.split(" its limit")[0] for w in warnings] == ["spool: over", "spool: back under", "spool: over"]


def test_health_tells_each_folder_and_whether_the_spool_can_be_written(make_client, spool):
    client = make_client(RejectingSenders)
    assert post(client, json.dumps(TO)).status_code == 500
    assert post(client, json.dumps({**TO, "plain": "two"})).status_code == 500
    assert post(client, b"{headers").status_code == 400
    old = time.time() - 3600
    os.utime(spool / "retry" / f"{key_of(json.dumps(TO).encode())}.json", (old, old))
    response = client.get("/health", auth=AUTH)
    assert response.status_code == 200
    health = response.get_json()
    retry_bytes = len(json.dumps(TO)) + len(json.dumps({**TO, "plain": "two"}))
    assert health["retry"]["count"] == 2 and health["retry"]["bytes"] == retry_bytes
    assert 3600 <= health["retry"]["oldest_age_seconds"] < 3700
    assert health["invalid"]["count"] == 1 and health["invalid"]["bytes"] == len(b"{headers")
    assert health["invalid"]["oldest_age_seconds"] < 60
    assert (health["bytes"], health["over_limit"], health["writable"]) == (retry_bytes + 8, False, True)
    # A folder that cannot be written: 503, and why.
    (spool / "invalid" / f"{key_of(b'{headers')}.json").unlink()
    (spool / "invalid").rmdir()
    (spool / "invalid").write_bytes(b"")
    response = client.get("/health", auth=AUTH)
    assert response.status_code == 503
    assert response.get_json()["writable"] is False and "invalid" in response.get_json()["write_error"]


def test_invalid_payloads_expire_after_their_days(make_client, spool):
    client = make_client(RejectingSenders, invalid_days=2)
    bodies = [b"{headers", b"{subject", json.dumps(TO).encode()]
    assert [post(client, body).status_code for body in bodies] == [400, 400, 500]
    three_days_ago = time.time() - 3 * 86400
    for name in (f"invalid/{key_of(bodies[0])}.json", f"retry/{key_of(bodies[2])}.json"):
        os.utime(spool / name, (three_days_ago, three_days_ago))
    make_client(invalid_days=2)  # a receiver that starts removes them, and an hourly sweep does
    assert sorted(kept(spool)) == sorted([f"invalid/{key_of(bodies[1])}.json", f"retry/{key_of(bodies[2])}.json"])


def test_one_fault_repeated_gives_one_line_and_one_traceback(make_client, spool, caplog):
    caplog.set_level(logging.INFO, logger="pelorn.receiver")
    # A message of 1 MB, with escape codes and line breaks in it.
    message = "\x1b[2J\x1b]0;owned\x07 " + "the store at " + "x" * 1_000_000 + "\nis down\r"

    def handle(mail, key):
        raise ConnectionError(message)

    client = make_client(handle=handle)
    bodies = [json.dumps({**SAMPLE, "plain": f"mail {n}"}).encode() for n in range(100)]
    assert {post(client, body).status_code for body in bodies} == {500}
    assert len(kept(spool)) == 100
    logged = [record.getMessage() for record in records(caplog)]
    assert len(logged) <= 5
    assert sum("Traceback (most recent call last):" in line for line in logged) == 1
    lines = [line for record in logged for line in record.split("\n")]
    assert max(map(len, lines)) <= LONGEST_LINE + 3
    assert not any(ch in line for line in lines for ch in "\x1b\x07\r")
    # Another fault has its own line and traceback.
    assert post(make_client(StrictSenders), json.dumps(TO)).status_code == 500
    assert "Traceback (most recent call last):" in records(caplog)[-1].getMessage()


def test_a_fault_s_line_comes_again_after_the_interval():
    now = [0.0]
    repeats = Repeats(interval=60.0, clock=lambda: now[0])
    fault = ("ConnectionError", "store.py", 7)
    assert repeats.admit(fault) == (True, True, 0)  # the first, with its traceback
    for now[0] in (1.0, 30.0, 59.0):
        assert repeats.admit(fault) == (False, False, 0)
    now[0] = 60.0
    assert repeats.admit(fault) == (True, False, 3)  # one line an interval, with the count
    now[0] = 100.0
    assert repeats.admit(fault) == (False, False, 0)
    now[0] = 200.0  # quiet for an interval: a new run, its traceback again
    assert repeats.admit(fault) == (True, True, 1)
    assert repeats.admit(("ValueError", "other.py", 1)) == (True, True, 0)


def test_tracebacks_and_lines_are_bounded_and_scrubbed():
    def deep(n):
        if n == 0:
            raise ValueError("\x1b[31m" + "y" * 100_000)
        deep(n - 1)

    try:
        deep(500)
    except ValueError as error:
        text = format_traceback(error)
    lines = text.split("\n")
    assert len(lines) <= MOST_LINES and max(map(len, lines)) <= LONGEST_LINE + 3
    assert lines[-1].startswith("ValueError: \\x1b[31myyy") and "\x1b" not in text
    scrubber = Scrubber(secrets=[PASSWORD])
    scrubbed = scrubber.scrub(f"header 'Authorization: Basic dXNlcjpwYXNz' from http://u:{PASSWORD}@host/ "
                              f"said {PASSWORD}\x07\n" + "z\n" * 1000)
    assert "dXNlcjpwYXNz" not in scrubbed and PASSWORD not in scrubbed and "\x07" not in scrubbed
    assert len(scrubbed.split("\n")) == MOST_LINES


def failing_entries(make_client, spool):
    """Three retryable entries, and one invalid one."""
    client = make_client(RejectingSenders)
    bodies = [json.dumps({**TO, "plain": f"mail {n}"}).encode() for n in range(3)]
    for body in bodies:
        assert post(client, body).status_code == 500
    assert post(client, b"{headers").status_code == 400
    return bodies


def test_replay_posts_each_retryable_payload_once(make_client, spool):
    bodies = failing_entries(make_client, spool)
    answers = {key_of(bodies[0]): 200, key_of(bodies[1]): 400, key_of(bodies[2]): 500}
    sent = []

    def send(body, headers):
        sent.append(body)
        assert headers["Content-Type"] == "application/json"
        return answers[key_of(body)]

    lines = []
    done = replay(spool, send=send, report=lines.append)
    assert sorted(sent) == sorted(bodies)  # the invalid one is not posted
    assert (done.delivered, done.invalid, done.kept, done.skipped, done.left) == (1, 1, 1, 0, 1)
    assert len(lines) == 3
    assert sorted(kept(spool)) == sorted([f"retry/{key_of(bodies[2])}.json", f"invalid/{key_of(bodies[1])}.json",
                                          f"invalid/{key_of(b'{headers')}.json"])
    # Once the receiver answers 200: delivered once, and nothing is left.
    answers[key_of(bodies[2])] = 200
    sent.clear()
    assert replay(spool, send=send).left == 0
    assert sent == [bodies[2]]
    assert replay(spool, send=send).delivered == 0 and sent == [bodies[2]]


def test_replay_runs_that_overlap_share_the_work(make_client, spool):
    bodies = [json.dumps({**TO, "plain": f"mail {n}"}).encode() for n in range(20)]
    client = make_client(RejectingSenders)
    for body in bodies:
        assert post(client, body).status_code == 500
    sent = []
    lock = threading.Lock()

    def send(body, headers):
        with lock:
            sent.append(key_of(body))
        time.sleep(0.01)
        return 200

    runs = [threading.Thread(target=lambda: results.append(replay(spool, send=send))) for _ in range(3)]
    results = []
    for run in runs:
        run.start()
    for run in runs:
        run.join(60)
    assert sorted(sent) == sorted(map(key_of, bodies))  # each once, whichever run took it
    assert sum(done.delivered for done in results) == 20
    assert sum(done.skipped for done in results) == 40
    assert kept(spool) == {}


def test_replay_stops_when_the_receiver_cannot_be_reached(make_client, spool):
    bodies = failing_entries(make_client, spool)

    def send(body, headers):
        raise ConnectionRefusedError(111, "Connection refused")

    done = replay(spool, send=send)
    assert done.stopped == "ConnectionRefusedError: [Errno 111] Connection refused"
    assert done.left == 3 and len(kept(spool)) == 4
    with pytest.raises(FileNotFoundError):
        replay(spool / "retry", send=send)
    del bodies


def replay_command(app, spool, credentials=AUTH):
    """python -m pelorn.receiver replay against `app` served on loopback, for this call only."""
    from werkzeug.serving import make_server

    server = make_server("127.0.0.1", 0, app, threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        env = {**os.environ, "PELORN_RECEIVER_USER": credentials[0], "PELORN_RECEIVER_PASSWORD": credentials[1]}
        return subprocess.run(
            [sys.executable, "-m", "pelorn.receiver", "replay", spool, f"http://127.0.0.1:{server.port}/inbound"],
            capture_output=True, text=True, env=env, timeout=120)
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=30)


def test_the_replay_command_against_the_receiver(make_client, spool):
    failing_entries(make_client, spool)
    before = kept(spool)
    # Wrong credentials: everything stays.
    completed = replay_command(create_app(credentials=AUTH, spool=spool), spool, credentials=(USER, "wrong"))
    assert completed.returncode == 1, completed.stderr
    assert completed.stdout.count(": 401, kept") == 3
    # Still failing: everything stays, and no second copy is made.
    completed = replay_command(create_app(RejectingSenders, credentials=AUTH, spool=spool), spool)
    assert completed.returncode == 1, completed.stderr
    assert kept(spool) == before
    # Fixed: each is answered 200 and removed; the invalid one stays, unposted.
    completed = replay_command(create_app(credentials=AUTH, spool=spool), spool)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.count(": 200, removed") == 3
    assert list(kept(spool)) == [f"invalid/{key_of(b'{headers')}.json"]
    assert completed.stdout.splitlines()[-1].startswith("replay: 3 delivered, 0 invalid, 0 kept, 0 skipped; 0 left")


@pytest.mark.parametrize("arguments, message", [
    (["replay"], "usage:"),
    (["replay", "nowhere", "http://127.0.0.1:9/inbound"], "no receiver's spool"),
])
def test_the_replay_command_refuses_a_wrong_call(arguments, message):
    env = {**os.environ, "PELORN_RECEIVER_USER": USER, "PELORN_RECEIVER_PASSWORD": PASSWORD}
    completed = subprocess.run([sys.executable, "-m", "pelorn.receiver", *arguments],
                               capture_output=True, text=True, env=env, timeout=120)
    assert completed.returncode == 2 and message in completed.stderr


def test_the_example_handles_each_mail_once_by_its_key(tmp_path, monkeypatch):
    """examples/receiver.py, imported as `python -m pelorn.receiver --handle
    examples.receiver:store` imports it from the root of the checkout."""
    monkeypatch.setenv("PELORN_MAILBOX", str(tmp_path / "mailbox"))
    monkeypatch.syspath_prepend(str(ROOT))
    from examples.receiver import store

    client = create_app(handle=store, credentials=AUTH, spool=tmp_path / "spool").test_client()
    body = json.dumps(SAMPLE).encode()
    for _ in range(2):  # at least once: a second delivery replaces the first
        assert post(client, body).status_code == 200
    stored = json.loads((tmp_path / "mailbox" / f"{key_of(body)}.json").read_text(encoding="utf-8"))
    assert stored["subject"] == SAMPLE["headers"]["subject"]
    assert os.listdir(tmp_path / "mailbox") == [f"{key_of(body)}.json"]
