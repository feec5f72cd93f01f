// What one interpreter's copy of the module holds besides its namespace: the
// interned strings, the type of its functions, the datetime module and its C
// API's types, and the objects of json.dumps that it compares with. Each
// interpreter that executes the module has its own, so that nothing of one
// interpreter is reached from another or outlives it.
#pragma once

#include "json_guards.hpp"
#include "names.hpp"

namespace mail {

/// The interpreter's datetime module (owned), whose datetime, timezone and
/// timezone.utc are read from it at each use, as the listing reads them;
/// and, where its C API can be had, the types and the UTC zone of that API
/// (owned), whose layouts the module reads where the classes it has just
/// read are those very types. Where the C API cannot be had (an interpreter
/// whose _datetime does not load, so that datetime is the pure-Python one,
/// or a datetime without it in sys.modules), the C API fields are NULL and
/// only Python-level methods are used.
struct DateTypes {
    PyObject *module;
    PyTypeObject *c_datetime;
    PyTypeObject *c_timedelta;
    PyTypeObject *c_timezone;
    PyObject *c_utc;  // the C API's timezone.utc
};

/// The record's first ten keys, in the order of the construction's keywords
/// (the eleventh, mail_recipients, is added once the recipients are known).
constexpr PyObject *Names::*record_fields[] = {
    &Names::str_subject,  &Names::str_is_html,  &Names::str_content,     &Names::str_mail_from,
    &Names::str_mail_to,  &Names::str_mail_cc,  &Names::str_mail_bcc,    &Names::str_mail_date,
    &Names::str_attachments, &Names::str_raw_content,
};
constexpr size_t record_field_count = sizeof record_fields / sizeof record_fields[0];

struct State {
    PyObject *module;  // the module whose state this is (borrowed: it holds the state)
    Names names;
    PyTypeObject *function_type;  // the type of the class's two functions
    PyObject *copy_registry;      // copyreg's dispatch_table, where function_type is registered
    DateTypes dates;
    // What json.dumps reads, as this interpreter's json package made it
    // (json_guards.hpp). Standard-library objects, none of which refers to
    // the module: not traversed, so that no cycle runs through them and
    // gc.get_referents() of the module does not hand them out.
    JsonGuards json;
    // What pop() of an exact dict gives for a missing key, in place of a
    // default list made at every call. No Python code is ever handed it,
    // and the module's traversal leaves it out, so that no payload can hold
    // it. A plain object, outside the collector.
    PyObject *absent;
};

/// The state of `module`, one of the module's own objects (borrowed).
State &module_state(PyObject *module);

/// Fills the zeroed state of `module` before its statements run, all but
/// what the statements' imports bring (dates_init, json_guards_init and
/// copying_register, once the statements have run). 0, or -1
/// with an error set; what was made is released with the module.
int state_init(PyObject *module);

int state_traverse(PyObject *module, visitproc visit, void *arg);
int state_clear(PyObject *module);
void state_free(void *module);

}  // namespace mail
