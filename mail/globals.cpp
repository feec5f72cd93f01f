/*
 * Looks a name up in two dictionaries, trying the second only when the first lacks it.
 */
#include "globals.hpp"

#include "compat.hpp"
#include "errors.hpp"

namespace mail {

Ref load_global(PyObject *globals, PyObject *builtins, PyObject *name)
{
    PyObject *value;
    int found = PyDict_GetItemRef(globals, name, &value);
    if (found == 0)
        found = PyDict_GetItemRef(builtins, name, &value);
    // A lookup that failed with -1 skips this and keeps its own error.
    if (found == 0)
        raise_name_error(name);
    return steal(value);
}

}  // namespace mail
