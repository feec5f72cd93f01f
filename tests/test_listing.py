"""The Python listing that the wheel ships, against what the module does.

The module performs the statements of pelorn/_source/mail.py, and its
traceback entries name that installed file by its absolute path, at the line
of the failing step. The lines come from one table, pelorn/_steps.py, from
which the build makes the C++ constants, checking each against the file:
these tests check that check, and that tracebacks show the file's text.
"""

import importlib.util
import linecache
import pathlib
import re
import subprocess
import sys
import traceback

import pytest

import pelorn
import pelorn._steps
import pelorn.mail
from pelorn._steps import LINES, STEPS, Step
from pelorn.mail import PelornMail

ROOT = pathlib.Path(__file__).resolve().parent.parent
LISTING = pathlib.Path(pelorn.mail.__file__).resolve().parent / "_source" / "mail.py"
GENERATOR = ROOT / "scripts" / "line_constants.py"
TABLE = ROOT / "src" / "pelorn" / "_steps.py"


def listing_line(number):
    return LISTING.read_text(encoding="utf-8").splitlines()[number - 1]


def test_the_wheel_ships_the_listing_of_the_source_tree():
    assert LISTING.read_text(encoding="utf-8") == (ROOT / "src" / "pelorn" / "_source" / "mail.py").read_text(encoding="utf-8")
    # The listing is never what `import pelorn.mail` finds.
    assert importlib.util.find_spec("pelorn.mail").origin == pelorn.mail.__file__
    assert not pelorn.mail.__file__.endswith(".py")
    # Nor is the table of its lines other than the source tree's.
    assert pathlib.Path(pelorn._steps.__file__).read_text(encoding="utf-8") == TABLE.read_text(encoding="utf-8")


def generate(tmp_path, listing_text):
    listing = tmp_path / "mail.py"
    listing.write_text(listing_text, encoding="utf-8")
    output = tmp_path / "lines.hpp"
    completed = subprocess.run([sys.executable, str(GENERATOR), str(TABLE), str(listing), str(output)],
                               capture_output=True, text=True)
    return completed, output


def test_the_constants_are_the_table_s(tmp_path):
    completed, output = generate(tmp_path, LISTING.read_text(encoding="utf-8"))
    assert completed.returncode == 0, completed.stderr
    constants = dict(re.findall(r"^constexpr int (\w+) = (\d+);", output.read_text(encoding="utf-8"), re.M))
    assert constants.pop("last") == str(max(line.line for line in LINES.values()))
    assert constants == {name: str(line.line) for name, line in LINES.items()}


@pytest.mark.parametrize("change", ["a blank line above the class", "the date read by get"])
def test_the_build_fails_where_a_line_lost_its_statement(tmp_path, change):
    text = LISTING.read_text(encoding="utf-8")
    moved = {
        "a blank line above the class": text.replace("\n\nclass PelornMail", "\n\n\nclass PelornMail", 1),
        "the date read by get": text.replace('header["date"]', 'header.get("date")', 1),
    }[change]
    assert moved != text
    completed, output = generate(tmp_path, moved)
    assert completed.returncode == 1 and not output.exists()
    assert "mail_date: line 26 of the listing is" in completed.stderr


def test_every_step_is_a_line_of_the_table():
    assert {(line.line, line.code) for line in LINES.values()} >= {(step.line, step.code) for step in STEPS.values()}
    assert pelorn.STEPS is STEPS and pelorn.Step is Step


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
