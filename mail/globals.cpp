#include "globals.hpp"

#include "errors.hpp"

namespace mail {

Ref load_global(PyObject *globals, PyObject *builtins, PyObject *name)
{
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr)
        return incref(value);
    if (PyErr_Occurred())
        return Ref();
    value = PyDict_GetItemWithError(builtins, name);
    if (value != nullptr)
        return incref(value);
    if (!PyErr_Occurred())
        raise_name_error(name);
    return Ref();
}

}  // namespace mail
