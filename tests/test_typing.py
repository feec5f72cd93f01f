"""The type information that the wheel ships: the module's stub mail.pyi and py.typed.

mypy runs in a fresh process on copies of the typed examples, from a
temporary directory, so that it finds pelorn in the environment only: the
stub has to be installed for anything here to pass. Skipped where mypy is not
installed (scripts/typecheck installs it).
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (scripts/typecheck installs it)")

import kest_mail  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
STANDIN = ROOT / "standin"


@pytest.fixture
def mypy(tmp_path):
    """Runs `python -m <module> *args` of mypy in tmp_path; returns (status, output)."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    # The stand-in, named on mypy's path (scripts/typecheck also checks it
    # found where Python finds it); a real kest_mail where Python finds it.
    if pathlib.Path(kest_mail.__file__).resolve().parent.parent == STANDIN.resolve():
        env["MYPYPATH"] = str(STANDIN)

    def run(*args, module="mypy"):
        completed = subprocess.run(
            [sys.executable, "-m", module, *args],
            cwd=tmp_path,
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )
        return completed.returncode, completed.stdout + completed.stderr

    return run


def copy_example(tmp_path, name):
    (tmp_path / name).write_text((EXAMPLES / name).read_text(encoding="utf-8"), encoding="utf-8")
    return name


def test_typed_usage_is_accepted(mypy, tmp_path):
    status, output = mypy("--strict", copy_example(tmp_path, "typed_usage.py"))
    assert status == 0, output


def test_misuse_is_rejected_line_by_line(mypy, tmp_path):
    name = copy_example(tmp_path, "typed_misuse.py")
    marked = {
        number
        for number, line in enumerate((tmp_path / name).read_text().splitlines(), 1)
        if re.search(r"\s# rejected\b", line)
    }
    assert marked
    status, output = mypy("--strict", name)
    rejected = {int(number) for number in re.findall(rf"^{re.escape(name)}:(\d+): error:", output, re.M)}
    assert status == 1, output
    assert rejected == marked, output


def test_stub_agrees_with_module(mypy, tmp_path):
    # Attributes that the base library's metaclass adds to the class are its own.
    (tmp_path / "allowlist").write_text("pelorn\\.mail\\.PelornMail\\.__\\w+__\n")
    status, output = mypy(
        "pelorn.mail", "--allowlist", "allowlist", "--ignore-unused-allowlist", module="mypy.stubtest"
    )
    assert status == 0, output
