"""The Python listing that the wheel ships, against what the module does.

The module performs the statements of pelorn/_source/mail.py, and its
traceback entries name that installed file by its absolute path, at the line
of the failing step. pelorn/_steps.py names each line by its code; the
build finds the lines in the file and writes them for C++ and for Python:
these tests check that finding, the lines that the behaviour pins, and that
tracebacks show the file's text.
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
import pelorn._lines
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


def load_generator():
    """The build's script, by file: its functions are called on listings of the test's own."""
    spec = importlib.util.spec_from_file_location("line_constants", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


generator = load_generator()


# The lines that a traceback entry names, as the behaviour pins them: those
# of parse_payload's record and steps, and parse_attachment's call. The one
# place in the tests that writes line numbers.
SPECIFIED = {
    "header": 16, "attachments": 17, "record": 18, "subject": 19, "is_html": 20, "content": 21,
    "mail_from": 22, "mail_to": 23, "mail_cc": 24, "mail_bcc": 25, "mail_date": 26,
    "converted_attachments": 27, "raw_content": 28, "bcc_test": 30, "bcc_recipients": 31,
    "to_cc_recipients": 33, "mail_recipients": 34, "construction": 35, "validation": 36,
    "from_display": 11,
}


def test_the_specified_lines():
    assert {name: LINES[name].line for name in SPECIFIED} == SPECIFIED


def test_the_installed_lines_are_the_source_tree_s():
    """What the build wrote for C++ and for Python, from the source tree's
    listing, is what the installed package holds."""
    codes = generator.read_codes(TABLE.read_text(encoding="utf-8"))
    assert codes == pelorn._steps.CODES
    found, problems = generator.derive(codes, LISTING.read_text(encoding="utf-8"))
    assert problems == []
    assert found == {name: line.line for name, line in LINES.items()}
    variables, problems = generator.loop_variables(LISTING.read_text(encoding="utf-8"), found)
    assert problems == []
    header = generator.header(codes, found, variables)
    constants = dict(re.findall(r"^constexpr int (\w+) = (\d+);", header, re.M))
    assert constants.pop("last") == str(max(found.values()))
    assert constants == {name: str(line) for name, line in found.items()}
    named = dict(re.findall(r'^constexpr const char \*(\w+) = "(\w+)";', header, re.M))
    assert named == variables
    namespace = {}
    exec(generator.table(codes, found, variables), namespace)
    assert namespace["LINE_OF"] == found
    assert namespace["LOOP_VARIABLE_OF"] == variables == pelorn._lines.LOOP_VARIABLE_OF


SMALL = """\
import json


class Box:
    @classmethod
    def first(cls):
        return json.dumps(cls)  # json.dumps(cls), said again

    @classmethod
    def second(cls):
        return json.dumps(cls)
"""


@pytest.mark.parametrize(
    "codes, found, problems",
    [
        pytest.param({"": {"imported": "import json"},
                      "Box.first": {"call": "json.dumps(cls)", "start": "@classmethod"}},
                     {"imported": 1, "call": 7, "start": 5}, [], id="once-each-a-comment-left-out"),
        pytest.param({"Box.second": {"gone": "json.loads(cls)"}}, {},
                     ["gone: 'json.loads(cls)' not found in scope 'Box.second'"], id="missing"),
        pytest.param({"Box": {"start": "@classmethod"}}, {},
                     ["start: '@classmethod' found on lines 5, 9 of scope 'Box'"], id="doubled"),
        pytest.param({"": {"call": "json.dumps(cls)"}}, {},
                     ["call: 'json.dumps(cls)' found on lines 7, 11 of the file"], id="doubled-in-the-file"),
        pytest.param({"Box.third": {"call": "json.dumps(cls)"}}, {},
                     ["scope 'Box.third': 0 definitions of 'third' (for call)"], id="no-such-scope"),
    ],
)
def test_each_code_is_found_once_in_its_scope(codes, found, problems):
    assert generator.derive(codes, SMALL) == (found, problems)


@pytest.mark.parametrize(
    "listing, variables, problems",
    [
        pytest.param("ys = [y for y in cls if y for z in [y]]\n", {"line": "y"}, [], id="its-first-for"),
        pytest.param("ys = [y for y in cls] + [z for z in cls]\n", {},
                     ["line: 2 list comprehensions start on line 1"], id="two-on-a-line"),
        pytest.param("ys = [y for y, z in cls]\n", {},
                     ["line: the comprehension on line 1 binds no single name"], id="a-tuple"),
        pytest.param("ys = list(cls)\n", {}, [], id="none"),
    ],
)
def test_the_loop_variable_of_a_line(listing, variables, problems):
    assert generator.loop_variables(listing, {"line": 1}) == (variables, problems)


def test_the_build_fails_where_a_code_is_not_found_once(tmp_path):
    listing = tmp_path / "mail.py"
    listing.write_text(LISTING.read_text(encoding="utf-8").replace('header["date"]', 'header.get("date")', 1),
                       encoding="utf-8")
    outputs = [tmp_path / "lines.hpp", tmp_path / "_lines.py"]
    completed = subprocess.run([sys.executable, str(GENERATOR), str(TABLE), str(listing), *map(str, outputs)],
                               capture_output=True, text=True)
    assert completed.returncode == 1
    assert completed.stderr == (f"{listing}: mail_date: 'parsedate_to_datetime(header[\"date\"])' not found in "
                                "scope 'PelornMail.parse_payload'\n")
    assert not any(output.exists() for output in outputs)


def test_every_step_is_a_line_of_the_table():
    for step in STEPS.values():
        assert any(line.line == step.line and step.code in line.code for line in LINES.values()), step
    assert pelorn.STEPS is STEPS and pelorn.Step is Step


def test_a_traceback_shows_the_failing_line():
    payload = {"headers": {"date": "soon"}}
    with pytest.raises(ValueError) as caught:
        PelornMail.parse_payload(payload)
    entries = [entry for entry in traceback.extract_tb(caught.value.__traceback__)
               if entry.name == "parse_payload"]
    line = LINES["mail_date"].line
    assert [(entry.filename, entry.lineno) for entry in entries] == [(str(LISTING), line)]
    assert entries[0].line == listing_line(line).strip()
    formatted = "".join(traceback.format_exception(caught.value))
    assert f'File "{LISTING}", line {line}, in parse_payload\n    "mail_date": _as_utc(' in formatted
    assert linecache.getline(str(LISTING), LINES["from_display"].line).strip().startswith("parsed = _call_with_mapping(")
