#include "state.hpp"

#include "classmethod_layout.hpp"
#include "dates.hpp"
#include "function.hpp"

namespace mail {

namespace {

/// The record's first ten keys in order, each holding None: a copy of this
/// dict is a copy of its key table, into which the values then go.
///
/// The table is made with room for the eleventh key, so that the record
/// takes mail_recipients without building a new table. Ten keys inserted one
/// by one fill a table of sixteen slots; a table grows when it is full, to
/// three times the keys it holds, and leaves out deleted keys as it does. So
/// one key put in and taken out again before the tenth fills the table of
/// sixteen early, and the tenth then builds one of thirty-two, with no trace
/// of the deleted key (which would slow down every later copy of a record).
Ref make_record_keys(const Names &names)
{
    Ref keys = steal(PyDict_New());
    if (!keys)
        return Ref();
    for (PyObject *Names::*field : record_fields) {
        if (field == record_fields[record_field_count - 1] &&
            (PyDict_SetItem(keys.get(), names.str_mail_recipients, Py_None) < 0 ||
             PyDict_DelItem(keys.get(), names.str_mail_recipients) < 0))
            return Ref();
        if (PyDict_SetItem(keys.get(), names.*field, Py_None) < 0)
            return Ref();
    }
    // Out of the collector's lists, so that gc.get_objects() never hands it
    // to Python code, which could change every later record (from 3.14 on
    // every dict is tracked); it holds no container, so no cycle runs
    // through it.
    if (PyObject_GC_IsTracked(keys.get()))
        PyObject_GC_UnTrack(keys.get());
    return keys;
}

}  // namespace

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
    state.classmethod_callable_offset = classmethod_callable_offset();
    state.record_keys = make_record_keys(state.names).release();
    if (state.record_keys == nullptr)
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
    Py_VISIT(state.record_keys);
    return own_parse_attachment_traverse(state.own_parse_attachment, visit, arg);
}

// The function type and the functions refer back to the module, so a
// collection of the module breaks those cycles here. The rest is released
// only with the module itself: nothing else holds a cycle through it.
int state_clear(PyObject *module)
{
    State &state = module_state(module);
    Py_CLEAR(state.function_type);
    own_parse_attachment_clear(state.own_parse_attachment);
    return 0;
}

void state_free(void *module)
{
    State &state = module_state(static_cast<PyObject *>(module));
    Py_CLEAR(state.function_type);
    dates_release(state.dates);
    Py_CLEAR(state.record_keys);
    Py_CLEAR(state.absent);
    own_parse_attachment_clear(state.own_parse_attachment);
    names_release(state.names);
}

}  // namespace mail
