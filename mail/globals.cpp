#include "globals.hpp"

#include "compat.hpp"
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

Ref load_global(GlobalCache &cache, PyObject *globals, PyObject *builtins, PyObject *name)
{
    uint64_t globals_version = 0;
    uint64_t builtins_version = 0;
    if (!dict_version(globals, globals_version) || !dict_version(builtins, builtins_version))
        return load_global(globals, builtins, name);
    if (cache.value != nullptr && cache.globals_version == globals_version &&
        cache.builtins_version == builtins_version)
        return incref(cache.value);
    // The versions from before the lookup: should it change either dict (a
    // key's own __eq__ can), the next use looks up again.
    Ref value = load_global(globals, builtins, name);
    if (value) {
        Py_XSETREF(cache.value, Py_NewRef(value.get()));
        cache.globals_version = globals_version;
        cache.builtins_version = builtins_version;
    }
    return value;
}

}  // namespace mail
