"""The first example of the README and of the package's index page, each run
as written against the installed package."""

import pathlib
import re

import kest_mail
import pytest

import pelorn.mail

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("page", ["README.md", "docs/pypi.md"])
def test_the_first_example_runs_as_written(page, monkeypatch):
    text = (ROOT / page).read_text(encoding="utf-8")
    example = re.search(r"^```python\n(.*?)^```", text, re.DOTALL | re.MULTILINE).group(1)
    monkeypatch.chdir(ROOT)  # the README's reads examples/payload.json, as from the checkout's root
    namespace = {}
    exec(compile(example, page, "exec"), namespace)
    # What the examples' comments say of the results.
    mail = namespace["mail"]
    assert isinstance(mail, namespace.get("TicketMail", pelorn.mail.PelornMail))
    assert "attachments" not in namespace["payload"]
    assert mail.attachments
    assert all(isinstance(attachment, kest_mail.MailAttachment) for attachment in mail.attachments)
