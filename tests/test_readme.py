"""The README's first example, run as written against the installed package."""

import pathlib
import re

import kest_mail

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_readme_example_runs_as_written(monkeypatch):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    example = re.search(r"^```python\n(.*?)^```", readme, re.DOTALL | re.MULTILINE).group(1)
    monkeypatch.chdir(ROOT)  # the example reads examples/payload.json, as from the checkout's root
    namespace = {}
    exec(compile(example, "README.md", "exec"), namespace)
    # What its comments say of the results.
    mail = namespace["mail"]
    assert isinstance(mail, namespace["TicketMail"])
    assert "attachments" not in namespace["payload"]
    assert mail.attachments and all(isinstance(attachment, kest_mail.MailAttachment) for attachment in mail.attachments)
