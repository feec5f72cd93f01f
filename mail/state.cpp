#include "state.hpp"

#include "copying.hpp"
#include "dates.hpp"
#include "function.hpp"

namespace mail {

State &module_state(PyObject *module)
{
    return *static_cast<State *>(PyModule_GetState(module));
}

int state_init(PyObject *module)
{
    State &state = module_state(module);
    state.module = module;
    if (names_init(state.names) < 0)
        return -1;
    state.function_type = function_type_new();
    if (state.function_type == nullptr)
        return -1;
    state.absent = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return state.absent != nullptr ? 0 : -1;
}

int state_traverse(PyObject *module, visitproc visit, void *arg)
{
    State &state = module_state(module);
    Py_VISIT(state.function_type);
    Py_VISIT(state.dates.module);
    Py_VISIT(state.dates.c_datetime);
    Py_VISIT(state.dates.c_timedelta);
    Py_VISIT(state.dates.c_timezone);
    Py_VISIT(state.dates.c_utc);
    return 0;
}

// The functions refer back to the module, so a collection of the module
// breaks those cycles here, once the functions are garbage as well: the
// function type's entry in copyreg's table goes with them. The rest is
// released only with the module itself: nothing else holds a cycle through
// it.
int state_clear(PyObject *module)
{
    State &state = module_state(module);
    copying_release(state);
    Py_CLEAR(state.function_type);
    return 0;
}

void state_free(void *module)
{
    State &state = module_state(static_cast<PyObject *>(module));
    copying_release(state);
    Py_CLEAR(state.function_type);
    dates_release(state.dates);
    json_guards_release(state.json);
    Py_CLEAR(state.absent);
    names_release(state.names);
}

}  // namespace mail
