/*
 * Carries the module state from zeroed memory to release: state_init() makes the first objects,
 * state_traverse() and state_clear() serve the garbage collector, and state_free() drops what is
 * still held. The last three expand the field lists of state.hpp, so a reference added to those
 * lists is handled here too.
 */
#include "state.hpp"

namespace mail {

State &module_state(PyObject *module)
{
    return *static_cast<State *>(PyModule_GetState(module));
}

int state_init(State &state, PyObject *module)
{
    state.module = module;
    if (names_init(state.names) < 0)
        return -1;
    state.absent = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return state.absent != nullptr ? 0 : -1;
}

int state_traverse(const State &state, visitproc visit, void *arg)
{
// The kind is pasted into the macro name: cycle becomes a Py_VISIT, which returns early on a
// nonzero result, and hidden becomes nothing.
#define MAIL_VISIT_cycle(field) Py_VISIT(state.field);
#define MAIL_VISIT_hidden(field)
#define MAIL_VISIT_REFERENCE(kind, type, field) MAIL_VISIT_##kind(field)
#define MAIL_VISIT_DATE(type, field) Py_VISIT(state.dates.field);
    MAIL_STATE_REFERENCES(MAIL_VISIT_REFERENCE)
    MAIL_DATE_FIELDS(MAIL_VISIT_DATE)
#undef MAIL_VISIT_cycle
#undef MAIL_VISIT_hidden
#undef MAIL_VISIT_REFERENCE
#undef MAIL_VISIT_DATE
    return 0;
}

void state_clear(State &state)
{
#define MAIL_CLEAR_cycle(field) Py_CLEAR(state.field);
#define MAIL_CLEAR_hidden(field)
#define MAIL_CLEAR_REFERENCE(kind, type, field) MAIL_CLEAR_##kind(field)
    MAIL_STATE_REFERENCES(MAIL_CLEAR_REFERENCE)
#undef MAIL_CLEAR_cycle
#undef MAIL_CLEAR_hidden
#undef MAIL_CLEAR_REFERENCE
}

void state_free(State &state)
{
// The kind is ignored here, so hidden fields go too; function_type, if state_clear() already
// released it, is NULL and skipped.
#define MAIL_FREE_REFERENCE(kind, type, field) Py_CLEAR(state.field);
#define MAIL_FREE_DATE(type, field) Py_CLEAR(state.dates.field);
    MAIL_STATE_REFERENCES(MAIL_FREE_REFERENCE)
    MAIL_DATE_FIELDS(MAIL_FREE_DATE)
#undef MAIL_FREE_REFERENCE
#undef MAIL_FREE_DATE
    json_guards_release(state.json);
    names_release(state.names);
}

}  // namespace mail
