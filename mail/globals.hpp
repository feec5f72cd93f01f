// Global names as a function of the module resolves them at each use: the
// module namespace first, then the interpreter's builtins.
#pragma once

#include "ref.hpp"

namespace mail {

/// The value of global `name`, or NameError "name '%s' is not defined".
/// Borrows both dictionaries; new reference.
Ref load_global(PyObject *globals, PyObject *builtins, PyObject *name);

}  // namespace mail
