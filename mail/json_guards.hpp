// What `json.dumps(payload, ensure_ascii=False)` reads before it reaches the
// interpreter's C encoder, as this interpreter's json package made it: the
// objects recorded when the module is executed, compared by identity at each
// call, so that json_text.cpp makes the text itself only where that call
// would run exactly the code it stands for.
//
// The call, in Lib/json/__init__.py and Lib/json/encoder.py (the same on
// 3.11 to 3.15 for these arguments): dumps reads its keyword defaults and
// the global JSONEncoder; JSONEncoder(...) runs through its metaclass, its
// MRO and its namespace (__init__, which sets six attributes; any data
// descriptor there could catch them); encode() reads the globals isinstance,
// str, list and tuple; iterencode() reads encode_basestring, float, INFINITY
// and c_make_encoder, and the attributes default, indent, the separators,
// sort_keys, skipkeys and allow_nan; then _json.make_encoder(...)(o, 0) runs
// through that class's own metaclass, MRO and namespace.
#pragma once

#include "ref.hpp"

namespace mail {

/// A Python function as the json package made it, with what a call of it
/// reads besides its arguments. Owned references; NULL where it has none.
struct FunctionRecord {
    PyObject *function;
    PyObject *code;
    PyObject *defaults;
    PyObject *kwdefaults;
};

/// A class as it was made: its MRO (a new tuple whenever __bases__ is
/// assigned) and the items of its own namespace in order, as one tuple of
/// key, value, key, value. Owned references.
struct ClassRecord {
    PyObject *type;
    PyObject *mro;
    PyObject *items;
};

// The recorded functions and classes, and the other objects, each written once.
#define MAIL_JSON_FUNCTIONS(X) X(dumps) X(init) X(encode) X(iterencode) X(default_)
#define MAIL_JSON_CLASSES(X) X(encoder_class) X(make_encoder)
#define MAIL_JSON_OBJECTS(X)                                                        \
    X(dumps_kwdefaults)  /* dumps' keyword defaults, as a ClassRecord's items */    \
    X(json_namespace)    /* dumps.__globals__ */                                    \
    X(encoder_namespace) /* the globals of json.encoder's functions */              \
    X(encoder_builtins)  /* their builtins */                                       \
    X(encode_basestring) /* _json.encode_basestring */                              \
    X(infinity)          /* json.encoder.INFINITY */                                \
    X(isinstance)        /* the builtins' isinstance */
// Interned names of the globals read at each call.
#define MAIL_JSON_NAMES(X) \
    X(JSONEncoder) X(c_make_encoder) X(encode_basestring) X(INFINITY) X(isinstance) X(str) X(list) X(tuple) X(float) X(__mro__)

/// One interpreter's record: zeroed with the module state, filled by
/// json_guards_init() and never changed after.
struct JsonGuards {
    /// Everything below was found as the json package makes it; where not,
    /// the real call is always made.
    bool usable;
#define MAIL_JSON_FUNCTION_FIELD(name) FunctionRecord name;
#define MAIL_JSON_CLASS_FIELD(name) ClassRecord name;
#define MAIL_JSON_OBJECT_FIELD(name) PyObject *name;
#define MAIL_JSON_NAME_FIELD(name) PyObject *str_##name;
    MAIL_JSON_FUNCTIONS(MAIL_JSON_FUNCTION_FIELD)
    MAIL_JSON_CLASSES(MAIL_JSON_CLASS_FIELD)
    MAIL_JSON_OBJECTS(MAIL_JSON_OBJECT_FIELD)
    MAIL_JSON_NAMES(MAIL_JSON_NAME_FIELD)
#undef MAIL_JSON_FUNCTION_FIELD
#undef MAIL_JSON_CLASS_FIELD
#undef MAIL_JSON_OBJECT_FIELD
#undef MAIL_JSON_NAME_FIELD
};

/// Records this interpreter's json, json.encoder and _json, imported through
/// the import system itself (they are in sys.modules once the module's own
/// `import json` has run), into `guards`, which starts zeroed. What is not as
/// the json package makes it leaves `usable` false. 0, or -1 with an error
/// set; what was made stays for json_guards_release().
int json_guards_init(JsonGuards &guards);

/// Releases what json_guards_init() made.
void json_guards_release(JsonGuards &guards);

/// Whether calling `dumps` with a payload and ensure_ascii=False would run
/// the recorded code on the recorded objects, every global and attribute it
/// reads being the recorded one. Borrows `dumps`; never sets an error.
bool json_guards_hold(const JsonGuards &guards, PyObject *dumps);

}  // namespace mail
