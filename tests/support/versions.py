"""What differs between the interpreter versions that the suite runs on, one
named flag for each behaviour, as mail/compat.hpp names its switches.

The tests and their children read these flags, and the messages below that
differ by version, never the version number: each flag says which switch of
compat.hpp or which change of CPython it mirrors. Imports nothing but the
standard library, so that any child can import it.
"""

import re
import sys

_RUNNING = sys.version_info[:2]

# ---------------------------------------------------------------- compat.hpp's switches

#: MAIL_INLINED_COMPREHENSIONS (3.12, PEP 709): a list comprehension runs in
#: its function's frame, with no "<listcomp>" entry, its loop variable a
#: local of the function.
INLINED_COMPREHENSIONS = _RUNNING >= (3, 12)

#: MAIL_QUALNAME_BEFORE_DOC (3.12): a class body binds __qualname__ before
#: its docstring.
QUALNAME_BEFORE_DOC = _RUNNING >= (3, 12)

#: MAIL_CLASS_LINE_AND_ATTRIBUTES (3.13): a class body binds __firstlineno__
#: and __static_attributes__.
CLASS_LINE_AND_ATTRIBUTES = _RUNNING >= (3, 13)

#: MAIL_DEFERRED_ANNOTATIONS (3.14, PEP 649): a function's annotations are
#: evaluated when first read, by its __annotate__.
DEFERRED_ANNOTATIONS = _RUNNING >= (3, 14)

#: MAIL_LEGACY_STRINGS (before 3.12, PEP 623): a str made by the legacy API
#: gets its data only when it is made ready.
LEGACY_STRINGS = _RUNNING < (3, 12)

#: MAIL_KWARGS_VALUE_ERRORS (3.15): `**` of something without keys() names
#: no callee (see not_a_mapping), and what keys() raises propagates as it is.
KWARGS_VALUE_ERRORS = _RUNNING >= (3, 15)

# ---------------------------------------------------------------- CPython's changes around the module

#: 3.12 (PEP 684): interpreters with a GIL of their own.
OWN_GIL_INTERPRETERS = _RUNNING >= (3, 12)

#: 3.13: _datetime loads in an interpreter with a GIL of its own, so that
#: datetime has its C API there; before, it refuses such an interpreter.
DATETIME_IN_OWN_GIL_INTERPRETERS = _RUNNING >= (3, 13)

#: 3.14 (PEP 734): concurrent.interpreters, so that the command's workers
#: are interpreters (pelorn/_jobs.py, worker_kind) where the GIL is on.
CONCURRENT_INTERPRETERS = _RUNNING >= (3, 14)

#: 3.12 on (seen on 3.12.1 and 3.13.0): json.dumps itself faults when an
#: allocation fails inside it (support/nomemory_child.py tells how).
JSON_FAULTS_WITHOUT_MEMORY = _RUNNING >= (3, 12)


def running_within(first, last):
    """Whether this interpreter's version is `first` to `last` ((major,
    minor) pairs; `last` None: any later one), for a fault of CPython's own
    that is seen on those versions only."""
    return first <= _RUNNING and (last is None or _RUNNING <= last)


# ---------------------------------------------------------------- messages

def kwargs_type_name(cls):
    """How the message of a `**` without a mapping names the type `cls`: as
    "%T" does from 3.15 on (module and qualified name, the module left out
    for builtins and __main__), by its __name__ before."""
    if not KWARGS_VALUE_ERRORS:
        return cls.__name__
    module = type.__dict__["__module__"].__get__(cls)
    qualname = type.__dict__["__qualname__"].__get__(cls)
    return qualname if module in ("builtins", "__main__") else f"{module}.{qualname}"


def not_a_mapping(type_name, callee):
    """The TypeError's message of `callee(**value)` for a value without
    keys() of the type named `type_name` (kwargs_type_name). `callee` is the
    callee as the interpreter describes it, or a function that gives that,
    called only where the message names the callee (before 3.15): describing
    some callees fails."""
    if KWARGS_VALUE_ERRORS:
        return f"Value after ** must be a mapping, not {type_name}"
    return f"{callee() if callable(callee) else callee} argument after ** must be a mapping, not {type_name}"


_CALLEE = "<callee>"


def not_a_mapping_pattern(type_name=""):
    """not_a_mapping as a regular expression whose callee is from_display of
    any class; without a type name, the message up to the type's name."""
    return re.escape(not_a_mapping(type_name, _CALLEE)).replace(re.escape(_CALLEE), r"\S*from_display\(\)")
