"""The Python listing that the wheel ships, against what the module does.

The module performs the statements of pelorn/_source/mail.py, and its
traceback entries name that installed file by its absolute path, at the line
of the failing step: these tests check that the line numbers of the C++
(mail/lines.hpp) and the listings at the top of its sources agree with the
file, and that tracebacks show the file's text.
"""

import importlib.util
import linecache
import pathlib
import re
import traceback

import pytest

import pelorn
import pelorn.mail
from pelorn.mail import PelornMail

ROOT = pathlib.Path(__file__).resolve().parent.parent
LISTING = pathlib.Path(pelorn.mail.__file__).resolve().parent / "_source" / "mail.py"
LINES = ROOT / "mail" / "lines.hpp"
CONSTANT = re.compile(r"^constexpr int (?P<name>\w+) = (?P<line>\d+);\s*// (?P<text>.+)$", re.M)
LISTED = re.compile(r"^//\s*(?P<line>\d+)(?:  (?P<text>.*))?$", re.M)


def listing_line(number):
    return LISTING.read_text(encoding="utf-8").splitlines()[number - 1]


def test_the_wheel_ships_the_listing_of_the_source_tree():
    assert LISTING.read_text(encoding="utf-8") == (ROOT / "src" / "pelorn" / "_source" / "mail.py").read_text(encoding="utf-8")
    # The listing is never what `import pelorn.mail` finds.
    assert importlib.util.find_spec("pelorn.mail").origin == pelorn.mail.__file__
    assert not pelorn.mail.__file__.endswith(".py")


def test_every_line_constant_names_its_statement():
    constants = list(CONSTANT.finditer(LINES.read_text(encoding="utf-8")))
    assert len({match["name"] for match in constants}) == len(constants) > 20
    for match in constants:
        line = listing_line(int(match["line"])).strip()
        assert line.startswith(match["text"]), (match["name"], match["line"], line)


@pytest.mark.parametrize("source", ["translation.cpp", "module.cpp", "class_statement.cpp"])
def test_the_listing_atop_each_source_is_the_file_s(source):
    head = (ROOT / "mail" / source).read_text(encoding="utf-8").split("#include", 1)[0]
    listed = list(LISTED.finditer(head))
    assert listed, f"{source} opens with no listing"
    for match in listed:
        shown = (match["text"] or "").rstrip()
        if shown.endswith("..."):  # a definition shown without its body
            assert listing_line(int(match["line"])).startswith(shown[:-3].rstrip())
        else:
            assert listing_line(int(match["line"])).rstrip() == shown, (source, match["line"])


def test_a_traceback_shows_the_failing_line():
    payload = {"headers": {"date": "soon"}}
    with pytest.raises(ValueError) as caught:
        PelornMail.parse_payload(payload)
    entries = [entry for entry in traceback.extract_tb(caught.value.__traceback__)
               if entry.name == "parse_payload"]
    assert [(entry.filename, entry.lineno) for entry in entries] == [(str(LISTING), 26)]
    assert entries[0].line == listing_line(26).strip()
    formatted = "".join(traceback.format_exception(caught.value))
    assert f'File "{LISTING}", line 26, in parse_payload\n    "mail_date": _as_utc(' in formatted
    assert linecache.getline(str(LISTING), 11).strip().startswith("parsed = _call_with_mapping(")
