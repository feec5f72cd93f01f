"""The listing's lines as the tests read them: by the name of their step.

From the table that the build derives from the listing and installs in the
package (pelorn/_lines.py, what pelorn._steps reads), so that no test writes
a line's number; tests/test_listing.py alone pins the specified ones. Loaded
by file, so that it imports nothing of pelorn: some child interpreters that
import this test that import.
"""

import importlib.util
import os


def _installed_table():
    path = os.path.join(os.path.dirname(importlib.util.find_spec("pelorn").origin), "_lines.py")
    spec = importlib.util.spec_from_file_location("pelorn_line_table", path)
    table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(table)
    return table


_TABLE = _installed_table()

#: The table's own dicts, keyed by the names of the steps (which are the
#: record's field names too): what a search of the objects for a record
#: passes over.
TABLES = tuple(value for value in vars(_TABLE).values() if type(value) is dict)

#: {step name: line}: LINE_OF["mail_date"] is the line of the Date header.
LINE_OF = _TABLE.LINE_OF

#: Where Python's code of each method starts: its decorator's line.
FIRST_LINE = {method: LINE_OF[f"{method}_decorator"] for method in ("parse_attachment", "parse_payload")}

#: The variable of each comprehension, by its line: what a "<listcomp>"
#: traceback entry shows (its only local but the free variable cls).
LOOP_VARIABLE = {LINE_OF[name]: variable for name, variable in _TABLE.LOOP_VARIABLE_OF.items()}
