// The function objects of the class: callables that bind their arguments as a
// Python function of the same signature would, expose the attributes of one
// (so that inspect, classmethod and error trackers treat them as functions),
// and run a C++ body.
#pragma once

#include "compat.hpp"
#include "lines.hpp"
#include "state.hpp"
#include "traceback.hpp"

namespace mail {

struct Function;

/// The body of a function of two parameters (`cls` and one more). Borrows its
/// arguments, which the call owns while the body runs; new reference, or
/// NULL with an error set.
using FunctionBody = PyObject *(*)(Function *self, PyObject *cls, PyObject *argument);

/// What one function is: its code's shape (the first two local names are its
/// parameters), its body, and the lines where the body's traceback entries
/// can stand.
struct FunctionSpec {
    CodeShape code;
    FunctionBody body;
    std::span<const EntryLine> entry_lines;
};

// The object fields of a function, each once: X(field) for every one that
// traverse visits and clear releases, all NULL until function_new sets them.
#if MAIL_DEFERRED_ANNOTATIONS
#define MAIL_FUNCTION_ANNOTATE(X) X(annotate)       /* __annotate__: a callable or None */
#else
#define MAIL_FUNCTION_ANNOTATE(X)
#endif
#if MAIL_TYPE_PARAMS
#define MAIL_FUNCTION_TYPE_PARAMS(X) X(type_params) /* __type_params__; NULL: the empty tuple */
#else
#define MAIL_FUNCTION_TYPE_PARAMS(X)
#endif
#define MAIL_FUNCTION_FIELDS(X)                                                          \
    X(owner) /* the module whose state `state` is: kept while the function lives */      \
    X(name)                                                                              \
    X(qualname)                                                                          \
    X(module)                                                                            \
    X(doc)                                                                               \
    X(annotations) /* NULL: not read yet (3.14 on: __annotate__ makes them) */           \
    MAIL_FUNCTION_ANNOTATE(X)                                                            \
    X(code)                                                                              \
    X(varnames) /* the code's local names, its parameters first */                      \
    X(globals)                                                                           \
    X(builtins)                                                                          \
    X(dict)                                                                              \
    MAIL_FUNCTION_TYPE_PARAMS(X)

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec *spec;
    const State *state;       // of the module `owner`
#define MAIL_FUNCTION_FIELD(field) PyObject *field;
    MAIL_FUNCTION_FIELDS(MAIL_FUNCTION_FIELD)
#undef MAIL_FUNCTION_FIELD
    PyObject *weakreflist;
    EntryCodes entry_codes;   // made with the function, released as it goes
};

/// The function's __qualname__, which another thread may set meanwhile.
/// New reference.
Ref function_qualname(Function *self);

/// The function type of a module's state, made by each module that is
/// executed. It refers to no module (its functions keep theirs), so that
/// copyreg's table, which holds it while the module lives (copying.hpp),
/// does not keep the module alive. New reference, or NULL with an error set.
PyTypeObject *function_type_new();

/// A new function of `spec` and of the module whose state is `state`; its
/// globals are `globals`, builtins `builtins`, `__module__` `module_name`,
/// and its code lives in file `filename`. Its annotations are `annotations`
/// (a dict) or, from 3.14 on, made when first read by `annotations`, its
/// __annotate__. Borrows all; new reference.
Ref function_new(const State &state, const FunctionSpec &spec, PyObject *globals,
                 PyObject *builtins, PyObject *module_name, PyObject *annotations,
                 PyObject *filename);

}  // namespace mail
