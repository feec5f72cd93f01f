"""docs/api.md names every public name of the package, each in the section
of its module, so that the reference cannot fall behind the code."""

import dataclasses
import pathlib
import re

import pytest

import pelorn
import pelorn.display
import pelorn.mail
import pelorn.receiver
from pelorn.__main__ import parser

API = pathlib.Path(__file__).resolve().parent.parent / "docs" / "api.md"


def sections():
    """The page's text under each second-level heading, by the heading."""
    found = {}
    for part in re.split(r"^## ", API.read_text(encoding="utf-8"), flags=re.MULTILINE)[1:]:
        heading, _, body = part.partition("\n")
        found[heading.strip()] = body
    return found


def public(names):
    return sorted(name for name in names if not name.startswith("_"))


def fields(*classes):
    return [field.name for cls in classes for field in dataclasses.fields(cls)]


@pytest.mark.parametrize(
    "heading, names",
    [
        pytest.param("`pelorn`", [*pelorn.__all__, *fields(pelorn.Failure, pelorn.Step)], id="pelorn"),
        # The extension module has no __all__: its public names are those its statements bind.
        pytest.param("`pelorn.mail`", public(dir(pelorn.mail)) + public(vars(pelorn.mail.PelornMail)),
                     id="pelorn.mail"),
        pytest.param("`pelorn.display`", pelorn.display.__all__, id="pelorn.display"),
        pytest.param("`python -m pelorn`",
                     [option for action in parser()._actions for option in action.option_strings],
                     id="command"),
        pytest.param("`pelorn.receiver`", [*pelorn.receiver.__all__, *fields(pelorn.receiver.Replayed)],
                     id="pelorn.receiver"),
    ],
)
def test_the_api_page_names_every_public_name(heading, names):
    text = sections()[heading]
    missing = [name for name in names if not re.search(rf"`(?:[\w.]+\.)?{re.escape(name)}(?![\w-])", text)]
    assert not missing, f"docs/api.md, section {heading}, does not name {missing}"
