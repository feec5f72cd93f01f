"""Fixtures shared by the tests.

The tests exercise the installed wheel, never the source tree: the checks at
the top make a run against anything else fail at once.
"""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import pelorn.mail

ROOT = pathlib.Path(__file__).resolve().parent.parent
#: The fakes and helpers that the tests share with the child interpreters
#: they start: plain modules, imported by name here and in the children.
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
sys.path.insert(0, str(SUPPORT))

#: The installed listing: the Python that pelorn.mail performs.
LISTING = pathlib.Path(pelorn.mail.__file__).resolve().parent / "_source" / "mail.py"

_installed_at = pathlib.Path(pelorn.mail.__file__).resolve().parent.parent
assert _installed_at == pathlib.Path(sysconfig.get_paths()["platlib"]).resolve(), (
    f"pelorn.mail was loaded from {pelorn.mail.__file__}, not from the installed wheel; "
    "run the tests with scripts/test"
)


@pytest.fixture
def mail():
    """The installed extension module."""
    return pelorn.mail


@pytest.fixture
def PelornMail():
    return pelorn.mail.PelornMail


def load_listing():
    """The installed listing, loaded once from its file as a module of its own
    (never as pelorn.mail); it imports the same kest_mail as the extension."""
    name = "pelorn_listing"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, LISTING)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


@pytest.fixture(scope="module", params=["module", "listing"])
def implementation(request):
    """The extension module, then the listing that it performs: the tables
    that a test module runs through this fixture hold for both."""
    return pelorn.mail if request.param == "module" else load_listing()


@pytest.fixture
def fast_switching():
    """The interpreter switches threads as often as it can (on a build with
    the GIL; a free-threaded one runs them at once anyway)."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def write_package(directory, name, source):
    """Writes a package `name` whose __init__ holds `source` into `directory`."""
    package = pathlib.Path(directory) / name
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text(textwrap.dedent(source))
    return package


@pytest.fixture
def run_python(tmp_path):
    """Runs Python code in a fresh interpreter and returns its completed process.

    ``packages`` maps package names to the source of their ``__init__``; they
    are written to a temporary folder that comes first on ``sys.path``, so a
    ``kest_mail`` given here replaces the stand-in. tests/support comes next,
    so that the code and those packages import the shared helpers from there.
    The code's last line of output, if it is JSON, is decoded into ``.result``.
    """

    def run(code, packages=None, check=True):
        for name, source in (packages or {}).items():
            write_package(tmp_path, name, source)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(tmp_path), str(SUPPORT)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        )
        completed = subprocess.run(
            [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)],
            cwd=tmp_path,
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        if check and completed.returncode != 0:
            raise AssertionError(
                f"child failed with {completed.returncode}:\n{completed.stdout}\n{completed.stderr}"
            )
        lines = completed.stdout.strip().splitlines()
        try:
            completed.result = json.loads(lines[-1]) if lines else None
        except ValueError:
            completed.result = None
        return completed

    return run
