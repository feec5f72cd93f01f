// Global names as a function of the module resolves them at each use: the
// module namespace first, then the interpreter's builtins.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace mail {

/// The value of global `name`, or NameError "name '%s' is not defined".
/// Borrows both dictionaries; new reference.
Ref load_global(PyObject *globals, PyObject *builtins, PyObject *name);

/// The last value found for one global name, with the version tags of the
/// two dictionaries at the lookup that found it.
struct GlobalCache {
    PyObject *value;  // owned, or NULL
    uint64_t globals_version;
    uint64_t builtins_version;
};

/// load_global() through `cache`: where the interpreter keeps dict version
/// tags (3.11) and neither dictionary has changed since the cached lookup,
/// its value, as the lookup would find it again. New reference.
Ref load_global(GlobalCache &cache, PyObject *globals, PyObject *builtins, PyObject *name);

}  // namespace mail
