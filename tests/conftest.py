"""Fixtures shared by the tests.

The tests exercise the installed wheel, never the source tree: the checks at
the top make a run against anything else fail at once.
"""

import functools
import json
import os
import pathlib
import resource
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

import listing  # noqa: E402  (found through the path just set)

_installed_at = pathlib.Path(pelorn.mail.__file__).resolve().parent.parent
assert _installed_at == pathlib.Path(sysconfig.get_paths()["platlib"]).resolve(), (
    f"pelorn.mail was loaded from {pelorn.mail.__file__}, not from the installed wheel; "
    "run the tests with scripts/test"
)


def pytest_generate_tests(metafunc):
    """A test marked listing_too (or in a module so marked) runs once with the
    extension module and once with the listing that it performs, as `mail`."""
    if metafunc.definition.get_closest_marker("listing_too") and "mail" in metafunc.fixturenames:
        metafunc.parametrize("mail", listing.TWINS, indirect=True, scope="module")


@pytest.fixture(scope="module")
def mail(request):
    """The installed extension module; in a test marked listing_too, that and
    then the listing that it performs (support/listing.py loads either)."""
    return listing.load(getattr(request, "param", "module"))


@pytest.fixture(name="listing", scope="session")
def listing_fixture():
    """The listing, for a test that compares it with the module side by side;
    the same module object as `mail` in a listing_too test's second run."""
    twin = listing.load("listing")
    assert twin.Mail is pelorn.mail.Mail  # both import the same kest_mail
    return twin


@pytest.fixture(scope="module")
def PelornMail(mail):
    return mail.PelornMail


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


def limit_stack(size):
    """Limits the stack of the process's main thread to `size` bytes."""
    resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))


@pytest.fixture
def run_python(tmp_path):
    """Runs Python code in a fresh interpreter and returns its completed process.

    ``packages`` maps package names to the source of their ``__init__``; they
    are written to a temporary folder that comes first on ``sys.path``, so a
    ``kest_mail`` given here replaces the stand-in. tests/support comes next,
    so that the code and those packages import the shared helpers from there.
    The code's last line of output, if it is JSON, is decoded into ``.result``.
    ``stack_limit`` (bytes), when given, is the child's limit of the main
    thread's stack from its start.
    """

    def run(code, packages=None, check=True, stack_limit=None):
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
            preexec_fn=None if stack_limit is None else functools.partial(limit_stack, stack_limit),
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
