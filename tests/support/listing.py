"""The two twins that the tests compare: "module", the installed pelorn.mail,
and "listing", the Python that it performs line by line, installed beside it.

The one way that the tests load either, the same in the test process
(conftest.py's `mail` and `listing` fixtures) and in the child processes and
interpreters that they start, which cannot use fixtures. Both go through the
import system, so that it registers each and takes it out again on a failure
in the same way. Imports nothing but the standard library and tracebacks, and
pelorn.mail only when asked: some children test that import.
"""

import importlib
import importlib.machinery
import importlib.util
import sys

from tracebacks import MODULE_FILE

#: The twins by name, the module first.
TWINS = ("module", "listing")

#: The name under which each twin is imported. The listing's is a submodule
#: of a package, as pelorn.mail is.
NAMES = {"module": "pelorn.mail", "listing": "pelorn_listing.mail"}

LISTING_NAME = NAMES["listing"]


class _ListingFinder:
    """Finds the listing as LISTING_NAME, in a package that has no folder."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == LISTING_NAME.rpartition(".")[0]:
            return importlib.machinery.ModuleSpec(name, None, is_package=True)
        if name == LISTING_NAME:
            return importlib.util.spec_from_file_location(name, MODULE_FILE)
        return None


def load(twin):
    """The twin named ("module" or "listing"), imported through the import
    system: once, then as sys.modules holds it."""
    if twin == "listing" and not any(isinstance(finder, _ListingFinder) for finder in sys.meta_path):
        sys.meta_path.insert(0, _ListingFinder())
    return importlib.import_module(NAMES[twin])

