// Traceback entries for the Python-level code that the module stands for.
//
// Each entry is a real frame of a code object that carries the Python name,
// first line and local names, so that tracebacks, debuggers and error trackers
// show it as they would show the Python function: the line that failed and the
// locals that were bound at that point.
#pragma once

#include "ref.hpp"

namespace mail {

/// How one Python-level code object looks: names, first line, local names.
struct CodeShape {
    const char *name;
    const char *qualname;
    int firstlineno;
    int argcount;
    int flags;                      // CO_OPTIMIZED | CO_NEWLOCALS for a function body
    const char *const *varnames;    // parameters first
    int nvarnames;
};

/// A code object of `shape` whose instructions report its first line,
/// in the file `filename` (borrowed). New reference.
Ref make_code(const CodeShape &shape, PyObject *filename);

/// A copy of `code` (borrowed) whose instructions all report `line`. New reference.
Ref code_at_line(PyObject *code, int line);

/// Puts an entry for `code` ahead of the pending exception's traceback. The
/// frame's globals are `globals`; for a function body, `values` holds one value
/// per local name of the code (NULL: unbound); for a module or class body,
/// `ns` is its namespace. The pending exception stays as it was; an entry that
/// cannot be built is left out. All arguments are borrowed.
void add_traceback_entry(PyObject *code, PyObject *globals, PyObject *const *values);
void add_traceback_entry_in(PyObject *code, PyObject *globals, PyObject *ns);

/// The file that tracebacks name for `module`: the Python listing of what
/// the module performs, installed beside it as _source/mail.py (by the
/// absolute path that the import system gives the extension's own file),
/// so that tracebacks show the text of each failing line. A
/// module without a file names its dotted name as a path, with ".py".
/// Read before the module's statements run. New reference.
Ref source_filename(PyObject *module);

}  // namespace mail
