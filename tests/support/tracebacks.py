"""What the tests read of exceptions: the file name of the module's traceback
entries (the listing's, which listing.py loads), and helpers that catch an
exception and walk its traceback.

Imported by the tests and by the child interpreters that they start, so it
imports nothing but the standard library, and never pelorn.mail itself: some
children test that import.
"""

import importlib.util
import os

#: The file name that the module's code objects carry, and so every traceback
#: entry of the module: the Python listing installed beside the extension,
#: by its absolute path. Written here and nowhere else in the tests.
MODULE_FILE = os.path.join(
    os.path.dirname(importlib.util.find_spec("pelorn").origin), "_source", "mail.py"
)

#: The names of the translated code: of the listing's traceback entries only
#: these are the module's too; the listing's wrapper and helpers are its own.
TRANSLATED_CODE = frozenset({"parse_payload", "parse_attachment", "<listcomp>"})


def raised_by(call):
    """The exception that `call()` raises; failing when it returns."""
    try:
        call()
    except BaseException as error:
        return error
    raise AssertionError("the call did not raise")


def entries_of(error):
    """The traceback entries of `error`, outermost first."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        found.append(tb)
        tb = tb.tb_next
    return found


def is_module_code(code):
    """Whether a code object is one of the module's."""
    return code.co_filename == MODULE_FILE


def module_entries(error):
    """The traceback entries of `error` that are the module's, outermost first."""
    return [tb for tb in entries_of(error) if is_module_code(tb.tb_frame.f_code)]
