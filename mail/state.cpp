#include "state.hpp"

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
    if (names_init(state.names) < 0)
        return -1;
    state.function_type = function_type_new(module);
    if (state.function_type == nullptr)
        return -1;
    state.absent = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return state.absent != nullptr ? 0 : -1;
}

int state_traverse(PyObject *module, visitproc visit, void *arg)
{
    State &state = module_state(module);
    Py_VISIT(state.function_type);
    Py_VISIT(state.dates.datetime);
    Py_VISIT(state.dates.timedelta);
    Py_VISIT(state.dates.timezone);
    Py_VISIT(state.dates.utc);
    return 0;
}

// The function type and the functions refer back to the module, so a
// collection of the module breaks those cycles here. The rest is released
// only with the module itself: nothing else holds a cycle through it.
int state_clear(PyObject *module)
{
    State &state = module_state(module);
    Py_CLEAR(state.function_type);
    return 0;
}

void state_free(void *module)
{
    State &state = module_state(static_cast<PyObject *>(module));
    Py_CLEAR(state.function_type);
    dates_release(state.dates);
    json_guards_release(state.json);
    Py_CLEAR(state.absent);
    names_release(state.names);
}

}  // namespace mail
