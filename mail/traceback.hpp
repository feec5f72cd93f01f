// Traceback entries for the Python-level code that the module stands for.
//
// Each entry is a real frame of a code object that carries the Python name,
// first line and local names, so that tracebacks, debuggers and error trackers
// show it as they would show the Python function: the line that failed and the
// locals that were bound at that point.
#pragma once

#include <span>

#include "lines.hpp"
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

/// A line of a function's body where a traceback entry of the function can
/// stand, and the loop variable of the list comprehension on it (NULL: none).
struct EntryLine {
    int line;
    const char *loop_variable;
};

/// The codes of one function's traceback entries: the function's own code at
/// each of its entry lines and, where a list comprehension has a frame of its
/// own (before 3.12), the comprehension's code on its line. Made all at once
/// with the function and never changed, so that a failing call only reads
/// them. Held outside the collector's view: code objects hold no reference
/// cycle, and nothing of the module's own may be reached from Python (where
/// a caller could replace a code with what the traceback writer does not
/// expect).
class EntryCodes {
public:
    /// Makes the codes at `lines` of the function whose code is `code`
    /// (borrowed), whose qualified name as written is `qualname`. 0, or -1
    /// with an error set.
    int make(PyObject *code, const char *qualname, std::span<const EntryLine> lines);

    /// Adds the entry of the function's body at `line` to the pending
    /// exception, its frame showing `values`, one per local name of the code
    /// (NULL: unbound). All borrowed.
    void add_entry(int line, PyObject *globals, PyObject *const *values) const;

    /// Adds the entry of the list comprehension on `line`, whose frame shows
    /// its iterator ".0" and its loop variable `item` (NULL: unbound).
    void add_listcomp_entry(int line, PyObject *globals, PyObject *iterator, PyObject *item) const;

private:
    Ref body_[line::last + 1];      // the function's own code at each entry line
    Ref listcomp_[line::last + 1];  // the comprehension's on each line that has one
};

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
