"""An exception that the module raises takes as its context the exception
being handled, as a raise in Python does: whether the module forms the
exception itself, a global name is missing, or an operation it calls raised it.
"""


import pytest

from fakes import DROP, Entry, KeysRaisesSubclass, NoKeys, payload, rebind, replacement
from tracebacks import raised_by
from versions import KWARGS_VALUE_ERRORS

# Each row: the class method, its argument (made anew while the other
# exception is handled), the names of the module to rebind (DROP: removed),
# and the exception that the call raises.
CASES = [
    pytest.param("parse_attachment", lambda: [("filename", "a")], {}, TypeError,
                 id="attachment-not-a-mapping"),
    # Where KWARGS_VALUE_ERRORS holds, what keys() raises propagates, as the interpreter's ** lets it.
    pytest.param("parse_attachment", KeysRaisesSubclass, {},
                 NoKeys if KWARGS_VALUE_ERRORS else TypeError,
                 id="attachment-keys-AttributeError"),
    pytest.param("parse_attachment", lambda: Entry({"a": 1}, keys=["a", "a"]), {}, TypeError,
                 id="attachment-repeated-key"),
    pytest.param("parse_attachment",
                 lambda: {"filename": "report.pdf", "size": 3, "url": "https://files.example/1"},
                 {"MailAttachment": replacement(5)}, TypeError, id="attachment-not-callable"),
    pytest.param("parse_attachment", dict, {"MailAttachment": DROP}, NameError,
                 id="attachment-name-error"),
    pytest.param("parse_payload", lambda: {"attachments": []}, {}, KeyError,
                 id="payload-16-no-headers"),
    pytest.param("parse_payload", lambda: {"headers": None}, {}, AttributeError,
                 id="payload-19-header-None"),
    pytest.param("parse_payload", lambda: payload({"to": None}, attachments=[]), {},
                 AttributeError, id="payload-23-to-None"),
    pytest.param("parse_payload", lambda: {"headers": {}, "attachments": []}, {}, KeyError,
                 id="payload-26-no-date"),
    pytest.param("parse_payload", lambda: payload(attachments=None), {}, TypeError,
                 id="payload-27-not-iterable"),
    pytest.param("parse_payload", lambda: payload(attachments=[], extra=b"x"), {}, TypeError,
                 id="payload-28-bytes"),
    pytest.param("parse_payload", lambda: payload(attachments=[]), {"json": DROP}, NameError,
                 id="payload-name-error"),
]


@pytest.mark.parametrize("method, make, names, expected", CASES)
def test_context_is_the_exception_being_handled(mail, PelornMail, monkeypatch, method, make,
                                                names, expected):
    rebind(monkeypatch, mail, names)
    handled = ValueError("being handled")
    try:
        raise handled
    except ValueError:
        error = raised_by(lambda: getattr(PelornMail, method)(make()))
    assert type(error) is expected
    assert error.__context__ is handled
