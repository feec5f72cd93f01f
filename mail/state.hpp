// What one interpreter's copy of the module holds besides its namespace: the
// interned strings, the type of its functions, the datetime module and its C
// API's types, and the objects of json.dumps that it compares with, each
// field declared once. Each interpreter that executes the module has its
// own, so that nothing of one interpreter is reached from another or
// outlives it.
#pragma once

#include "json_guards.hpp"
#include "names.hpp"

namespace mail {

// The interpreter's datetime module, whose datetime, timezone and
// timezone.utc are read from it at each use, as the listing reads them; and,
// where its C API can be had, the types and the UTC zone of that API, whose
// layouts the module reads where the classes it has just read are those very
// types. Where the C API cannot be had (an interpreter whose _datetime does
// not load, so that datetime is the pure-Python one, or a datetime without it
// in sys.modules), the C API fields are NULL and only Python-level methods
// are used. Each field once, X(type, field): owned references, NULL until
// dates_init() fills them, visited by the module's traverse (a caller may
// make one refer back to the module) and released with the module.
#define MAIL_DATE_FIELDS(X)                                          \
    X(PyObject, module)                                              \
    X(PyTypeObject, c_datetime)                                      \
    X(PyTypeObject, c_timedelta)                                     \
    X(PyTypeObject, c_timezone)                                      \
    X(PyObject, c_utc) /* the C API's timezone.utc */

struct DateTypes {
#define MAIL_DATE_FIELD(type, field) type *field;
    MAIL_DATE_FIELDS(MAIL_DATE_FIELD)
#undef MAIL_DATE_FIELD
};

/// The record's first ten keys, in the order of the construction's keywords
/// (the eleventh, mail_recipients, is added once the recipients are known).
constexpr PyObject *Names::*record_fields[] = {
    &Names::str_subject,  &Names::str_is_html,  &Names::str_content,     &Names::str_mail_from,
    &Names::str_mail_to,  &Names::str_mail_cc,  &Names::str_mail_bcc,    &Names::str_mail_date,
    &Names::str_attachments, &Names::str_raw_content,
};
constexpr size_t record_field_count = sizeof record_fields / sizeof record_fields[0];

// The state's own references, each once: X(kind, type, field), expanded for
// the struct, the traverse, the clear and the release, all NULL in the zeroed
// state until they are made. The kind says what the collector sees of one:
// - cycle: can be part of a reference cycle through the module (the
//   functions hold the module and their type); visited, and released by the
//   clear that breaks the cycle;
// - hidden: no Python code is ever handed it, or it holds no cycle through
//   the module; never visited, so that gc.get_referents() of the module does
//   not hand it out; released with the module.
#define MAIL_STATE_REFERENCES(X)                                                              \
    /* the type of the class's two functions, made by the module's execution (module.cpp) */  \
    X(cycle, PyTypeObject, function_type)                                                     \
    /* copyreg's dispatch_table, where function_type is registered (copying.hpp) */           \
    X(hidden, PyObject, copy_registry)                                                        \
    /* what pop() of an exact dict gives for a missing key, in place of a default list made  \
       at every call: a plain object, outside the collector, so that no payload can hold it */ \
    X(hidden, PyObject, absent)

struct State {
    PyObject *module;  // the module whose state this is (borrowed: it holds the state)
    Names names;       // names.hpp's lists
    DateTypes dates;   // MAIL_DATE_FIELDS
    // What json.dumps reads, as this interpreter's json package made it
    // (json_guards.hpp's lists). Standard-library objects, none of which
    // refers to the module: not visited, so that no cycle runs through them
    // and gc.get_referents() of the module does not hand them out.
    JsonGuards json;
#define MAIL_STATE_FIELD(kind, type, field) type *field;
    MAIL_STATE_REFERENCES(MAIL_STATE_FIELD)
#undef MAIL_STATE_FIELD
};

/// The state of `module`, one of the module's own objects (borrowed).
State &module_state(PyObject *module);

/// Fills the zeroed state of `module` before its statements run with what
/// needs nothing above it: the names and the object that stands for a
/// missing key. The rest is made by the module's execution (module.cpp) and
/// handed down: the function type, then, once the statements have run, the
/// datetime module, json's objects and the copy registration. 0, or -1 with
/// an error set; what was made is released with the module.
int state_init(State &state, PyObject *module);

/// Visits what of `state` may hold a cycle through the module.
int state_traverse(const State &state, visitproc visit, void *arg);

/// Releases what of `state` may hold a cycle through the module.
void state_clear(State &state);

/// Releases all that `state` holds.
void state_free(State &state);

}  // namespace mail
