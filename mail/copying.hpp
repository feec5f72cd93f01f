// copy, deepcopy and pickle of the class's two functions, as close to those
// of Python's own functions as a type of an extension can come.
//
// Python's functions are atoms by their type: copy and deepcopy give the
// function itself and pickle saves it as a global, without looking up any
// hook (copy's tables and pickle's dispatch name types.FunctionType), while
// calling f.__reduce__() or f.__reduce_ex__(n) raises "cannot pickle
// 'function' object". A type of ours reaches the same ends through the
// documented registry that copy, deepcopy and pickle consult for any other
// type, copyreg.dispatch_table, where each module's function type is
// registered for as long as that module lives; its own __reduce__ raises
// Python's error, and a __deepcopy__ put in a function's __dict__, which
// deepcopy would look up before the registry, is stepped over by a data
// descriptor of the type. docs/interpreters.md lists what still differs.
#pragma once

#include "state.hpp"

namespace mail {

/// The type's __reduce__: TypeError "cannot pickle 'function' object", as
/// every call of a Python function's __reduce__ or __reduce_ex__ raises.
PyObject *function_reduce(PyObject *self, PyObject *);

/// The type's __deepcopy__, a data descriptor: no function has one to read
/// (AttributeError, as for any missing attribute), and one that is set or
/// deleted goes to or from the function's __dict__, as it would without the
/// descriptor.
PyObject *function_get_deepcopy(PyObject *self, void *);
int function_set_deepcopy(PyObject *self, PyObject *value, void *);

/// The type's __dir__: object.__dir__() without "__deepcopy__", unless the
/// function's __dict__ holds it, as for a Python function. New reference.
PyObject *function_dir(PyObject *self, PyObject *);

/// Registers the function type of `state` in copyreg.dispatch_table, once
/// the module's statements have run, so that no import comes before theirs. A
/// failure that only a broken copyreg causes is dropped, so that the import
/// fails nowhere the listing's does not; one that the listing's import may
/// meet as well (MemoryError, an exception that is not an Exception, such as
/// KeyboardInterrupt) gives -1 with the error set. Else 0.
int copying_register(State &state);

/// Takes the registration out of copyreg's table again (none made: nothing),
/// as the module goes, so that the table keeps no type of a module that is
/// gone; keeps any pending exception.
void copying_release(State &state);

}  // namespace mail
